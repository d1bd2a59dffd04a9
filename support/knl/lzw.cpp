#include "support/knl/lzw.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "support/knl/des.h"
#include "support/knl/stream_size.h"

namespace {

constexpr char kMagic[7] = {'L', 'Z', 'W', 'C', '0', '1', '\0'};
constexpr int32_t kEndCode = 256;
constexpr int32_t kFirstCode = 257;
constexpr int kStartWidth = 2;
// Enciphered streams up to this size are deciphered in a buffer the packer
// keeps between calls.
constexpr uint32_t kKeptWorkBytes = 64 * 1024;

// Table size T for each maximum code width B from 9 to 15.
constexpr int32_t kTableSizes[7] = {673, 1321, 3061, 5021, 13441, 26491, 40961};

// The caller's cancel flag, looked at on the first step and then once every
// 1024 steps with a plain atomic load: a flag costs next to nothing per
// code, and a long operation still stops within microseconds.
class CancelCheck {
public:
  explicit CancelCheck(const int32_t* flag) : m_flag(flag) {}
  bool operator()() {
    if (m_flag == nullptr || (m_steps++ & 1023u) != 0) {
      return false;
    }
    return __atomic_load_n(m_flag, __ATOMIC_ACQUIRE) != 0;
  }

private:
  const int32_t* m_flag;
  uint32_t m_steps = 0;
};

void PutLittleEndian(uint8_t* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// The unpacker's code reader over the packed bytes, kept in the unpacking
// function's own variables: a flag bit, then 8 bits for a literal or
// `width` bits for the end code and dictionary codes, most significant bit
// first.
class CodeReader {
public:
  CodeReader(const uint8_t* bytes, uint32_t size) : m_in(bytes), m_end(bytes + size) {}

  // The next code; -1 when the data ends inside it.
  int32_t Read(int width) {
    if (m_count < 16) {
      Fill();
      if (m_count < 1) {
        return -1;
      }
    }
    const bool dictionary = ((m_bits >> (m_count - 1)) & 1u) != 0;
    const int n = dictionary ? width : 8;
    if (m_count < 1 + n) {
      return -1;
    }
    m_count -= 1 + n;
    auto value = static_cast<int32_t>((m_bits >> m_count) & ((1u << n) - 1u));
    return dictionary ? value + 256 : value;
  }

private:
  // Four more bytes, or all that are left (fewer than 16 bits are held).
  void Fill() {
    if (m_end - m_in >= 4) {
      m_bits = (m_bits << 32) | (uint64_t{m_in[0]} << 24) | (uint64_t{m_in[1]} << 16) |
               (uint64_t{m_in[2]} << 8) | m_in[3];
      m_in += 4;
      m_count += 32;
      return;
    }
    while (m_in != m_end) {
      m_bits = (m_bits << 8) | *m_in++;
      m_count += 8;
    }
  }

  const uint8_t* m_in;
  const uint8_t* m_end;
  uint64_t m_bits = 0;  // the low m_count bits are unread
  int m_count = 0;
};

// The packer's code writer, appending straight to the output stream: bits
// gather in a word and leave four bytes at a time, most significant first.
class CodeWriter {
public:
  explicit CodeWriter(CQorvStream* out) : m_out(out) {}

  // Appends the low `count` bits of value (count at most 24); false when
  // the stream could not grow.
  bool Put(uint32_t value, int count) {
    m_bits = (m_bits << count) | (value & ((1u << count) - 1u));
    m_count += count;
    if (m_count < 32) {
      return true;
    }
    m_count -= 32;
    const auto word = static_cast<uint32_t>(m_bits >> m_count);
    if (!Room(4)) {
      return false;
    }
    uint8_t* at = m_out->data + m_out->size;
    at[0] = static_cast<uint8_t>(word >> 24);
    at[1] = static_cast<uint8_t>(word >> 16);
    at[2] = static_cast<uint8_t>(word >> 8);
    at[3] = static_cast<uint8_t>(word);
    Advance(4);
    m_bits &= (uint64_t{1} << m_count) - 1u;
    return true;
  }

  // The bits held, in whole bytes, the last one completed with zero bits.
  bool Flush() {
    const uint32_t bytes = static_cast<uint32_t>(m_count + 7) / 8;
    if (bytes == 0) {
      return true;
    }
    if (!Room(bytes)) {
      return false;
    }
    const uint64_t padded = m_bits << (8 * bytes - static_cast<uint32_t>(m_count));
    uint8_t* at = m_out->data + m_out->size;
    for (uint32_t i = 0; i < bytes; ++i) {
      at[i] = static_cast<uint8_t>(padded >> (8 * (bytes - 1 - i)));
    }
    Advance(bytes);
    m_bits = 0;
    m_count = 0;
    return true;
  }

private:
  bool Room(uint32_t count) {
    const uint64_t end = uint64_t{m_out->size} + count;
    return end <= m_out->capacity || m_out->Grow(static_cast<uint32_t>(end - m_out->capacity));
  }
  void Advance(uint32_t count) {
    m_out->size += count;
    m_out->position = m_out->size;
  }

  CQorvStream* m_out;
  uint64_t m_bits = 0;  // the low m_count bits are not written yet
  int m_count = 0;
};

uint64_t GetLittleEndian(const uint8_t* in, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) {
    value = (value << 8) | in[i];
  }
  return value;
}

}  // namespace

void QorvLzwWriteHeader(const QorvLzwHeader& header, uint8_t out[kQorvLzwHeaderSize]) {
  std::memset(out, 0, kQorvLzwHeaderSize);
  std::memcpy(out, kMagic, sizeof(kMagic));
  out[8] = static_cast<uint8_t>(header.maxBits);
  PutLittleEndian(out + 16, static_cast<uint64_t>(header.unpackedLength), 8);
  PutLittleEndian(out + 24, header.mode, 2);
}

bool QorvLzwReadHeader(const uint8_t in[kQorvLzwHeaderSize], QorvLzwHeader& header) {
  if (std::memcmp(in, kMagic, sizeof(kMagic)) != 0) {
    return false;
  }
  header.maxBits = static_cast<int8_t>(in[8]);
  header.unpackedLength = static_cast<int64_t>(GetLittleEndian(in + 16, 8));
  header.mode = static_cast<uint16_t>(GetLittleEndian(in + 24, 2));
  return true;
}

bool QorvLzwIsCompressed(const CQorvStream* stream) {
  return stream != nullptr && stream->data != nullptr && stream->size >= kQorvLzwHeaderSize &&
         std::memcmp(stream->data, kMagic, sizeof(kMagic)) == 0;
}

CQorvLZW::CQorvLZW() {
  SetKey(nullptr, 0);
}

CQorvLZW::~CQorvLZW() = default;

void CQorvLZW::SetKey(const uint8_t* bytes, size_t count) {
  std::memset(m_key, kQorvLzwKeyFill, sizeof(m_key));
  for (size_t i = 0; bytes != nullptr && i < count; ++i) {
    m_key[i % 8] ^= bytes[i];
  }
}

void CQorvLZW::SetMaxUnpacked(int64_t limit) {
  m_maxUnpacked = limit > 0 ? limit : kQorvLzwDefaultMaxUnpacked;
}

bool CQorvLZW::InitTables(int bits) {
  if (bits < 9 || bits > 15) {
    return false;
  }
  if (m_table && bits == m_bits) {
    ResetDictionary();
    return true;
  }
  m_bits = bits;
  m_tableSize = kTableSizes[bits - 9];
  m_maxCode = (1 << bits) - 1;
  m_table.reset(new (std::nothrow) Entry[static_cast<size_t>(m_tableSize)]);
  if (!m_table) {
    m_bits = 0;
    return false;
  }
  std::memset(m_table.get(), 0, sizeof(Entry) * static_cast<size_t>(m_tableSize));
  m_generation = 0;
  ResetDictionary();
  return true;
}

// Every operation starts with an empty dictionary and its counts at zero.
void CQorvLZW::StartOperation() {
  m_nextCode = kFirstCode;
  m_width = kStartWidth;
  m_errorCount = 0;
  m_resetCount = 0;
}

void CQorvLZW::ResetDictionary() {
  if (m_nextCode > m_maxCode) {
    ++m_resetCount;
  }
  if (++m_generation == 0) {
    // The stamps wrapped: sweep once so no old entry looks current.
    std::memset(m_table.get(), 0, sizeof(Entry) * static_cast<size_t>(m_tableSize));
    m_generation = 1;
  }
  m_nextCode = kFirstCode;
  m_width = kStartWidth;
}

// Before the compressor assigns code c: one more bit when 2^w <= c - 255.
void CQorvLZW::GrowWidthForCompress(int32_t code) {
  if ((1 << m_width) <= code - 255) {
    ++m_width;
  }
}

// After the expander raised its next code to n: one more bit when
// 2^w <= n - 254. It adds each entry one code later than the compressor, so
// both rules give the same width for every code.
void CQorvLZW::GrowWidthForExpand(int32_t nextCode) {
  if ((1 << m_width) <= nextCode - 254) {
    ++m_width;
  }
}

// The compressor's hash probe for (prefix, c): the slot that holds the pair,
// or the empty slot where it goes; -1 (and the error count raised) when the
// probe leaves the table or visits every slot without an answer.
int32_t CQorvLZW::FindSlot(int32_t prefix, uint8_t c) {
  int32_t h = (static_cast<int32_t>(c) << (m_bits - 8)) ^ prefix;
  int32_t step = h == 0 ? 1 : m_tableSize - h;
  const uint32_t key = (static_cast<uint32_t>(prefix) << 8) | c;
  const Entry* table = m_table.get();
  for (int32_t probes = 0; probes < m_tableSize; ++probes) {
    if (h < 0 || h >= m_tableSize) {
      break;
    }
    const Entry& entry = table[h];
    if (entry.stamp != m_generation || entry.key == key) {
      return h;
    }
    h -= step;
    if (h < 0) {
      h += m_tableSize;
    }
  }
  ++m_errorCount;
  return -1;
}

void CQorvLZW::AdvanceEndSequence() {
  if (m_nextCode > m_maxCode) {
    ResetDictionary();
  } else {
    GrowWidthForCompress(m_nextCode);
    ++m_nextCode;
  }
}

bool CQorvLZW::Cipher(uint8_t* data, uint32_t blocks, bool encrypt) {
  if (blocks == 0 || data == nullptr) {
    return false;
  }
  // The key schedule is made again only when the key changed.
  if (!m_des || std::memcmp(m_desKey, m_key, sizeof(m_key)) != 0) {
    m_des.reset(new (std::nothrow) CQorvDes(m_key));
    if (!m_des) {
      return false;
    }
    std::memcpy(m_desKey, m_key, sizeof(m_key));
  }
  if (encrypt) {
    m_des->EncryptEcb(data, blocks);
  } else {
    m_des->DecryptEcb(data, blocks);
  }
  return true;
}

int CQorvLZW::Compress(CQorvStream* input, CQorvStream* output, int32_t mode, const int32_t* cancel) {
  if (input == nullptr || output == nullptr) {
    return kQorvLzwBadData;
  }
  QorvStreamSetSize(*output, 0);
  StartOperation();
  if (!InitTables(m_writeBits)) {
    return kQorvLzwBadData;
  }
  // The whole input is packed from byte 0, whatever its position.
  input->position = 0;
  output->position = 0;
  CodeWriter writer(output);
  // A literal is a 0 flag and 8 bits; the end code and dictionary codes a
  // 1 flag and (code - 256) in the current extra width.
  auto emit = [&](int32_t code) {
    if (code < kEndCode) {
      return writer.Put(static_cast<uint32_t>(code), 9);
    }
    return writer.Put((1u << m_width) | static_cast<uint32_t>(code - kEndCode), m_width + 1);
  };

  QorvLzwHeader header;
  header.maxBits = m_bits;
  header.unpackedLength = input->size;
  header.mode = static_cast<uint16_t>(mode & 0xFFFF);
  uint8_t headerBytes[kQorvLzwHeaderSize];
  QorvLzwWriteHeader(header, headerBytes);
  if (output->Write(headerBytes, kQorvLzwHeaderSize) != kQorvLzwHeaderSize) {
    return kQorvLzwFailed;
  }

  const uint8_t* bytes = input->data;
  const uint32_t size = input->size;
  uint32_t next = 0;
  int32_t prefix = next < size ? bytes[next++] : kEndCode;
  CancelCheck cancelled(cancel);
  for (;;) {
    if (cancelled()) {
      input->position = next;
      return kQorvLzwFailed;
    }
    if (m_nextCode > m_maxCode) {
      ResetDictionary();
      if (!emit(prefix)) {
        return kQorvLzwBadData;
      }
      prefix = next < size ? bytes[next++] : kEndCode;
    }
    if (next >= size) {
      break;
    }
    uint8_t c = bytes[next++];
    int32_t slot = FindSlot(prefix, c);
    if (slot < 0) {
      return kQorvLzwBadData;
    }
    if (m_table[slot].stamp == m_generation) {
      prefix = m_table[slot].value;
      continue;
    }
    if (m_nextCode <= m_maxCode) {
      GrowWidthForCompress(m_nextCode);
      m_table[slot] = Entry{m_generation, (static_cast<uint32_t>(prefix) << 8) | c, m_nextCode};
      ++m_nextCode;
    }
    if (!emit(prefix)) {
      return kQorvLzwBadData;
    }
    prefix = c;
  }
  input->position = size;

  // End sequence: the end code is written with the width of a code two
  // steps on, and the second step may itself reset the dictionary.
  AdvanceEndSequence();
  if (prefix != kEndCode && !emit(prefix)) {
    return kQorvLzwBadData;
  }
  AdvanceEndSequence();
  if (!emit(kEndCode) || !writer.Flush()) {
    return kQorvLzwBadData;
  }

  if (header.mode == 1) {
    uint32_t rest = (output->size - kQorvLzwHeaderSize) % 8;
    if (rest != 0) {
      const uint8_t zeros[8] = {};
      if (output->Write(zeros, 8 - rest) != 8 - rest) {
        return kQorvLzwFailed;
      }
    }
    if (!Cipher(output->data + kQorvLzwHeaderSize, (output->size - kQorvLzwHeaderSize) / 8, true)) {
      return kQorvLzwFailed;
    }
  }
  return kQorvLzwOk;
}

int CQorvLZW::Expand(CQorvStream* input, CQorvStream* output, const int32_t* cancel) {
  if (input == nullptr || output == nullptr) {
    return kQorvLzwBadData;
  }
  QorvStreamSetSize(*output, 0);
  StartOperation();
  const uint32_t inputSize = input->data != nullptr ? input->size : 0;
  QorvLzwHeader header;
  if (inputSize < kQorvLzwHeaderSize || !QorvLzwReadHeader(input->data, header)) {
    return kQorvLzwBadData;
  }
  // A length below 0 or above the caller's limit is refused before any work.
  if (header.unpackedLength < 0 || header.unpackedLength > m_maxUnpacked ||
      header.unpackedLength > static_cast<int64_t>(UINT32_MAX)) {
    return kQorvLzwBadData;
  }
  const uint32_t unpackedLength = static_cast<uint32_t>(header.unpackedLength);

  // The codes are read in place; mode 1 deciphers a copy kept by the packer,
  // so the caller's bytes are never touched.
  const uint8_t* codes = input->data + kQorvLzwHeaderSize;
  const uint32_t codeBytes = inputSize - kQorvLzwHeaderSize;
  std::unique_ptr<uint8_t[]> oneOffWork;
  if (header.mode == 1) {
    if (codeBytes % 8 != 0 || codeBytes == 0) {
      return kQorvLzwFailed;
    }
    // Large streams get a copy of their own, freed at the end of the call.
    std::unique_ptr<uint8_t[]>& work = codeBytes <= kKeptWorkBytes ? m_work : oneOffWork;
    if (codeBytes > kKeptWorkBytes || m_workCapacity < codeBytes) {
      work.reset(new (std::nothrow) uint8_t[codeBytes <= kKeptWorkBytes ? kKeptWorkBytes : codeBytes]);
      if (!work) {
        return kQorvLzwFailed;
      }
      if (codeBytes <= kKeptWorkBytes) {
        m_workCapacity = kKeptWorkBytes;
      }
    }
    std::memcpy(work.get(), codes, codeBytes);
    if (!Cipher(work.get(), codeBytes / 8, false)) {
      return kQorvLzwFailed;
    }
    codes = work.get();
  }
  CodeReader reader(codes, codeBytes);
  if (!InitTables(header.maxBits)) {
    return kQorvLzwBadData;
  }

  // Every string is written once, as a copy of bytes the output already
  // holds: a dictionary entry keeps where its string was written and how
  // long it is (its prefix's string followed by the first byte of the
  // string written next, which is where the output went on), so decoding a
  // code copies one stretch instead of walking its prefix chain. The
  // string of a code always lies wholly behind the place it is copied to.
  // The output never passes the header's length; its room grows with the
  // data, at first to at most 8 bytes per packed byte, so a header that
  // claims more than its codes hold allocates no more than that.
  auto reserve = [&](uint32_t count) -> int {
    uint64_t end = uint64_t{output->size} + count;
    if (end > unpackedLength) {
      return kQorvLzwFailed;
    }
    if (end > output->capacity && !output->Grow(static_cast<uint32_t>(end - output->capacity))) {
      return kQorvLzwBadData;
    }
    return kQorvLzwOk;
  };
  const uint32_t firstRoom = static_cast<uint32_t>(std::min<uint64_t>(unpackedLength, uint64_t{codeBytes} * 8));
  if (firstRoom > output->capacity && !output->Grow(firstRoom - output->capacity)) {
    return kQorvLzwNoMemory;
  }
  // Copies count bytes from earlier in the output to its end (the two
  // stretches never overlap). Whole 16-byte pieces where the room allows:
  // the bytes written past the end are written over by what follows.
  auto copyBack = [&](uint32_t from, uint32_t count) {
    uint8_t* to = output->data + output->size;
    const uint8_t* source = output->data + from;
    if (output->size - from >= 16 && uint64_t{output->size} + count + 15 <= output->capacity) {
      for (uint32_t done = 0; done < count; done += 16) {
        std::memcpy(to + done, source + done, 16);
      }
    } else {
      std::memcpy(to, source, count);
    }
  };
  // Where the previous code's string was written, and its length.
  uint32_t previousAt = 0;
  uint32_t previousLength = 0;
  // The first code of an epoch must be a literal; the end code there ends
  // the data (a compressor whose input ends right at a reset writes it).
  auto startEpoch = [&](int32_t code) -> int {
    if (code >= kFirstCode) {
      ++m_errorCount;
      return kQorvLzwBadData;
    }
    int result = reserve(1);
    if (result != kQorvLzwOk) {
      return result;
    }
    previousAt = output->size;
    previousLength = 1;
    output->data[output->size] = static_cast<uint8_t>(code);
    output->size += 1;
    output->position = output->size;
    return kQorvLzwOk;
  };

  m_nextCode = kFirstCode;
  m_width = kStartWidth;
  // No code, or the end code at once: empty data, which is only right when
  // the header says so.
  int32_t code = reader.Read(m_width);
  if (code == -1 || code == kEndCode) {
    return unpackedLength == 0 ? kQorvLzwOk : kQorvLzwFailed;
  }
  int result = startEpoch(code);
  if (result != kQorvLzwOk) {
    return result;
  }
  Entry* table = m_table.get();
  CancelCheck cancelled(cancel);
  for (;;) {
    if (cancelled()) {
      return kQorvLzwFailed;
    }
    if (m_nextCode > m_maxCode) {
      ++m_resetCount;
      m_nextCode = kFirstCode;
      m_width = kStartWidth;
      code = reader.Read(m_width);
      if (code == -1 || code == kEndCode) {
        break;
      }
      if ((result = startEpoch(code)) != kQorvLzwOk) {
        return result;
      }
    }
    int32_t d = reader.Read(m_width);
    if (d == -1 || d == kEndCode) {
      break;
    }
    const uint32_t at = output->size;
    uint32_t length;
    if (d < kEndCode) {
      if ((result = reserve(1)) != kQorvLzwOk) {
        return result;
      }
      output->data[at] = static_cast<uint8_t>(d);
      length = 1;
    } else if (d < m_nextCode) {
      length = static_cast<uint32_t>(table[d].value);
      if ((result = reserve(length)) != kQorvLzwOk) {
        return result;
      }
      copyBack(table[d].key, length);
    } else if (d == m_nextCode) {
      // The code being defined: the previous string and its own first byte.
      length = previousLength + 1;
      if ((result = reserve(length)) != kQorvLzwOk) {
        return result;
      }
      copyBack(previousAt, previousLength);
      output->data[at + previousLength] = output->data[previousAt];
    } else {
      ++m_errorCount;  // a code not yet assigned
      return kQorvLzwBadData;
    }
    output->size = at + length;
    output->position = output->size;
    if (m_nextCode <= m_maxCode) {
      table[m_nextCode] = Entry{m_generation, previousAt, static_cast<int32_t>(previousLength + 1)};
      ++m_nextCode;
      GrowWidthForExpand(m_nextCode);
    }
    previousAt = at;
    previousLength = length;
  }
  return output->size == unpackedLength ? kQorvLzwOk : kQorvLzwFailed;
}
