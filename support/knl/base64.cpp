#include "support/knl/base64.h"

#include <climits>
#include <cstring>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kGroupsPerLine = 19;  // 76 characters
constexpr size_t kLineBytes = 3 * kGroupsPerLine;

// Two characters for every 12 bits: a group of 3 bytes is two look-ups.
struct PairTable {
  char pairs[4096][2];
};

constexpr PairTable MakePairTable() {
  PairTable table{};
  for (int v = 0; v < 4096; ++v) {
    table.pairs[v][0] = kAlphabet[v >> 6];
    table.pairs[v][1] = kAlphabet[v & 63];
  }
  return table;
}

constexpr PairTable kPairs = MakePairTable();

// For each character its 6-bit value already moved to its place in a
// group of four (shifts 18, 12, 6, 0); a character outside the alphabet
// has kForeign, which lies above the 24 bits of a group, so one test of the
// four values OR-ed tells whether the whole group is clean.
constexpr uint32_t kForeign = 0x80000000u;

struct DecodeTables {
  uint32_t placed[4][256];
  int8_t values[256];
};

constexpr DecodeTables MakeDecodeTables() {
  DecodeTables tables{};
  for (int c = 0; c < 256; ++c) {
    tables.values[c] = -1;
    for (int place = 0; place < 4; ++place) {
      tables.placed[place][c] = kForeign;
    }
  }
  for (int i = 0; i < 64; ++i) {
    auto c = static_cast<uint8_t>(kAlphabet[i]);
    tables.values[c] = static_cast<int8_t>(i);
    for (int place = 0; place < 4; ++place) {
      tables.placed[place][c] = static_cast<uint32_t>(i) << (18 - 6 * place);
    }
  }
  return tables;
}

constexpr DecodeTables kDecode = MakeDecodeTables();

// The 24 bits of 3 bytes, first byte highest.
inline uint32_t LoadGroup(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
}

inline char* PutGroup(uint32_t v, char* out) {
  std::memcpy(out, kPairs.pairs[v >> 12], 2);
  std::memcpy(out + 2, kPairs.pairs[v & 0xFFF], 2);
  return out + 4;
}

// The 4 characters at text as one group of 24 bits, or a value with
// kForeign set when any of them lies outside the alphabet.
inline uint32_t DecodeGroup(const uint8_t* text) {
  return kDecode.placed[0][text[0]] | kDecode.placed[1][text[1]] | kDecode.placed[2][text[2]] |
         kDecode.placed[3][text[3]];
}

inline uint8_t* PutBytes(uint32_t v, uint8_t* out) {
  out[0] = static_cast<uint8_t>(v >> 16);
  out[1] = static_cast<uint8_t>(v >> 8);
  out[2] = static_cast<uint8_t>(v);
  return out + 3;
}

}  // namespace

int32_t Base64EncodeLength(int64_t length) {
  if (length <= 0) {
    return 0;
  }
  int64_t characters = 4 * ((length + 2) / 3);
  int64_t total = characters + 2 * (characters / 76);
  return total > INT32_MAX ? 0 : static_cast<int32_t>(total);
}

int32_t Base64DecodeLength(int64_t length) {
  if (length <= 0) {
    return 0;
  }
  return static_cast<int32_t>((length + 3) / 4 * 3);
}

size_t Base64EncodeBlock(const uint8_t* data, size_t length, char* out) {
  char* const start = out;
  const uint8_t* p = data;
  // Whole lines of 57 bytes, each followed by CR LF (also the last one).
  for (size_t lines = length / kLineBytes; lines > 0; --lines) {
    for (size_t g = 0; g < kGroupsPerLine; ++g, p += 3) {
      out = PutGroup(LoadGroup(p), out);
    }
    out[0] = '\r';
    out[1] = '\n';
    out += 2;
  }
  const uint8_t* const end = data + length;
  for (; end - p >= 3; p += 3) {
    out = PutGroup(LoadGroup(p), out);
  }
  size_t tail = static_cast<size_t>(end - p);
  if (tail > 0) {
    uint32_t v = static_cast<uint32_t>(p[0]) << 16;
    if (tail == 2) {
      v |= static_cast<uint32_t>(p[1]) << 8;
    }
    out[0] = kAlphabet[(v >> 18) & 63];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = tail == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[3] = '=';
    out += 4;
  }
  return static_cast<size_t>(out - start);
}

size_t CQorvBase64Decoder::Feed(const char* text, size_t length, uint8_t* out) {
  const auto* p = reinterpret_cast<const uint8_t*>(text);
  const uint8_t* const end = p + length;
  uint8_t* const start = out;
  for (;;) {
    // Between groups, clean runs of 4 characters go 4 at a time; a group
    // holding anything outside the alphabet (a line end, a blank, padding)
    // is taken character by character below.
    if (m_count == 0) {
      while (end - p >= 8) {
        uint32_t first = DecodeGroup(p);
        uint32_t second = DecodeGroup(p + 4);
        if (((first | second) & kForeign) != 0) {
          break;
        }
        out = PutBytes(second, PutBytes(first, out));
        p += 8;
      }
      if (end - p >= 4) {
        uint32_t group = DecodeGroup(p);
        if ((group & kForeign) == 0) {
          out = PutBytes(group, out);
          p += 4;
          continue;
        }
      }
    }
    if (p == end) {
      break;
    }
    int8_t v = kDecode.values[*p++];
    if (v < 0) {
      continue;
    }
    m_bits = (m_bits << 6) | static_cast<uint32_t>(v);
    if (++m_count == 4) {
      out = PutBytes(m_bits, out);
      m_bits = 0;
      m_count = 0;
    }
  }
  return static_cast<size_t>(out - start);
}

size_t CQorvBase64Decoder::Finish(uint8_t* out) {
  size_t written = 0;
  if (m_count == 3) {
    out[written++] = static_cast<uint8_t>(m_bits >> 10);
    out[written++] = static_cast<uint8_t>(m_bits >> 2);
  } else if (m_count == 2) {
    out[written++] = static_cast<uint8_t>(m_bits >> 4);
  }
  m_bits = 0;
  m_count = 0;
  return written;
}

size_t Base64DecodeBlock(const char* text, size_t length, uint8_t* out) {
  CQorvBase64Decoder decoder;
  size_t written = decoder.Feed(text, length, out);
  return written + decoder.Finish(out + written);
}
