// Throughput of the kernel library's packer (modes 0 and 1), its DES, MD5
// and Base64, each beside its yardstick in the same run: zlib level 1
// (deflate and inflate), OpenSSL's DES, MD5, EVP_DecodeBlock and
// EVP_EncodeBlock. The packer runs from 100 bytes (a short protocol reply)
// through 1 and 6 KiB (a search's reply of ten articles) to 64 KiB and
// 16 MiB.
//
// What each side does in a step:
//   BM_Pack    ours: a kept CQorvLZW packs the text (mode 1: and enciphers
//              the packed bytes with DES in ECB mode); zlib: a kept deflate
//              stream at level 1, reset with deflateReset and run over the
//              text with Z_FINISH (mode 1: and OpenSSL's DES in ECB mode
//              over the deflated bytes, padded to whole blocks, through one
//              kept EVP context called once over the buffer). Neither side
//              sets up or tears down its state in a step: compress2 would
//              allocate and free zlib's 256 KiB of state at every call,
//              which glibc then gives back to the system at the top of the
//              heap and takes again at the next call (a brk down and up,
//              page faults and a TLB flush of every step: the milliseconds
//              that 100-byte rows once showed).
//   BM_Unpack  ours: the kept packer unpacks (mode 1: deciphers first);
//              zlib: a kept inflate stream reset with inflateReset (mode 1:
//              OpenSSL deciphers a copy of the bytes over the buffer first).
//   BM_DesEcbMessage  one side's cipher work on a message (deciphering
//              then enciphering 2, 20 or 480 blocks), warm and with 32 MB
//              walked before each step: ours, ours kept to its scalar
//              path, OpenSSL; medians of a step in nanoseconds.
//   BM_DesEcb  ours: CQorvDes over the buffer, enciphering then
//              deciphering; OpenSSL: the same through two kept EVP contexts
//              of DES-ECB, each called once over the buffer (the legacy
//              provider; where it cannot be loaded, DES_ecb_encrypt block
//              by block, and the counters say so).
// Both sides' packed sizes are printed beside the rates (packed_bytes,
// zlib1_packed_bytes). The two sides take turns inside every iteration,
// the project first in even iterations and the yardstick first in odd
// ones, so both see the same machine state and neither always runs on the
// caches the other left; the counters give both rates and their ratio
// (above 1: the project is faster). Every benchmark checks, outside the
// timed steps, that what each side unpacks or decodes equals what was
// packed or encoded, and skips with an error when it does not: a fast wrong
// result is no result.
#include <benchmark/benchmark.h>
// DES_ecb_encrypt, the yardstick of the packer's cipher, is deprecated in
// OpenSSL 3 but still there.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/provider.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/heap.h"
#include "foundation/stream.h"
#include "bench/bench_cache_walk.h"
#include "bench/bench_turns.h"
#include "support/knl/base64.h"
#include "support/knl/des.h"
#include "support/knl/lzw.h"
#include "support/knl/md5.h"
#include "support/knl/packing.h"

namespace {

using Clock = std::chrono::steady_clock;

// Text of the kind the system packs: words, blanks and line ends; with
// `chinese`, every third word is a run of Chinese characters in UTF-8.
std::string MakeText(size_t length, bool chinese) {
  static const char* kWords[] = {"the", "question", "answer", "robot", "knowledge", "base",
                                 "of", "web", "site", "visitor", "asks", "and", "server",
                                 "returns", "article", "keyword", "score", "talk", "log", "user"};
  static const char* kChinese[] = {"问题", "答案", "机器人", "知识库", "文章", "关键词", "访客", "网站"};
  std::mt19937 random(1);
  std::string text;
  text.reserve(length + 32);
  while (text.size() < length) {
    text += chinese && random() % 3 == 0 ? kChinese[random() % 8] : kWords[random() % 20];
    text += random() % 12 == 0 ? ".\r\n" : " ";
  }
  text.resize(length);
  return text;
}

const std::string& Text(size_t length, bool chinese) {
  static std::string english, mixed;
  std::string& text = chinese ? mixed : english;
  if (text.size() < length) {
    text = MakeText(length, chinese);
  }
  return text;
}

void Fill(CQorvStream& stream, const std::string& bytes, size_t length) {
  stream.Clear();
  stream.Write(bytes.data(), static_cast<uint32_t>(length));
}

// Times one call in seconds.
template <typename F>
double Timed(F&& f) {
  Clock::time_point start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Rates of both sides in MB/s of `bytes` per step, and their ratio.
void Report(benchmark::State& state, double bytes, double ours, double theirs, const char* name) {
  double n = static_cast<double>(state.iterations());
  double oursRate = ours > 0 ? bytes * n / ours / 1e6 : 0;
  double theirsRate = theirs > 0 ? bytes * n / theirs / 1e6 : 0;
  state.counters["qorv_MBps"] = oursRate;
  state.counters[std::string(name) + "_MBps"] = theirsRate;
  state.counters["ratio"] = theirsRate > 0 ? oursRate / theirsRate : 0;
}

// Whether the stream's bytes are the first `length` bytes of the text.
bool SameBytes(const CQorvStream& stream, const std::string& text, size_t length) {
  return stream.size == length && (length == 0 || std::memcmp(stream.data, text.data(), length) == 0);
}

bool SameBytes(const std::vector<uint8_t>& bytes, size_t size, const std::string& text,
               size_t length) {
  return size == length && bytes.size() >= length &&
         (length == 0 || std::memcmp(bytes.data(), text.data(), length) == 0);
}

// The DES key the packer's mode 1 uses when no key is set: the fill byte
// in all eight places.
constexpr uint8_t kPackerKey[8] = {kQorvLzwKeyFill, kQorvLzwKeyFill, kQorvLzwKeyFill, kQorvLzwKeyFill,
                                   kQorvLzwKeyFill, kQorvLzwKeyFill, kQorvLzwKeyFill, kQorvLzwKeyFill};

// OpenSSL's DES in ECB mode, kept from call to call: two EVP contexts of
// DES-ECB (the legacy provider) without padding, each called once over a
// whole buffer of blocks. Where the legacy provider cannot be loaded,
// DES_ecb_encrypt block by block instead (overBuffer() false).
class OpenSslDes {
public:
  explicit OpenSslDes(const uint8_t key[8]) {
    std::memcpy(m_key, key, 8);
    DES_set_key_unchecked(&m_key, &m_schedule);
    if (OSSL_PROVIDER_load(nullptr, "legacy") == nullptr) {
      return;
    }
    OSSL_PROVIDER_load(nullptr, "default");
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "DES-ECB", nullptr);
    m_encrypt = EVP_CIPHER_CTX_new();
    m_decrypt = EVP_CIPHER_CTX_new();
    if (cipher == nullptr || m_encrypt == nullptr || m_decrypt == nullptr ||
        EVP_CipherInit_ex(m_encrypt, cipher, nullptr, key, nullptr, 1) != 1 ||
        EVP_CipherInit_ex(m_decrypt, cipher, nullptr, key, nullptr, 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(m_encrypt, 0) != 1 || EVP_CIPHER_CTX_set_padding(m_decrypt, 0) != 1) {
      EVP_CIPHER_CTX_free(m_encrypt);
      EVP_CIPHER_CTX_free(m_decrypt);
      m_encrypt = m_decrypt = nullptr;
    }
    EVP_CIPHER_free(cipher);
  }
  ~OpenSslDes() {
    EVP_CIPHER_CTX_free(m_encrypt);
    EVP_CIPHER_CTX_free(m_decrypt);
  }
  OpenSslDes(const OpenSslDes&) = delete;
  OpenSslDes& operator=(const OpenSslDes&) = delete;

  bool overBuffer() const { return m_encrypt != nullptr; }

  // Enciphers (or deciphers) `length` bytes, a whole number of blocks, in
  // place; false when OpenSSL fails.
  bool Run(uint8_t* data, size_t length, bool encipher) {
    EVP_CIPHER_CTX* context = encipher ? m_encrypt : m_decrypt;
    if (context == nullptr) {
      for (size_t i = 0; i + 8 <= length; i += 8) {
        auto* block = reinterpret_cast<DES_cblock*>(data + i);
        DES_ecb_encrypt(block, block, &m_schedule, encipher ? DES_ENCRYPT : DES_DECRYPT);
      }
      return true;
    }
    int written = 0;
    return EVP_CipherUpdate(context, data, &written, data, static_cast<int>(length)) == 1 &&
           static_cast<size_t>(written) == length;
  }

private:
  DES_cblock m_key;
  DES_key_schedule m_schedule;
  EVP_CIPHER_CTX* m_encrypt = nullptr;
  EVP_CIPHER_CTX* m_decrypt = nullptr;
};

// zlib at level 1 with its streams kept from step to step (reset, not set
// up again), and for mode 1 OpenSSL's DES over the deflated bytes.
class ZlibSide {
public:
  explicit ZlibSide(size_t length) : m_des(kPackerKey) {
    deflateInit(&m_deflate, 1);
    inflateInit(&m_inflate);
    m_packed.resize(compressBound(static_cast<uLong>(length)) + 8);
  }
  ~ZlibSide() {
    deflateEnd(&m_deflate);
    inflateEnd(&m_inflate);
  }
  ZlibSide(const ZlibSide&) = delete;
  ZlibSide& operator=(const ZlibSide&) = delete;

  // Deflates the bytes into packed() (with DES: padded with zeros to whole
  // blocks and enciphered); false on failure.
  bool Pack(const void* bytes, size_t length, bool des) {
    deflateReset(&m_deflate);
    m_deflate.next_in = reinterpret_cast<Bytef*>(const_cast<void*>(bytes));
    m_deflate.avail_in = static_cast<uInt>(length);
    m_deflate.next_out = m_packed.data();
    m_deflate.avail_out = static_cast<uInt>(m_packed.size() - 8);
    if (deflate(&m_deflate, Z_FINISH) != Z_STREAM_END) {
      return false;
    }
    m_size = m_deflate.total_out;
    if (!des) {
      return true;
    }
    const size_t padded = (m_size + 7) / 8 * 8;
    std::memset(m_packed.data() + m_size, 0, padded - m_size);
    m_size = padded;
    return m_des.Run(m_packed.data(), m_size, true);
  }

  // Unpacks packed bytes (with DES: a deciphered copy first) into out,
  // which has room for the unpacked length; the unpacked size, or -1.
  int64_t Unpack(const std::vector<uint8_t>& packed, size_t size, bool des, std::vector<uint8_t>& out) {
    const uint8_t* in = packed.data();
    if (des) {
      m_plain.assign(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(size));
      if (!m_des.Run(m_plain.data(), size, false)) {
        return -1;
      }
      in = m_plain.data();
    }
    inflateReset(&m_inflate);
    m_inflate.next_in = const_cast<Bytef*>(in);
    m_inflate.avail_in = static_cast<uInt>(size);
    m_inflate.next_out = out.data();
    m_inflate.avail_out = static_cast<uInt>(out.size());
    return inflate(&m_inflate, Z_FINISH) == Z_STREAM_END ? static_cast<int64_t>(m_inflate.total_out) : -1;
  }

  const std::vector<uint8_t>& packed() const { return m_packed; }
  size_t size() const { return m_size; }
  bool desOverBuffer() const { return m_des.overBuffer(); }

private:
  z_stream m_deflate{};
  z_stream m_inflate{};
  OpenSslDes m_des;
  std::vector<uint8_t> m_packed;
  std::vector<uint8_t> m_plain;
  size_t m_size = 0;
};

// state.range(0): length; range(1): mode; range(2): 1 for mixed Chinese.
void BM_Pack(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  const int mode = static_cast<int>(state.range(1));
  const std::string& text = Text(length, state.range(2) != 0);
  CQorvStream input, output;
  Fill(input, text, length);
  ZlibSide zlib(length);
  CQorvLZW packer;
  double ours = 0, theirs = 0;
  int64_t iteration = 0;
  for (auto _ : state) {
    BenchTurns::Alternate(
        iteration++,
        [&] {
          ours += Timed([&] {
            if (packer.Compress(&input, &output, mode, nullptr) != kQorvLzwOk) {
              state.SkipWithError("pack failed");
            }
          });
        },
        [&] {
          theirs += Timed([&] {
            if (!zlib.Pack(text.data(), length, mode == 1)) {
              state.SkipWithError("zlib's deflate failed");
            }
          });
        });
    benchmark::DoNotOptimize(output.data);
  }
  // What both sides packed in the last step unpacks to the text.
  CQorvStream unpacked;
  CQorvLZW checker;
  if (checker.Expand(&output, &unpacked, nullptr) != kQorvLzwOk || !SameBytes(unpacked, text, length)) {
    state.SkipWithError("the packed stream does not unpack to the text");
    return;
  }
  std::vector<uint8_t> inflated(length);
  const int64_t inflatedSize = zlib.Unpack(zlib.packed(), zlib.size(), mode == 1, inflated);
  if (inflatedSize < 0 || !SameBytes(inflated, static_cast<size_t>(inflatedSize), text, length)) {
    state.SkipWithError("zlib's packed bytes do not unpack to the text");
    return;
  }
  Report(state, static_cast<double>(length), ours, theirs, "zlib1");
  state.counters["packed_bytes"] = static_cast<double>(output.size);
  state.counters["zlib1_packed_bytes"] = static_cast<double>(zlib.size());
  if (mode == 1 && !zlib.desOverBuffer()) {
    state.counters["openssl_des_block_by_block"] = 1;
  }
}

void BM_Unpack(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  const int mode = static_cast<int>(state.range(1));
  const std::string& text = Text(length, state.range(2) != 0);
  CQorvStream input, packed, output;
  Fill(input, text, length);
  CQorvLZW packer;
  ZlibSide zlib(length);
  if (packer.Compress(&input, &packed, mode, nullptr) != kQorvLzwOk || !zlib.Pack(text.data(), length, mode == 1)) {
    state.SkipWithError("pack failed");
    return;
  }
  const std::vector<uint8_t> deflated(zlib.packed().begin(),
                                      zlib.packed().begin() + static_cast<std::ptrdiff_t>(zlib.size()));
  std::vector<uint8_t> inflated(length);
  double ours = 0, theirs = 0;
  int64_t iteration = 0;
  for (auto _ : state) {
    int64_t inflatedSize = -1;
    BenchTurns::Alternate(
        iteration++,
        [&] {
          ours += Timed([&] {
            if (packer.Expand(&packed, &output, nullptr) != kQorvLzwOk) {
              state.SkipWithError("unpack failed");
            }
          });
        },
        [&] {
          theirs += Timed([&] { inflatedSize = zlib.Unpack(deflated, deflated.size(), mode == 1, inflated); });
        });
    benchmark::DoNotOptimize(output.data);
    // Both sides' output of this step is the text, byte for byte (checked
    // outside the timed steps).
    if (!SameBytes(output, text, length)) {
      state.SkipWithError("the unpacked bytes differ from the packed text");
      return;
    }
    if (inflatedSize < 0 || !SameBytes(inflated, static_cast<size_t>(inflatedSize), text, length)) {
      state.SkipWithError("zlib's unpacked bytes differ from the packed text");
      return;
    }
  }
  Report(state, static_cast<double>(length), ours, theirs, "inflate");
  state.counters["packed_bytes"] = static_cast<double>(packed.size);
  state.counters["zlib1_packed_bytes"] = static_cast<double>(deflated.size());
}

// One protocol message of about 200 bytes through the library's buffer
// calls (mode 1 with a key, as socket-XML sends it: packed and enciphered):
// microseconds per pack and per unpack, beside zlib level 1 (a kept
// stream) and OpenSSL's DES-ECB over the deflated bytes with the same key,
// on the same bytes.
void BM_SmallMessage(benchmark::State& state) {
  const std::string message =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><command name=\"test_alive\" user=\"robot1\" "
      "session=\"5f2b9c0e\"><param name=\"question\">what does the robot answer</param></command>";
  const char key[] = "socket-xml";
  uint8_t desKey[8];
  std::memcpy(desKey, kPackerKey, 8);
  for (size_t i = 0; i + 1 < sizeof(key); ++i) {
    desKey[i % 8] ^= static_cast<uint8_t>(key[i]);
  }
  OpenSslDes des(desKey);
  z_stream zlib{};
  deflateInit(&zlib, 1);
  std::vector<uint8_t> deflated(compressBound(static_cast<uLong>(message.size())) + 8);
  double pack = 0, unpack = 0, theirs = 0;
  int32_t ourPacked = 0;
  int64_t iteration = 0;
  for (auto _ : state) {
    int32_t packedLength = 0, unpackedLength = 0;
    void* packed = nullptr;
    void* unpacked = nullptr;
    BenchTurns::Alternate(
        iteration++,
        [&] {
          pack += Timed([&] {
            packed = QorvCompressBuffer(message.data(), static_cast<int32_t>(message.size()), &packedLength,
                                        key, sizeof(key) - 1, nullptr, 1);
          });
          unpack += Timed([&] {
            unpacked = QorvExpandBuffer(packed, packedLength, &unpackedLength, key, sizeof(key) - 1, nullptr, 0);
          });
        },
        [&] {
          theirs += Timed([&] {
            // zlib keeps its stream between messages as the packer keeps
            // its tables.
            deflateReset(&zlib);
            zlib.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(message.data()));
            zlib.avail_in = static_cast<uInt>(message.size());
            zlib.next_out = deflated.data();
            zlib.avail_out = static_cast<uInt>(deflated.size() - 8);
            benchmark::DoNotOptimize(deflate(&zlib, Z_FINISH));
            const size_t padded = (zlib.total_out + 7) / 8 * 8;
            std::memset(deflated.data() + zlib.total_out, 0, padded - zlib.total_out);
            benchmark::DoNotOptimize(des.Run(deflated.data(), padded, true));
          });
        });
    if (packed == nullptr || unpacked == nullptr || unpackedLength != static_cast<int32_t>(message.size()) ||
        std::memcmp(unpacked, message.data(), message.size()) != 0) {
      state.SkipWithError("the unpacked message differs from the packed one");
    }
    ourPacked = packedLength;
    ProcessHeapFree(packed);
    ProcessHeapFree(unpacked);
  }
  const uLong zlibPacked = (zlib.total_out + 7) / 8 * 8;
  deflateEnd(&zlib);
  double n = static_cast<double>(state.iterations());
  state.counters["bytes"] = static_cast<double>(message.size());
  state.counters["pack_us"] = pack / n * 1e6;
  state.counters["unpack_us"] = unpack / n * 1e6;
  state.counters["zlib1_des_us"] = theirs / n * 1e6;
  state.counters["packed_bytes"] = static_cast<double>(ourPacked);
  state.counters["zlib1_packed_bytes"] = static_cast<double>(zlibPacked);
  state.counters["ratio"] = pack > 0 ? theirs / pack : 0;
}

// DES in ECB mode over `length` bytes of text in place, enciphering then
// deciphering (so the data stays the same from step to step), against
// OpenSSL's DES-ECB over the same buffer with the same key. Both sides'
// ciphertext must be the same bytes.
void BM_DesEcb(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0)) / 8 * 8;
  const std::string& text = Text(length, true);
  const uint8_t key[8] = {0x5C ^ 's', 0x5C ^ 'o', 0x5C ^ 'c', 0x5C ^ 'k', 0x5C ^ 'e', 0x5C ^ 't', 0x5C ^ '-', 0x5C ^ 'x'};
  CQorvDes des(key);
  OpenSslDes openssl(key);
  std::vector<uint8_t> ours(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length));
  std::vector<uint8_t> theirs(ours);
  double oursTime = 0, theirsTime = 0;
  bool failed = false;
  int64_t iteration = 0;
  for (auto _ : state) {
    BenchTurns::Alternate(
        iteration++,
        [&] {
          oursTime += Timed([&] {
            des.EncryptEcb(ours.data(), length / 8);
            des.DecryptEcb(ours.data(), length / 8);
          });
        },
        [&] {
          theirsTime += Timed([&] {
            failed = !openssl.Run(theirs.data(), length, true) || !openssl.Run(theirs.data(), length, false) || failed;
          });
        });
    benchmark::DoNotOptimize(ours.data());
    benchmark::DoNotOptimize(theirs.data());
  }
  // Both sides encipher to the same bytes and come back to the text.
  des.EncryptEcb(ours.data(), length / 8);
  failed = !openssl.Run(theirs.data(), length, true) || failed;
  const bool same = ours == theirs;
  des.DecryptEcb(ours.data(), length / 8);
  if (failed || !same || !SameBytes(ours, length, text, length)) {
    state.SkipWithError("the cipher differs from OpenSSL's or does not come back to the text");
    return;
  }
  // Each step passes the bytes twice.
  Report(state, 2.0 * static_cast<double>(length), oursTime, theirsTime, "openssl");
  if (!openssl.overBuffer()) {
    state.counters["openssl_des_block_by_block"] = 1;
  }
}

using BenchCacheWalk::Evict;

double MedianNs(const std::vector<double>& seconds) { return BenchCacheWalk::Median(seconds) * 1e9; }

// One side's cipher work on a message of range(0) blocks (a short reply
// of 2, a request of 20, a search's answer of 480): deciphering it and
// enciphering the same length back, with range(1) megabytes walked before each step. Ours as
// the packer runs it (sixteen blocks at once where the processor has
// AVX-512) beside the same code kept to its scalar path and OpenSSL,
// taking turns; the medians of a step in nanoseconds, and the ratio of
// OpenSSL's over ours (above 1: ours is faster).
void BM_DesEcbMessage(benchmark::State& state) {
  const size_t blocks = static_cast<size_t>(state.range(0));
  const int64_t walk = state.range(1);
  const size_t length = 8 * blocks;
  const std::string& text = Text(length, true);
  CQorvDes des(kPackerKey);
  OpenSslDes openssl(kPackerKey);
  std::vector<uint8_t> ours(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length));
  std::vector<uint8_t> scalar(ours);
  std::vector<uint8_t> theirs(ours);
  std::vector<double> oursTimes, scalarTimes, theirsTimes;
  bool failed = false;
  int64_t iteration = 0;
  const auto step = [&](std::vector<uint8_t>& bytes, bool vector, std::vector<double>& times) {
    Evict(walk);
    CQorvDes::UseVectorPath(vector);
    times.push_back(Timed([&] {
      des.DecryptEcb(bytes.data(), blocks);
      des.EncryptEcb(bytes.data(), blocks);
    }));
  };
  for (auto _ : state) {
    BenchTurns::Alternate(
        iteration++,
        [&] {
          step(ours, true, oursTimes);
          step(scalar, false, scalarTimes);
        },
        [&] {
          Evict(walk);
          theirsTimes.push_back(Timed([&] {
            failed = !openssl.Run(theirs.data(), length, false) || !openssl.Run(theirs.data(), length, true) || failed;
          }));
        });
  }
  CQorvDes::UseVectorPath(true);
  // Each step comes back to the text.
  if (failed || !SameBytes(ours, length, text, length) || !SameBytes(scalar, length, text, length) ||
      !SameBytes(theirs, length, text, length)) {
    state.SkipWithError("a side's deciphering and enciphering does not come back to the text");
    return;
  }
  const double oursNs = MedianNs(oursTimes);
  const double theirsNs = MedianNs(theirsTimes);
  state.counters["qorv_median_ns"] = oursNs;
  state.counters["qorv_scalar_median_ns"] = MedianNs(scalarTimes);
  state.counters["openssl_median_ns"] = theirsNs;
  state.counters["ratio"] = oursNs > 0 ? theirsNs / oursNs : 0;
  state.counters["vector_path"] = CQorvDes::VectorPathAvailable() ? 1 : 0;
}

void BM_Md5(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  const std::string& text = Text(length, false);
  double ours = 0, theirs = 0;
  int64_t iteration = 0;
  for (auto _ : state) {
    BenchTurns::Alternate(
        iteration++,
        [&] {
          ours += Timed([&] {
            char hex[33];
            Md5HexDigest(text.data(), length, hex);
            benchmark::DoNotOptimize(hex);
          });
        },
        [&] {
          theirs += Timed([&] {
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int size = 0;
            EVP_Digest(text.data(), length, digest, &size, EVP_md5(), nullptr);
            benchmark::DoNotOptimize(digest);
          });
        });
  }
  Report(state, static_cast<double>(length), ours, theirs, "openssl");
}

void BM_Base64Decode(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  const std::string& text = Text(length, true);
  std::string encoded(static_cast<size_t>(Base64EncodeLength(static_cast<int64_t>(length))) + 4, '\0');
  encoded.resize(Base64EncodeBlock(reinterpret_cast<const uint8_t*>(text.data()), length, encoded.data()));
  // One unbroken block, which both decoders take.
  std::erase_if(encoded, [](char c) { return c == '\r' || c == '\n'; });
  std::vector<uint8_t> out(length + 8);
  std::vector<uint8_t> theirsOut(length + 8);
  double ours = 0, theirs = 0;
  int64_t iteration = 0;
  for (auto _ : state) {
    size_t decoded = 0;
    int theirsDecoded = 0;
    BenchTurns::Alternate(
        iteration++,
        [&] { ours += Timed([&] { decoded = Base64DecodeBlock(encoded.data(), encoded.size(), out.data()); }); },
        [&] {
          theirs += Timed([&] {
            theirsDecoded = EVP_DecodeBlock(theirsOut.data(), reinterpret_cast<const unsigned char*>(encoded.data()),
                                            static_cast<int>(encoded.size()));
          });
        });
    // Both decoders give back the text (EVP_DecodeBlock counts the padding
    // as up to two zero bytes more).
    if (!SameBytes(out, decoded, text, length)) {
      state.SkipWithError("the decoded bytes differ from the encoded text");
      return;
    }
    if (theirsDecoded < static_cast<int>(length) || std::memcmp(theirsOut.data(), text.data(), length) != 0) {
      state.SkipWithError("EVP_DecodeBlock's bytes differ from the encoded text");
      return;
    }
  }
  Report(state, static_cast<double>(encoded.size()), ours, theirs, "openssl");
}

// Encoding 64 KiB of mixed text: ours writes a CR LF after every 76
// characters (the system's format), EVP_EncodeBlock writes one unbroken
// block; the rate counts the input bytes of both.
void BM_Base64Encode(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  const std::string& text = Text(length, true);
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  std::vector<char> out(static_cast<size_t>(Base64EncodeLength(static_cast<int64_t>(length))) + 4);
  std::vector<unsigned char> theirsOut(4 * ((length + 2) / 3) + 1);
  double ours = 0, theirs = 0;
  size_t written = 0;
  int theirsWritten = 0;
  int64_t iteration = 0;
  for (auto _ : state) {
    BenchTurns::Alternate(
        iteration++, [&] { ours += Timed([&] { written = Base64EncodeBlock(bytes, length, out.data()); }); },
        [&] { theirs += Timed([&] { theirsWritten = EVP_EncodeBlock(theirsOut.data(), bytes, static_cast<int>(length)); }); });
  }
  // Both encodings are the same characters apart from the line ends, and
  // ours decodes back to the text.
  std::string ourText(out.data(), written);
  std::erase_if(ourText, [](char c) { return c == '\r' || c == '\n'; });
  std::vector<uint8_t> decoded(length + 8);
  if (theirsWritten < 0 ||
      ourText != std::string(reinterpret_cast<const char*>(theirsOut.data()), static_cast<size_t>(theirsWritten)) ||
      !SameBytes(decoded, Base64DecodeBlock(ourText.data(), ourText.size(), decoded.data()), text, length)) {
    state.SkipWithError("the encoded text does not decode to the bytes");
    return;
  }
  Report(state, static_cast<double>(length), ours, theirs, "openssl");
}

constexpr int64_t k1KiB = 1024;
constexpr int64_t k6KiB = 6 * 1024;
constexpr int64_t k64KiB = 64 * 1024;
constexpr int64_t k16MiB = 16 * 1024 * 1024;

}  // namespace

BENCHMARK(BM_Pack)
    ->ArgsProduct({{100, k1KiB, k6KiB, k64KiB, k16MiB}, {0, 1}, {0, 1}})
    ->ArgNames({"bytes", "mode", "chinese"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Unpack)
    ->ArgsProduct({{100, k1KiB, k6KiB, k64KiB, k16MiB}, {0, 1}, {0, 1}})
    ->ArgNames({"bytes", "mode", "chinese"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallMessage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DesEcb)->Arg(100)->Arg(k6KiB)->Arg(k64KiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DesEcbMessage)
    ->ArgsProduct({{2, 20, 480}, {0, 32}})
    ->ArgNames({"blocks", "walk_mb"})
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Md5)->Arg(k64KiB)->Arg(k16MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64Decode)->Arg(k64KiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Base64Encode)->Arg(k64KiB)->Unit(benchmark::kMicrosecond);
