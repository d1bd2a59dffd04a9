#include "support/knl/lzw.h"

#include <cstring>
#include <new>

#include "foundation/locks.h"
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

bool IsLzwCancelled(const int32_t* cancel) {
  return cancel != nullptr && IntLockGet(const_cast<volatile int32_t*>(cancel)) != 0;
}

void PutLittleEndian(uint8_t* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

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
  m_decodeBuffer.reset();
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

bool CQorvLZW::EmitCode(int32_t code) {
  if (code < kEndCode) {
    return m_bitStream.WriteBits(static_cast<uint32_t>(code), 9);
  }
  uint32_t value = (1u << m_width) | static_cast<uint32_t>(code - kEndCode);
  return m_bitStream.WriteBits(value, m_width + 1);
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
  m_bitStream.Attach(output, true);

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
  for (;;) {
    if (IsLzwCancelled(cancel)) {
      input->position = next;
      return kQorvLzwFailed;
    }
    if (m_nextCode > m_maxCode) {
      ResetDictionary();
      if (!EmitCode(prefix)) {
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
      prefix = m_table[slot].code;
      continue;
    }
    if (m_nextCode <= m_maxCode) {
      GrowWidthForCompress(m_nextCode);
      m_table[slot] = Entry{m_generation, (static_cast<uint32_t>(prefix) << 8) | c, m_nextCode};
      ++m_nextCode;
    }
    if (!EmitCode(prefix)) {
      return kQorvLzwBadData;
    }
    prefix = c;
  }
  input->position = size;

  // End sequence: the end code is written with the width of a code two
  // steps on, and the second step may itself reset the dictionary.
  AdvanceEndSequence();
  if (prefix != kEndCode && !EmitCode(prefix)) {
    return kQorvLzwBadData;
  }
  AdvanceEndSequence();
  if (!EmitCode(kEndCode) || !m_bitStream.Flush()) {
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

// One code: a flag bit, then 8 bits for a literal or w bits for the end
// code and dictionary codes; -1 when the stream ends inside it.
int32_t CQorvLZW::ReadCode() {
  int32_t flag = m_bitStream.ReadBits(1);
  if (flag < 0) {
    return -1;
  }
  int32_t value = m_bitStream.ReadBits(flag ? m_width : 8);
  if (value < 0) {
    return -1;
  }
  return flag ? value + kEndCode : value;
}

// Pushes the bytes of code onto the decode buffer, last byte first.
bool CQorvLZW::DecodeString(int32_t code) {
  while (code >= kEndCode) {
    if (code >= m_tableSize || m_decodeLength >= m_tableSize || m_table[code].stamp != m_generation) {
      ++m_errorCount;
      return false;
    }
    const uint32_t key = m_table[code].key;
    m_decodeBuffer[m_decodeLength++] = static_cast<uint8_t>(key);
    code = static_cast<int32_t>(key >> 8);
  }
  if (code < 0 || m_decodeLength >= m_tableSize) {
    ++m_errorCount;
    return false;
  }
  m_decodeBuffer[m_decodeLength++] = static_cast<uint8_t>(code);
  return true;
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
  m_bitStream.AttachBytes(codes, codeBytes);
  if (!InitTables(header.maxBits)) {
    return kQorvLzwBadData;
  }
  if (!m_decodeBuffer) {
    m_decodeBuffer.reset(new (std::nothrow) uint8_t[static_cast<size_t>(m_tableSize)]);
  }
  if (!m_decodeBuffer) {
    return kQorvLzwNoMemory;
  }

  // Writes the decoded bytes (held last first) and keeps the output within
  // the header's length: a stream that decodes to more is refused.
  auto writeDecoded = [&]() -> int {
    if (uint64_t{output->size} + static_cast<uint32_t>(m_decodeLength) > unpackedLength) {
      return kQorvLzwFailed;
    }
    for (int32_t i = 0, j = m_decodeLength - 1; i < j; ++i, --j) {
      uint8_t t = m_decodeBuffer[i];
      m_decodeBuffer[i] = m_decodeBuffer[j];
      m_decodeBuffer[j] = t;
    }
    uint32_t count = static_cast<uint32_t>(m_decodeLength);
    return output->Write(m_decodeBuffer.get(), count) == count ? kQorvLzwOk : kQorvLzwBadData;
  };
  // The first code of an epoch must be a literal; the end code there ends
  // the data (a compressor whose input ends right at a reset writes it).
  auto startEpoch = [&](int32_t code, int32_t& first, int32_t& old) -> int {
    if (code >= kFirstCode) {
      ++m_errorCount;
      return kQorvLzwBadData;
    }
    m_decodeLength = 0;
    m_decodeBuffer[m_decodeLength++] = static_cast<uint8_t>(code);
    first = code;
    old = code;
    return writeDecoded();
  };

  m_nextCode = kFirstCode;
  m_width = kStartWidth;
  // No code, or the end code at once: empty data, which is only right when
  // the header says so.
  int32_t code = ReadCode();
  if (code == -1 || code == kEndCode) {
    return unpackedLength == 0 ? kQorvLzwOk : kQorvLzwFailed;
  }
  int32_t first = 0;
  int32_t old = 0;
  int result = startEpoch(code, first, old);
  if (result != kQorvLzwOk) {
    return result;
  }
  for (;;) {
    if (IsLzwCancelled(cancel)) {
      return kQorvLzwFailed;
    }
    if (m_nextCode > m_maxCode) {
      ++m_resetCount;
      m_nextCode = kFirstCode;
      m_width = kStartWidth;
      code = ReadCode();
      if (code == -1 || code == kEndCode) {
        break;
      }
      if ((result = startEpoch(code, first, old)) != kQorvLzwOk) {
        return result;
      }
    }
    int32_t d = ReadCode();
    if (d == -1 || d == kEndCode) {
      break;
    }
    m_decodeLength = 0;
    bool decoded;
    if (d < m_nextCode) {
      decoded = DecodeString(d);
    } else if (d == m_nextCode) {
      // The code being defined: the previous string and its own first byte.
      m_decodeBuffer[m_decodeLength++] = static_cast<uint8_t>(first);
      decoded = DecodeString(old);
    } else {
      ++m_errorCount;  // a code not yet assigned
      decoded = false;
    }
    if (!decoded) {
      return kQorvLzwBadData;
    }
    first = m_decodeBuffer[m_decodeLength - 1];
    if ((result = writeDecoded()) != kQorvLzwOk) {
      return result;
    }
    if (m_nextCode <= m_maxCode) {
      m_table[m_nextCode] = Entry{m_generation, (static_cast<uint32_t>(old) << 8) | static_cast<uint8_t>(first), m_nextCode};
      ++m_nextCode;
      GrowWidthForExpand(m_nextCode);
    }
    old = d;
  }
  return output->size == unpackedLength ? kQorvLzwOk : kQorvLzwFailed;
}
