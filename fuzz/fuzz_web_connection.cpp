// The web server's per-connection reader (CQorvBufferedConnectionHttpSource,
// which the server reads request lines, header lines, chunk-size lines and
// bodies through) over a stand-in for the TCP library's ReadAvailable that
// hands the input over in pieces the fuzzer chooses, held to the same bytes
// read at once from memory:
// - its lines and reads, asked for in sizes the fuzzer chooses, give the
//   memory source's bytes; a line read asks the connection for more only
//   while its buffer holds less than the line's room and no line feed, and
//   a read takes nothing into the buffer;
// - requests read one after another from one connection (with a fresh
//   source over the same buffer for each, as the server reads them) are
//   those read from memory, with the same statuses; after each one the
//   bytes not yet taken (buffer and connection) are the memory source's
//   rest, and the interim answer goes out exactly when the memory reading
//   asks for it (not at all when it went before);
// - with one wait that finds nothing (a stall), a request that is still
//   read whole is the one read from memory; a source whose deadline has
//   passed never asks the connection, and a request it still reads whole
//   (from the bytes already buffered) is the one read from memory.
//
// Input: four piece sizes (used in turn), a byte of flags (the call that
// stalls in the low six bits, 0 for none; bit 6: the interim answer went
// before the first request; bit 7: the requests after the first are read
// past their deadline), a byte that seeds the sizes of the line and byte
// reads, then the bytes the peer sends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/dll_netserver.h"
#include "fuzz/fuzz_support.h"
#include "webserver/http/http_source.h"
#include "webserver/http/web_connections.h"
#include "webserver/http/web_server.h"

namespace {

constexpr int32_t kConnection = 7;
constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

// What the stand-in library delivers: the peer's bytes in turns of the
// chosen sizes, and what the server wrote back.
struct Peer {
  const char* bytes = nullptr;
  size_t size = 0;
  size_t at = 0;
  const uint8_t* pieces = nullptr;  // four
  uint32_t calls = 0;
  uint32_t stallAt = 0;  // the call that finds nothing; 0: none
  bool stalled = false;
  size_t lastCount = 0;  // what the last call delivered
  std::string written;
  int writes = 0;

  std::string Rest() const { return std::string(bytes + at, size - at); }
};

Peer* g_peer = nullptr;

// A piece byte: 0 takes all that is asked for, 1 to 127 that many bytes,
// above that multiples of 128 up to 16 KiB.
size_t PieceSize(uint8_t code) {
  if (code == 0) return SIZE_MAX;
  return code < 128 ? code : size_t{code - 127u} * 128;
}

int32_t StandInReadAvailable(int32_t connection, char* buffer, int32_t size, int32_t* cancel,
                             int32_t timeoutMs) {
  (void)cancel;
  Peer& peer = *g_peer;
  QorvFuzz::Expect(connection == kConnection, "the reader reads its own connection");
  QorvFuzz::Expect(buffer != nullptr && size > 0, "the reader asks for some bytes");
  QorvFuzz::Expect(timeoutMs > 0, "the reader waits only with time left");
  ++peer.calls;
  if (peer.calls == peer.stallAt) {
    peer.stalled = true;
    return 0;  // nothing came in time
  }
  size_t count = std::min({static_cast<size_t>(size), PieceSize(peer.pieces[peer.calls % 4]),
                           peer.size - peer.at});
  std::memcpy(buffer, peer.bytes + peer.at, count);
  peer.at += count;
  peer.lastCount = count;
  return static_cast<int32_t>(count);
}

int64_t StandInWriteBuffers(int32_t connection, const QorvWriteBuffer* buffers, int32_t count,
                            int32_t* cancel, int32_t timeoutMs) {
  (void)cancel;
  (void)timeoutMs;
  QorvFuzz::Expect(connection == kConnection, "the reader answers its own connection");
  int64_t sent = 0;
  for (int32_t i = 0; i < count; ++i) {
    g_peer->written.append(buffers[i].data, static_cast<size_t>(buffers[i].size));
    sent += buffers[i].size;
  }
  ++g_peer->writes;
  return sent;
}

CQorvWebServer& Server() {
  static CQorvWebServer* server = [] {
    QorvDllNetServerStart();
    g_QorvDllNetServer->m_ReadAvailable = StandInReadAvailable;
    g_QorvDllNetServer->m_WriteBuffers = StandInWriteBuffers;
    auto* made = new CQorvWebServer();
    made->SetMaxRequestSize(65536);
    return made;
  }();
  return *server;
}

// A memory source that counts the interim answers the reader asks for.
class CountingMemorySource : public CQorvMemoryHttpSource {
public:
  using CQorvMemoryHttpSource::CQorvMemoryHttpSource;
  bool WriteInterim(const char* bytes, int32_t count) override {
    QorvFuzz::Expect(std::string(bytes, static_cast<size_t>(count)) == kContinue,
                     "the interim answer is 100 Continue");
    ++interims;
    return true;
  }
  int interims = 0;
};

// A source whose deadline is an hour away, or (late) has passed.
CQorvBufferedConnectionHttpSource MakeSource(CQorvByteQueue& buffer, bool late = false) {
  return CQorvBufferedConnectionHttpSource(kConnection, buffer,
                                           late ? 0 : QorvMonotonicMs() + 3600000, 60000, 1024);
}

void AppendText(std::string& out, const std::u16string& text) {
  out.append(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t));
  out += '\x01';
}

// Everything the reader made of a request, but the session it was given
// (each reading makes a new one).
std::string Describe(const CQorvHttpRequest& request) {
  std::string out;
  for (const std::u16string* text :
       {&request.m_method, &request.m_url, &request.m_version, &request.GetProtocol(),
        &request.m_host, &request.m_referer, &request.m_mediaType, &request.m_boundary}) {
    AppendText(out, *text);
  }
  out += request.HasVersionToken() ? 'v' : '-';
  out += request.m_keepAlive ? 'k' : '-';
  for (const auto& [name, value] : request.GetHeaders()) {
    AppendText(out, name);
    AppendText(out, value);
  }
  out += '\x02';
  for (const auto& [name, value] : request.GetParams()) {
    AppendText(out, name);
    AppendText(out, value);
  }
  out += '\x02';
  for (const auto& [name, part] : request.GetParts()) {
    AppendText(out, name);
    out.append(reinterpret_cast<const char*>(part->GetData().data), part->GetData().size);
    out += '\x01';
  }
  out += '\x02';
  for (const auto& [name, value] : request.GetCookies()) {
    if (name.rfind(kQorvSessionCookieName, 0) != 0) {
      AppendText(out, name);
      AppendText(out, value);
    }
  }
  return out;
}

uint32_t NextRandom(uint32_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

// Lines and reads of the sizes the seed gives, from both sources in turn.
// A line read of size 1 has room for its NUL alone and ends at once.
void CompareReads(const std::string& bytes, const uint8_t* pieces, uint8_t seed) {
  static const int32_t kSizes[] = {1, 2, 3, 4, 5, 8, 16, 17, 100, 4096, 4097, 20000};
  Peer peer;
  peer.bytes = bytes.data();
  peer.size = bytes.size();
  peer.pieces = pieces;
  g_peer = &peer;
  CQorvByteQueue buffer;
  CQorvBufferedConnectionHttpSource source = MakeSource(buffer);
  CQorvMemoryHttpSource memory(bytes);
  uint32_t state = 0x9E3779B9u ^ (uint32_t{seed} << 8) ^ static_cast<uint32_t>(bytes.size());
  std::vector<char> want(20001);
  std::vector<char> got(20001);
  for (int op = 0; op < 4096 && (memory.Remaining() > 0 || !buffer.Empty() || peer.at < peer.size);
       ++op) {
    const uint32_t random = NextRandom(state);
    const int32_t size = kSizes[random % (sizeof kSizes / sizeof kSizes[0])];
    const bool line = (random & 0x100) != 0;
    std::fill(want.begin(), want.end(), '\x55');
    std::fill(got.begin(), got.end(), '\x55');
    const size_t before = buffer.Size();
    const size_t deliveredBefore = peer.at;
    const int32_t expected = line ? memory.ReadLine(want.data(), size)
                                  : memory.Read(want.data(), size);
    const int32_t read = line ? source.ReadLine(got.data(), size) : source.Read(got.data(), size);
    QorvFuzz::Expect(read == expected, "the connection's read takes as many bytes as memory's");
    const size_t compared = static_cast<size_t>(read) + (line ? 1 : 0);
    QorvFuzz::Expect(std::memcmp(want.data(), got.data(), compared) == 0,
                     "the connection's read gives memory's bytes");
    QorvFuzz::Expect(std::string(buffer.Data(), buffer.Size()) + peer.Rest() ==
                         bytes.substr(bytes.size() - memory.Remaining()),
                     "what is not read stays for the next read");
    if (line) {
      // The connection was asked for more only while the buffer held less
      // than the line's room and no line feed: before the last piece came.
      QorvFuzz::Expect(peer.at == deliveredBefore ||
                           buffer.Size() + static_cast<size_t>(read) - peer.lastCount <
                               static_cast<size_t>(size - 1),
                       "a line read asks for more only while it lacks a line");
    } else {
      QorvFuzz::Expect(buffer.Size() <= before, "a read takes nothing into the buffer");
    }
  }
  QorvFuzz::Expect(memory.Remaining() == 0 && buffer.Empty() && peer.at == peer.size,
                   "every byte is read");
  g_peer = nullptr;
}

// Requests one after another from one connection and from memory.
void CompareRequests(const std::string& bytes, const uint8_t* pieces, uint32_t stallAt,
                     bool interimSent, bool lateAfterFirst) {
  CQorvWebServer& server = Server();
  Peer peer;
  peer.bytes = bytes.data();
  peer.size = bytes.size();
  peer.pieces = pieces;
  peer.stallAt = stallAt;
  g_peer = &peer;
  CQorvByteQueue buffer;
  CountingMemorySource memory(bytes);
  for (int round = 0; round < 8; ++round) {
    const bool stalledBefore = peer.stalled;
    const int writesBefore = peer.writes;
    const uint32_t callsBefore = peer.calls;
    const bool late = lateAfterFirst && round > 0;
    CQorvBufferedConnectionHttpSource source = MakeSource(buffer, late);
    if (interimSent && round == 0) {
      source.MarkInterimSent();
    }
    CQorvHttpRequest fromConnection;
    CQorvHttpResponse connectionResponse;
    int32_t connectionStatus = 0;
    const bool connectionOk =
        server.ReadRequestFrom(source, fromConnection, connectionStatus, connectionResponse);
    const int interimsBefore = memory.interims;
    CQorvHttpRequest fromMemory;
    CQorvHttpResponse memoryResponse;
    int32_t memoryStatus = 0;
    const bool memoryOk = server.ReadRequestFrom(memory, fromMemory, memoryStatus, memoryResponse);
    QorvFuzz::Expect(connectionOk == (connectionStatus == 200), "success and 200 go together");
    const bool stalledNow = peer.stalled && !stalledBefore;
    if (late) {
      QorvFuzz::Expect(peer.calls == callsBefore, "a source past its deadline does not wait");
    }
    if (!(stalledNow || late) || connectionOk) {
      QorvFuzz::Expect(connectionOk == memoryOk && connectionStatus == memoryStatus,
                       "the connection's request is read as memory's");
    }
    if (!connectionOk || !memoryOk) {
      break;
    }
    QorvFuzz::Expect(Describe(fromConnection) == Describe(fromMemory),
                     "the connection's request holds what memory's does");
    QorvFuzz::Expect(std::string(buffer.Data(), buffer.Size()) + peer.Rest() ==
                         bytes.substr(bytes.size() - memory.Remaining()),
                     "the bytes after a request stay for the next one");
    const int interims = memory.interims - interimsBefore;
    const int wrote = peer.writes - writesBefore;
    QorvFuzz::Expect(wrote == ((interimSent && round == 0) ? 0 : interims),
                     "the interim answer goes out when asked for and not again");
    if (buffer.Empty() && peer.at == peer.size) {
      break;
    }
  }
  std::string interims;
  for (int i = 0; i < peer.writes; ++i) interims += kContinue;
  QorvFuzz::Expect(peer.written == interims, "only interim answers are written");
  g_peer = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) {
    return 0;
  }
  const uint8_t* pieces = data;
  const uint32_t stallAt = data[4] & 63u;
  const bool interimSent = (data[4] & 64u) != 0;
  const bool late = (data[4] & 128u) != 0;
  const std::string bytes(reinterpret_cast<const char*>(data + 6), size - 6);
  Server();  // binds the stand-in library
  CompareReads(bytes, pieces, data[5]);
  CompareRequests(bytes, pieces, stallAt, interimSent, late);
  return 0;
}
