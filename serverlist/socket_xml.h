// The socket-XML protocol's shared pieces: how both ends fill the
// socket-stream record, the per-connection socket data, and the packing of
// one XML document into one record and back.
//
// One exchange is one request document from the client and one response
// document from the database server, each printed as UTF-8 without a
// declaration or byte-order mark, packed by the kernel library into an
// "LZWC01" stream in mode 1 (compressed, then enciphered under the
// connection's key text, which both ends leave empty) and carried as data 1
// of a socket-stream record (version 1, both values 0, data 2 empty).
//
// Request:  <request cmd="name" arg="..." .../>, arguments as attributes of
//           the root in the order each command writes them; a record's
//           attributes on the root; bulk data as the root's text.
// Response: <response ... _result="true|false" _msg="..."/>, result values
//           and records on the root, lists as "item" children (talk lists:
//           "talk" and "user"), a pager as "page_index", "count_per_page"
//           and "sum_count" on the root; "__error_code" 1 when the session
//           has not logged in ("_msg" "Please login first.").
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/strings.h"
#include "foundation/xml.h"
#include "support/socket/socket_stream.h"

// The largest frame a reader accepts (its length word) and, so that a
// packed document can never make its reader build more, the largest text a
// packed document may expand to. Answers, which a client reads from the
// server it chose, may be as large as the kernel library ever expands (the
// download of an article tree of well over 100,000 articles).
constexpr int32_t kQorvSocketXmlReadLimit = 268435456;
// The same for a request of a session that has logged in: an article upload
// of 20 MiB travels as about 27 MiB of Base64 text.
constexpr int32_t kQorvSocketXmlSessionReadLimit = 33554432;
// The same for a request of a session that has not logged in: room for a
// login (about 1 KB of text with a user name and a client address of 64
// characters each, the most the server uses) with names and addresses many
// times longer, and nothing more, so that peers that have not logged in
// cannot make the server hold large frames for them. The TCP server library
// counts a connection as not logged in until the program reads a frame
// from it with a limit above its own login limit (1 MiB).
constexpr int32_t kQorvSocketXmlLoginReadLimit = 16384;

// The mode of the kernel library's packer used by the protocol: compressed,
// then enciphered under the key text.
constexpr int32_t kQorvSocketXmlPackMode = 1;

// The hooks of every record the programs construct: blocks of the kernel
// library's MemoryAlloc and MemoryFree through g_QorvDllKnl (process-heap
// blocks). Without the library allocation fails; a null block is ignored.
extern "C" void* KnlMemoryAllocHook(size_t bytes);
extern "C" void KnlMemoryFreeHook(void* block);

// The state each end keeps for one connection: the packing key text and the
// TCP library's connection id (0: no connection), with the byte counts of
// the packed documents read and written on it. The counters are interlocked
// and the key is a synchronised text, so another thread may read or change
// them while the connection's own thread works.
class CQorvSocketData {
public:
  CQorvSocketData() = default;
  virtual ~CQorvSocketData();
  CQorvSocketData(const CQorvSocketData&) = delete;
  CQorvSocketData& operator=(const CQorvSocketData&) = delete;

  // Key text empty, connection id 0 (the byte counts stay).
  virtual void Reset();

  // A copy of the key text (read under its lock).
  void GetKey(std::u16string& out);
  std::u16string GetKey();
  bool SetKey(const std::u16string& key);
  // Whether the key text is empty (the protocol's case), known without
  // taking its lock or copying it.
  bool IsKeyEmpty() const { return m_keyEmpty.load(); }

  int32_t GetConnectionId() const { return m_connectionId.load(); }
  void SetConnectionId(int32_t id) { m_connectionId.store(id); }
  // Stores id and returns the id held before.
  int32_t ExchangeConnectionId(int32_t id) { return m_connectionId.exchange(id); }
  // Stores desired only while the id still equals expected; true when it did.
  bool CompareExchangeConnectionId(int32_t expected, int32_t desired) {
    return m_connectionId.compare_exchange_strong(expected, desired);
  }

  int32_t GetBytesSent() const { return m_bytesSent.load(); }
  int32_t GetBytesReceived() const { return m_bytesReceived.load(); }
  void AddBytesSent(int32_t bytes) { m_bytesSent.fetch_add(bytes); }
  void AddBytesReceived(int32_t bytes) { m_bytesReceived.fetch_add(bytes); }

protected:
  // Copies the key text, the connection id and the byte counts of another.
  void CopySocketData(CQorvSocketData& other);

private:
  CQorvSyncWideString m_key;
  std::atomic<bool> m_keyEmpty{true};
  std::atomic<int32_t> m_connectionId{0};
  std::atomic<int32_t> m_bytesSent{0};
  std::atomic<int32_t> m_bytesReceived{0};
};

// The client's socket data (one inside every socket-XML client).
class CQorvClientSocketData : public CQorvSocketData {
public:
  CQorvClientSocketData() = default;
  ~CQorvClientSocketData() override = default;
  // Copies the key text and the connection id (and byte counts) of another.
  virtual void Assign(CQorvSocketData& other) { CopySocketData(other); }
};

// Packing and unpacking of protocol documents, shared by the client and the
// database server's command server.
class CQorvSocketXmlBase {
public:
  CQorvSocketXmlBase() = default;
  virtual ~CQorvSocketXmlBase() = default;

  // Prints the document (in the encoding its declaration names, UTF-8 when
  // it has none: the case of every protocol document), packs it under the
  // socket data's key and stores the packed bytes as the record's data 1.
  // False when printing fails, the printed text is longer than maxLength
  // (a reader would refuse to expand it), packing fails or the kernel
  // library is not loaded: data 1 is then left as it was; false with an
  // empty data 1 when the copy into the record fails. Values and data 2
  // are not touched.
  static bool Pack(CQorvSocketData& socketData, CQorvTinyXmlDoc& document,
                   CQorvSocketStream& record, int32_t maxLength = kQorvSocketXmlReadLimit);

  // The structure limits of a document read under a read limit: the small
  // ones of a session that has not logged in for a limit no larger than
  // kQorvSocketXmlLoginReadLimit, the default ones otherwise.
  static const QorvXmlLimits& LimitsForReadLimit(int32_t maxLength);

  // Expands data 1 under the socket data's key, refusing to build more than
  // maxLength bytes, and parses the text into the document. The text is
  // UTF-8 unless it begins with an XML declaration that names another
  // encoding, or with a UTF-16 byte-order mark or declaration (then read as
  // UTF-16): text inside the document (a visitor's question that reads
  // "encoding=gbk") never changes how it is decoded. Before parsing, the
  // text's structure is checked against the limits (null: those of
  // LimitsForReadLimit(maxLength)), in one linear pass, so that a request
  // with thousands of attributes costs no more than reading it. False for
  // an empty or damaged data 1, a different key, an expansion beyond
  // maxLength, the kernel library not loaded, text beyond the limits, or
  // text that does not parse (the document may then be partly filled).
  static bool Unpack(CQorvSocketData& socketData, const CQorvSocketStream& record,
                     CQorvTinyXmlDoc& document, int32_t maxLength = kQorvSocketXmlReadLimit,
                     const QorvXmlLimits* limits = nullptr);
};

// Documents kept between the exchanges of a connection, so that the next
// request or answer is built or parsed in the blocks the last one made
// (and the allocator does not sort its free lists after every exchange).
// A document given back is renewed (CQorvTinyXmlDoc::Renew) and kept when
// it held at most kQorvKeptDocumentNodes elements and attributes at its
// last parse or print; a larger one, or one neither parsed nor printed
// since it was taken, is destroyed, as is any beyond kQorvKeptDocuments.
// One shelf serves one thread at a time.
constexpr int64_t kQorvKeptDocumentNodes = 512;
constexpr size_t kQorvKeptDocuments = 4;

class CQorvDocumentShelf {
public:
  CQorvDocumentShelf() = default;
  CQorvDocumentShelf(const CQorvDocumentShelf&) = delete;
  CQorvDocumentShelf& operator=(const CQorvDocumentShelf&) = delete;

  // A renewed document, kept or new, printed compact or indented after the
  // flag and without a declaration.
  std::unique_ptr<CQorvTinyXmlDoc> Take(bool compact);
  void Give(std::unique_ptr<CQorvTinyXmlDoc> document);
  size_t KeptCount() const { return m_kept.size(); }

  // The shelf of the calling thread (the database server's workers: a
  // worker serves one connection at a time).
  static CQorvDocumentShelf& OfThread();

private:
  std::vector<std::unique_ptr<CQorvTinyXmlDoc>> m_kept;
};

// The request document (indented unless told) and the answer document
// (compact) of one exchange, taken from a shelf and given back to it at the
// end.
class CQorvExchangeDocuments {
public:
  explicit CQorvExchangeDocuments(CQorvDocumentShelf& shelf = CQorvDocumentShelf::OfThread(),
                                  bool compactRequest = false);
  ~CQorvExchangeDocuments();
  CQorvExchangeDocuments(const CQorvExchangeDocuments&) = delete;
  CQorvExchangeDocuments& operator=(const CQorvExchangeDocuments&) = delete;

  CQorvTinyXmlDoc& Request() { return *m_request; }
  CQorvTinyXmlDoc& Response() { return *m_response; }

private:
  CQorvDocumentShelf& m_shelf;
  std::unique_ptr<CQorvTinyXmlDoc> m_request;
  std::unique_ptr<CQorvTinyXmlDoc> m_response;
};
