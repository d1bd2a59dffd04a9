// The "LZWC01" packed format: a 32-byte header, then an LZW code stream,
// optionally enciphered with DES in ECB mode (mode 1).
//
// Header (little-endian): "LZWC01" and two NULs; the maximum code width B
// (13 when written, 9 to 15 accepted); 7 reserved bytes; the unpacked
// length as a signed 64-bit integer; the mode as 16 bits; 6 reserved bytes.
// Codes are a flag bit and a value: flag 0 and 8 bits for a literal byte,
// flag 1 and (code - 256) in the current extra width for the end code 256
// or a dictionary code (257 .. 2^B - 1). What one side writes the other
// must read bit for bit, so every rule below is part of the format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/stream.h"
#include "support/knl/des.h"

constexpr uint32_t kQorvLzwHeaderSize = 32;
constexpr int kQorvLzwDefaultBits = 13;
// The byte that fills the 8 DES key bytes before the caller's key bytes are
// XOR-ed in. It is part of the format: data packed in mode 1 can only be
// unpacked by a build with the same value.
constexpr uint8_t kQorvLzwKeyFill = 0x5C;
// The largest unpacked length accepted when the caller gives no limit of
// its own: a packed stream never makes the expander build more than this.
constexpr int64_t kQorvLzwDefaultMaxUnpacked = 256LL * 1024 * 1024;

// Results of CQorvLZW::Compress and CQorvLZW::Expand.
enum QorvLzwResult : int {
  kQorvLzwOk = 0,
  kQorvLzwNoMemory = 2,  // no memory for the coder's buffers
  kQorvLzwBadData = 3,   // null stream, foreign or damaged header or codes, failed write
  kQorvLzwFailed = 4,    // cancelled, short copy, cipher step or length mismatch
};

struct QorvLzwHeader {
  int maxBits = kQorvLzwDefaultBits;
  int64_t unpackedLength = 0;
  uint16_t mode = 0;
};

// Writes the 32 header bytes.
void QorvLzwWriteHeader(const QorvLzwHeader& header, uint8_t out[kQorvLzwHeaderSize]);
// True when bytes 0-6 are "LZWC01" and a NUL; fills the fields as written
// (the width is not range-checked here).
bool QorvLzwReadHeader(const uint8_t in[kQorvLzwHeaderSize], QorvLzwHeader& header);
// True when the stream holds at least a header whose magic is "LZWC01".
// The stream's position is left as it was.
bool QorvLzwIsCompressed(const CQorvStream* stream);

// A packer: keyed, then run for one operation or many. Its tables and the
// DES key schedule of its last key are kept between operations, so a packer
// kept by the caller spares their set-up on every small message.
class CQorvLZW {
public:
  CQorvLZW();
  ~CQorvLZW();
  CQorvLZW(const CQorvLZW&) = delete;
  CQorvLZW& operator=(const CQorvLZW&) = delete;

  // The DES key of mode 1: eight fill bytes, the caller's bytes XOR-ed in
  // at position i mod 8. No bytes leave the fill alone.
  void SetKey(const uint8_t* bytes, size_t count);
  // The maximum code width written by Compress (13 unless set otherwise;
  // other widths exist so that streams of other writers can be made).
  void SetMaxBits(int bits) { m_writeBits = bits; }
  // The largest unpacked length Expand accepts from a header; the output
  // never grows beyond the header's length. 0 or less: the default.
  void SetMaxUnpacked(int64_t limit);

  // Packs the whole input (from byte 0, whatever its position) into the
  // output, whose previous content is dropped. mode & 0xFFFF goes into the
  // header; 1 enciphers. A null cancel flag never cancels.
  int Compress(CQorvStream* input, CQorvStream* output, int32_t mode, const int32_t* cancel);
  // Unpacks; the input is not changed. After a failure the output holds
  // the bytes decoded so far.
  int Expand(CQorvStream* input, CQorvStream* output, const int32_t* cancel);

  // How many times the last operation emptied a full dictionary.
  int GetResetCount() const { return m_resetCount; }

private:
  // A dictionary entry is in use only while its stamp equals the current
  // generation: emptying the dictionary is a new generation, not a sweep.
  // Unpacking (the code is the index): key is where the entry's string was
  // written in the output and value its length. Packing at width 14 (see
  // Compress): key is prefix << 8 | byte and value the entry's code.
  struct Entry {
    uint32_t stamp;
    uint32_t key;
    int32_t value;
  };

  bool InitTables(int bits);
  bool InitPackTable(int bits);
  void ResetDictionary();
  // Empties m_table: a new generation (a sweep when the stamps wrap).
  void NewGeneration();
  bool Cipher(uint8_t* data, uint32_t blocks, bool encrypt);
  void StartOperation();
  class PackDictionary;
  class ProbeDictionary;
  template <typename Dictionary>
  int PackCodes(Dictionary dictionary, CQorvStream* input, CQorvStream* output, const int32_t* cancel);

  uint8_t m_key[8];
  int m_writeBits = kQorvLzwDefaultBits;
  int64_t m_maxUnpacked = kQorvLzwDefaultMaxUnpacked;

  int m_bits = 0;            // B of the tables
  int32_t m_tableSize = 0;   // T
  int32_t m_maxCode = 0;     // 2^B - 1
  std::unique_ptr<Entry[]> m_table;
  uint32_t m_generation = 0;
  int32_t m_nextCode = 257;
  int m_width = 2;           // extra width w
  int m_errorCount = 0;
  int m_resetCount = 0;
  // The packer's dictionary at every width but 14: 2^(B+1) slots of
  // generation << 39 | (prefix << 8 | byte) << 16 | code, kept between
  // operations like m_table.
  std::unique_ptr<uint64_t[]> m_packTable;
  int m_packBits = 0;
  uint64_t m_packGeneration = 0;
  // The key schedule of m_desKey, made when first needed.
  std::unique_ptr<CQorvDes> m_des;
  uint8_t m_desKey[8] = {};
  // Expand's deciphered copy of a mode 1 stream, kept for the next call.
  std::unique_ptr<uint8_t[]> m_work;
  uint32_t m_workCapacity = 0;
};
