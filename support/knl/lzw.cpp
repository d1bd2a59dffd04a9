#include "support/knl/lzw.h"

#include <algorithm>
#include <bit>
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

// The packer's code writer, straight into the output stream's buffer: bits
// gather in a word and leave four bytes at a time, most significant first.
// Room is made once for a stretch of codes (Reserve), so a code costs no
// check; Commit makes the stream's size and position cover the bytes
// written, as each whole word would have.
class PackWriter {
public:
  explicit PackWriter(CQorvStream* out) : m_out(out), m_at(out->data + out->size) {}

  // Room for `count` more bytes; false when the stream could not grow.
  bool Reserve(uint32_t count) {
    Commit();
    const uint64_t end = uint64_t{m_out->size} + count;
    if (end > m_out->capacity && !m_out->Grow(static_cast<uint32_t>(end - m_out->capacity))) {
      return false;
    }
    m_at = m_out->data + m_out->size;
    return true;
  }

  // Appends the low `count` bits of value (count at most 24) in room made
  // by Reserve.
  void Put(uint32_t value, int count) {
    m_bits = (m_bits << count) | (value & ((1u << count) - 1u));
    m_count += count;
    if (m_count >= 32) {
      m_count -= 32;
      const auto word = static_cast<uint32_t>(m_bits >> m_count);
      m_at[0] = static_cast<uint8_t>(word >> 24);
      m_at[1] = static_cast<uint8_t>(word >> 16);
      m_at[2] = static_cast<uint8_t>(word >> 8);
      m_at[3] = static_cast<uint8_t>(word);
      m_at += 4;
    }
  }

  // The bits held, in whole bytes (at most 4, in room made by Reserve), the
  // last one completed with zero bits.
  void Flush() {
    const uint32_t bytes = static_cast<uint32_t>(m_count + 7) / 8;
    const uint64_t padded = m_bits << (8 * bytes - static_cast<uint32_t>(m_count));
    for (uint32_t i = 0; i < bytes; ++i) {
      m_at[i] = static_cast<uint8_t>(padded >> (8 * (bytes - 1 - i)));
    }
    m_at += bytes;
    m_bits = 0;
    m_count = 0;
    Commit();
  }

  void Commit() {
    m_out->size = static_cast<uint32_t>(m_at - m_out->data);
    m_out->position = m_out->size;
  }

private:
  CQorvStream* m_out;
  uint8_t* m_at;        // where the next word goes
  uint64_t m_bits = 0;  // the low m_count bits are not written yet
  int m_count = 0;
};

// Scatters the packer's keys over its table: a key's home slot is its
// prefix XOR-ed with a fixed pseudo-random word of its byte. For one byte
// the prefixes keep their own slots, consecutive codes stay near each other
// (kind to the cache), and the bytes spread apart.
struct LzwByteMix {
  uint32_t mix[256];
  constexpr LzwByteMix() : mix() {
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (uint32_t& word : mix) {
      // splitmix64
      state += 0x9E3779B97F4A7C15ull;
      uint64_t z = state;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      word = static_cast<uint32_t>(z ^ (z >> 31));
    }
  }
};
constexpr LzwByteMix kLzwByteMix;

// Input bytes between two Reserve calls of the packer, and the room they
// need: one code per byte, one more per dictionary reset (a reset takes at
// least 255 bytes), each at most 16 bits, plus the 31 bits a writer holds.
constexpr uint32_t kPackStretch = 1024;
constexpr uint32_t kPackStretchRoom = 2 * kPackStretch + 64;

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
  NewGeneration();
  m_nextCode = kFirstCode;
  m_width = kStartWidth;
}

void CQorvLZW::NewGeneration() {
  if (++m_generation == 0) {
    // The stamps wrapped: sweep once so no old entry looks current.
    std::memset(m_table.get(), 0, sizeof(Entry) * static_cast<size_t>(m_tableSize));
    m_generation = 1;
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

// The packer's dictionaries: the mapping (prefix, byte) -> code in effect
// and nothing else, so that any two that never fail to place an entry give
// the same codes. Find gives the code of (prefix, c), or -1 and where Add
// puts it; -2 when the dictionary has no place for it. Reset empties it.
// `word` stands for the prefix in the 64-bit table's probe: the prefix
// itself for a literal, and after a found code the low half of its slot
// (whose code bits are all the probe looks at), so that the next probe
// starts from the slot just read without first taking the code out of it:
// the probes of a run of found bytes wait on each other, and one step less
// each is a step less a byte. The width-14 probe hashes the prefix itself
// and leaves `word` alone.

// Every width but 14: 2^(B+1) slots (at most half of them used, so a probe
// always ends) of one 64-bit word each, generation << 39 | key << 16 | code
// with key = prefix << 8 | byte, looked up by linear probing from the
// key's home slot. A slot of another generation is empty: emptying the
// dictionary takes one increment, not a sweep of the table. The code has
// the slot's low 16 bits to itself: the home slot of (prefix, c) is
// (word ^ mix[c]) & mask with a mask of at most 16 bits, the same for the
// prefix and for the low half of its slot.
class CQorvLZW::PackDictionary {
public:
  static constexpr int kKeyShift = 16;
  static constexpr int kGenerationShift = 39;
  static constexpr uint64_t kGenerationLimit = uint64_t{1} << (64 - kGenerationShift);

  // Only the first slots of the table are used for a short input: each
  // input byte adds at most one entry, so twice the input's length in
  // slots (at least kFewestSlots) keeps a probe as short as the whole table
  // would, and a small message touches a few kilobytes of the table
  // instead of all of it. The codes found are the same either way.
  static constexpr uint32_t kFewestSlots = 256;

  PackDictionary(CQorvLZW& packer, uint32_t inputSize)
      : m_packer(&packer),
        m_slots(packer.m_packTable.get()),
        m_mask(SlotsFor(packer.m_packBits, inputSize) - 1u) {
    Reset();
  }

  static uint32_t SlotsFor(int bits, uint32_t inputSize) {
    const uint32_t all = uint32_t{1} << (bits + 1);
    const uint64_t wanted = std::max<uint64_t>(kFewestSlots, uint64_t{inputSize} * 2);
    return wanted >= all ? all : static_cast<uint32_t>(std::bit_ceil(wanted));
  }

  int32_t Find(int32_t prefix, uint32_t& word, uint8_t c, uint32_t& slot) const {
    const uint64_t want = m_stamp | (static_cast<uint32_t>(prefix) << 8) | c;
    uint32_t h = (word ^ kLzwByteMix.mix[c]) & m_mask;
    for (;;) {
      const uint64_t entry = m_slots[h];
      if ((entry >> kKeyShift) == want) {
        word = static_cast<uint32_t>(entry);
        return static_cast<int32_t>(entry & ((1u << kKeyShift) - 1u));
      }
      if ((entry >> kGenerationShift) != m_generation) {
        slot = h;
        return -1;
      }
      h = (h + 1) & m_mask;
    }
  }

  void Add(uint32_t slot, int32_t prefix, uint8_t c, int32_t code) {
    const uint64_t key = m_stamp | (static_cast<uint32_t>(prefix) << 8) | c;
    m_slots[slot] = (key << kKeyShift) | static_cast<uint32_t>(code);
  }

  void Reset() {
    m_generation = m_packer->m_packGeneration + 1;
    if (m_generation == kGenerationLimit) {
      // The generations wrapped: sweep once so no old entry looks current.
      std::memset(m_slots, 0, sizeof(uint64_t) << (m_packer->m_packBits + 1));
      m_generation = 1;
    }
    m_packer->m_packGeneration = m_generation;
    m_stamp = m_generation << (kGenerationShift - kKeyShift);
  }

private:
  CQorvLZW* m_packer;
  uint64_t* m_slots;
  uint32_t m_mask;
  uint64_t m_generation = 0;
  uint64_t m_stamp = 0;  // the generation where a key's bits end
};

// Width 14: the table of 26491 slots probed from h = (c << 6) ^ prefix in
// steps of T - h, which visits only the multiples of gcd(h, T). T is
// 59 x 449 (the table sizes of the other widths are prime), so a lookup
// whose home is a multiple of 449 sees 59 slots and fails once they are
// all taken, even with most of the table empty; packing then fails. Streams
// of width 14 are written by this probe so that they fail exactly where
// they always have.
class CQorvLZW::ProbeDictionary {
public:
  explicit ProbeDictionary(CQorvLZW& packer) : m_packer(&packer) {}

  int32_t Find(int32_t prefix, uint32_t& /*word*/, uint8_t c, uint32_t& slot) const {
    const int32_t size = m_packer->m_tableSize;
    int32_t h = (static_cast<int32_t>(c) << (m_packer->m_bits - 8)) ^ prefix;
    const int32_t step = h == 0 ? 1 : size - h;
    const uint32_t key = (static_cast<uint32_t>(prefix) << 8) | c;
    const Entry* table = m_packer->m_table.get();
    const uint32_t generation = m_packer->m_generation;
    for (int32_t probes = 0; probes < size; ++probes) {
      if (h < 0 || h >= size) {
        break;
      }
      const Entry& entry = table[h];
      if (entry.stamp != generation) {
        slot = static_cast<uint32_t>(h);
        return -1;
      }
      if (entry.key == key) {
        return entry.value;
      }
      h -= step;
      if (h < 0) {
        h += size;
      }
    }
    ++m_packer->m_errorCount;
    return -2;
  }

  void Add(uint32_t slot, int32_t prefix, uint8_t c, int32_t code) {
    m_packer->m_table[slot] = Entry{m_packer->m_generation, (static_cast<uint32_t>(prefix) << 8) | c, code};
  }

  // The next code and width are the packing loop's own.
  void Reset() { m_packer->NewGeneration(); }

private:
  CQorvLZW* m_packer;
};

bool CQorvLZW::InitPackTable(int bits) {
  if (m_packTable && bits == m_packBits) {
    return true;
  }
  const size_t slots = size_t{1} << (bits + 1);
  m_packTable.reset(new (std::nothrow) uint64_t[slots]);
  if (!m_packTable) {
    m_packBits = 0;
    return false;
  }
  std::memset(m_packTable.get(), 0, sizeof(uint64_t) * slots);
  m_packBits = bits;
  m_packGeneration = 0;
  return true;
}

// The code stream of the whole input, from the first code to the end code
// and the last whole byte. The dictionary, the writer and the packer's
// counts live in local variables while it runs (the output's bytes could
// alias anything the compiler cannot see is local, which would make it
// load them again after every byte written) and go back to the packer at
// the end.
template <typename Dictionary>
int CQorvLZW::PackCodes(Dictionary dictionary, CQorvStream* input, CQorvStream* output,
                        const int32_t* cancel) {
  const int32_t maxCode = (1 << m_writeBits) - 1;
  int32_t nextCode = kFirstCode;
  int width = kStartWidth;
  int resets = 0;
  int result = kQorvLzwOk;
  PackWriter writer(output);

  // A literal is a 0 flag and 8 bits; the end code and dictionary codes a
  // 1 flag and (code - 256) in the current extra width.
  auto emit = [&](int32_t code) {
    if (code < kEndCode) {
      writer.Put(static_cast<uint32_t>(code), 9);
    } else {
      writer.Put((1u << width) | static_cast<uint32_t>(code - kEndCode), width + 1);
    }
  };
  // Emptying a full dictionary.
  auto reset = [&]() {
    ++resets;
    dictionary.Reset();
    nextCode = kFirstCode;
    width = kStartWidth;
  };
  // Before code n is assigned: one more bit when 2^w <= n - 255.
  auto assign = [&]() {
    if ((1 << width) <= nextCode - 255) {
      ++width;
    }
    ++nextCode;
  };

  const uint8_t* bytes = input->data;
  const uint32_t size = input->size;
  uint32_t next = 0;
  uint32_t stretchEnd = 0;  // the room made covers the input up to here
  int32_t prefix = next < size ? bytes[next++] : kEndCode;
  uint32_t word = static_cast<uint32_t>(prefix);
  for (;;) {
    if (next >= stretchEnd) {
      // The cancel flag is looked at once a stretch (every 1024 bytes).
      if (cancel != nullptr && __atomic_load_n(cancel, __ATOMIC_ACQUIRE) != 0) {
        input->position = next;
        result = kQorvLzwFailed;
        break;
      }
      if (next >= size) {
        break;
      }
      stretchEnd = next + std::min(size - next, kPackStretch);
      if (!writer.Reserve(kPackStretchRoom)) {
        result = kQorvLzwBadData;
        break;
      }
    }
    const uint8_t c = bytes[next++];
    uint32_t slot = 0;
    const int32_t code = dictionary.Find(prefix, word, c, slot);
    if (code >= 0) {
      prefix = code;
      continue;
    }
    if (code == -2) {
      result = kQorvLzwBadData;
      break;
    }
    // The dictionary is never full here: it is emptied as soon as it fills.
    dictionary.Add(slot, prefix, c, nextCode);
    assign();
    emit(prefix);
    prefix = c;
    if (nextCode > maxCode) {
      reset();
      emit(prefix);
      prefix = next < size ? bytes[next++] : kEndCode;
    }
    word = static_cast<uint32_t>(prefix);
  }
  if (result == kQorvLzwOk) {
    input->position = size;
    // End sequence: the end code is written with the width of a code two
    // steps on, and the second step may itself empty the dictionary.
    if (writer.Reserve(16)) {
      auto advance = [&]() {
        if (nextCode > maxCode) {
          reset();
        } else {
          assign();
        }
      };
      advance();
      if (prefix != kEndCode) {
        emit(prefix);
      }
      advance();
      emit(kEndCode);
      writer.Flush();
    } else {
      result = kQorvLzwBadData;
    }
  }
  writer.Commit();
  m_nextCode = nextCode;
  m_width = width;
  m_resetCount += resets;
  return result;
}

int CQorvLZW::Compress(CQorvStream* input, CQorvStream* output, int32_t mode, const int32_t* cancel) {
  if (input == nullptr || output == nullptr) {
    return kQorvLzwBadData;
  }
  QorvStreamSetSize(*output, 0);
  StartOperation();
  const int bits = m_writeBits;
  // Width 14 keeps its probe (see ProbeDictionary) and the tables it shares
  // with Expand; the other widths have a table of their own.
  const bool probe = bits == 14;
  if (probe ? !InitTables(bits) : bits < 9 || bits > 15 || !InitPackTable(bits)) {
    return kQorvLzwBadData;
  }
  // The whole input is packed from byte 0, whatever its position.
  input->position = 0;
  output->position = 0;

  QorvLzwHeader header;
  header.maxBits = bits;
  header.unpackedLength = input->size;
  header.mode = static_cast<uint16_t>(mode & 0xFFFF);
  uint8_t headerBytes[kQorvLzwHeaderSize];
  QorvLzwWriteHeader(header, headerBytes);
  if (output->Write(headerBytes, kQorvLzwHeaderSize) != kQorvLzwHeaderSize) {
    return kQorvLzwFailed;
  }

  int result;
  if (probe) {
    result = PackCodes(ProbeDictionary(*this), input, output, cancel);
  } else {
    result = PackCodes(PackDictionary(*this, input->size), input, output, cancel);
  }
  if (result != kQorvLzwOk) {
    return result;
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
  const uint32_t firstRoom = static_cast<uint32_t>(std::min<uint64_t>(unpackedLength, uint64_t{codeBytes} * 8));
  if (firstRoom > output->capacity && !output->Grow(firstRoom - output->capacity)) {
    return kQorvLzwNoMemory;
  }
  // The loop keeps the output's bytes, length and room in local variables
  // (the bytes it writes could alias anything it cannot see is local, which
  // would make it load them again after every code) and hands them back to
  // the stream on every way out.
  uint8_t* out = output->data;
  uint32_t size = output->size;
  uint32_t capacity = output->capacity;
  uint32_t limit = std::min(capacity, unpackedLength);  // size never passes it
  auto finish = [&](int result) {
    output->size = size;
    output->position = size;
    return result;
  };
  // Room for count more bytes past limit: a failure past the header's
  // length, else the stream grows.
  auto grow = [&](uint32_t count) -> int {
    const uint64_t end = uint64_t{size} + count;
    if (end > unpackedLength) {
      return kQorvLzwFailed;
    }
    if (end > capacity) {
      output->size = size;
      if (!output->Grow(static_cast<uint32_t>(end - capacity))) {
        return kQorvLzwBadData;
      }
      out = output->data;
      capacity = output->capacity;
      limit = std::min(capacity, unpackedLength);
    }
    return kQorvLzwOk;
  };
  // Copies count bytes from earlier in the output to its end (the two
  // stretches never overlap). Whole 16-byte pieces where the room allows:
  // the bytes written past the end are written over by what follows.
  auto copyBack = [&](uint32_t from, uint32_t count) {
    uint8_t* to = out + size;
    const uint8_t* source = out + from;
    if (size - from >= 16 && uint64_t{size} + count + 15 <= capacity) {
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
    if (size >= limit) {
      const int result = grow(1);
      if (result != kQorvLzwOk) {
        return result;
      }
    }
    previousAt = size;
    previousLength = 1;
    out[size++] = static_cast<uint8_t>(code);
    return kQorvLzwOk;
  };

  const int32_t maxCode = m_maxCode;
  int32_t nextCode = kFirstCode;
  int width = kStartWidth;
  // No code, or the end code at once: empty data, which is only right when
  // the header says so.
  int32_t code = reader.Read(width);
  if (code == -1 || code == kEndCode) {
    return unpackedLength == 0 ? kQorvLzwOk : kQorvLzwFailed;
  }
  int result = startEpoch(code);
  if (result != kQorvLzwOk) {
    return finish(result);
  }
  Entry* table = m_table.get();
  CancelCheck cancelled(cancel);
  for (;;) {
    if (cancelled()) {
      return finish(kQorvLzwFailed);
    }
    if (nextCode > maxCode) {
      ++m_resetCount;
      nextCode = kFirstCode;
      width = kStartWidth;
      code = reader.Read(width);
      if (code == -1 || code == kEndCode) {
        break;
      }
      if ((result = startEpoch(code)) != kQorvLzwOk) {
        return finish(result);
      }
    }
    const int32_t d = reader.Read(width);
    if (d == -1 || d == kEndCode) {
      break;
    }
    const uint32_t at = size;
    uint32_t length;
    if (d < kEndCode) {
      if (size >= limit && (result = grow(1)) != kQorvLzwOk) {
        return finish(result);
      }
      out[at] = static_cast<uint8_t>(d);
      length = 1;
    } else if (d < nextCode) {
      length = static_cast<uint32_t>(table[d].value);
      if (length > limit - size && (result = grow(length)) != kQorvLzwOk) {
        return finish(result);
      }
      copyBack(table[d].key, length);
    } else if (d == nextCode) {
      // The code being defined: the previous string and its own first byte.
      length = previousLength + 1;
      if (length > limit - size && (result = grow(length)) != kQorvLzwOk) {
        return finish(result);
      }
      copyBack(previousAt, previousLength);
      out[at + previousLength] = out[previousAt];
    } else {
      ++m_errorCount;  // a code not yet assigned
      return finish(kQorvLzwBadData);
    }
    size = at + length;
    if (nextCode <= maxCode) {
      table[nextCode] = Entry{m_generation, previousAt, static_cast<int32_t>(previousLength + 1)};
      ++nextCode;
      // One more bit when 2^w <= n - 254 for the new next code n: the
      // expander adds each entry one code later than the packer, so both
      // rules give the same width for every code.
      if ((1 << width) <= nextCode - 254) {
        ++width;
      }
    }
    previousAt = at;
    previousLength = length;
  }
  m_nextCode = nextCode;
  m_width = width;
  return finish(size == unpackedLength ? kQorvLzwOk : kQorvLzwFailed);
}
