#include "support/knl/md5.h"

#include <cstring>

namespace {

// Per-round shift amounts and the sine-derived constants T[i] of RFC 1321.
constexpr uint32_t kShift[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

inline uint32_t RotateLeft(uint32_t x, uint32_t n) {
  return (x << n) | (x >> (32 - n));
}

}  // namespace

Md5Context::Md5Context()
    : m_state{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, m_bitCount{0, 0}, m_buffer{}, m_digest{} {}

void Md5Context::Transform(const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) {
    x[i] = static_cast<uint32_t>(block[4 * i]) | (static_cast<uint32_t>(block[4 * i + 1]) << 8) |
           (static_cast<uint32_t>(block[4 * i + 2]) << 16) | (static_cast<uint32_t>(block[4 * i + 3]) << 24);
  }
  uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int k;
    if (i < 16) {
      f = (b & c) | (~b & d);
      k = i;
    } else if (i < 32) {
      f = (b & d) | (c & ~d);
      k = (5 * i + 1) & 15;
    } else if (i < 48) {
      f = b ^ c ^ d;
      k = (3 * i + 5) & 15;
    } else {
      f = c ^ (b | ~d);
      k = (7 * i) & 15;
    }
    uint32_t rotated = b + RotateLeft(a + f + kSine[i] + x[k], kShift[i]);
    a = d;
    d = c;
    c = b;
    b = rotated;
  }
  m_state[0] += a;
  m_state[1] += b;
  m_state[2] += c;
  m_state[3] += d;
}

void Md5Context::Update(const void* data, size_t length) {
  if (m_finalised || data == nullptr || length == 0) {
    return;
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  size_t index = (m_bitCount[0] >> 3) & 63;
  uint64_t bits = (static_cast<uint64_t>(m_bitCount[1]) << 32 | m_bitCount[0]) + (static_cast<uint64_t>(length) << 3);
  m_bitCount[0] = static_cast<uint32_t>(bits);
  m_bitCount[1] = static_cast<uint32_t>(bits >> 32);

  size_t room = 64 - index;
  size_t i = 0;
  if (length >= room) {
    std::memcpy(m_buffer + index, bytes, room);
    Transform(m_buffer);
    for (i = room; i + 63 < length; i += 64) {
      Transform(bytes + i);
    }
    index = 0;
  }
  std::memcpy(m_buffer + index, bytes + i, length - i);
}

void Md5Context::Final() {
  if (m_finalised) {
    return;
  }
  uint8_t lengthBytes[8];
  for (int i = 0; i < 4; ++i) {
    lengthBytes[i] = static_cast<uint8_t>(m_bitCount[0] >> (8 * i));
    lengthBytes[4 + i] = static_cast<uint8_t>(m_bitCount[1] >> (8 * i));
  }
  // Pad with 0x80 and zeros to 56 bytes modulo 64, then the bit length.
  static const uint8_t kPadding[64] = {0x80};
  size_t index = (m_bitCount[0] >> 3) & 63;
  size_t padLength = index < 56 ? 56 - index : 120 - index;
  Update(kPadding, padLength);
  Update(lengthBytes, 8);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      m_digest[4 * i + j] = static_cast<uint8_t>(m_state[i] >> (8 * j));
    }
  }
  m_finalised = true;
}

void Md5Context::GetHexText(char out[33]) {
  static const char kHex[] = "0123456789abcdef";
  Final();
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kHex[m_digest[i] >> 4];
    out[2 * i + 1] = kHex[m_digest[i] & 15];
  }
  out[32] = '\0';
}

void Md5HexDigest(const void* data, size_t length, char out[33]) {
  Md5Context context;
  context.Update(data, length);
  context.GetHexText(out);
}
