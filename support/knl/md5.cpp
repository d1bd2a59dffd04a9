/*
 * Computes the MD5 digest of a byte message fed in one or more pieces. Update tracks the total
 * length in bits, collects bytes in a 64-byte buffer and passes each full block to Transform,
 * which mixes it into the four-word state. Final pads the message, appends the length, stores the
 * state as 16 little-endian digest bytes and sets a flag after which Update and Final do nothing.
 * GetHexText finalises and renders the digest, and Md5HexDigest does the whole sequence for a
 * single buffer.
 */
#include "support/knl/md5.h"

#include <bit>
#include <cstring>

namespace {

// Callers pass n from 4 to 23; an n of 0 would shift by 32, which C++ leaves undefined.
inline uint32_t RotateLeft(uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

// The 32-bit little-endian word at p, whatever its alignment.
inline uint32_t LoadWord(const uint8_t* p) {
  uint32_t word;
  // memcpy reads the four bytes at any address, where dereferencing a cast pointer would need
  // alignment.
  std::memcpy(&word, p, sizeof(word));
  // MD5 words are little-endian, so only a big-endian host swaps; on little-endian hosts the
  // branch is compiled out.
  if constexpr (std::endian::native == std::endian::big) {
    word = __builtin_bswap32(word);
  }
  return word;
}

// The four auxiliary functions of RFC 1321 in forms with fewer operations:
// F and G select bits, so each becomes one XOR-AND-XOR; G's two halves
// never overlap, so they may be added instead of OR-ed.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// Each result bit is the parity of the three input bits.
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
// Used by round 4; ~z makes this differ from a plain OR.
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// One step: a = b + ((a + f(b, c, d) + x + t) <<< s).
#define MD5_STEP(f, a, b, c, d, x, t, s) \
  a += f(b, c, d) + (x) + (t);           \
  a = RotateLeft(a, s) + (b)
// Round 2 adds G's halves one by one, which keeps the chain of dependent
// operations on b short.
#define MD5_STEP_G(a, b, c, d, x, t, s)               \
  a += (x) + (t) + (~(d) & (c));                       \
  a += (d) & (b);                                      \
  a = RotateLeft(a, s) + (b)

}  // namespace

// The state starts from the four fixed initial words of RFC 1321; the count, buffer and digest
// start zeroed.
Md5Context::Md5Context()
    : m_state{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, m_bitCount{0, 0}, m_buffer{}, m_digest{} {}

// The 64 steps written out, with the message words loaded in place and the
// sine-derived constants T[i] of RFC 1321 as immediates.
void Md5Context::Transform(const uint8_t block[64]) {
  // All 16 words are loaded up front because each is read once in every round, in a different
  // order.
  const uint32_t x0 = LoadWord(block), x1 = LoadWord(block + 4), x2 = LoadWord(block + 8),
                 x3 = LoadWord(block + 12), x4 = LoadWord(block + 16), x5 = LoadWord(block + 20),
                 x6 = LoadWord(block + 24), x7 = LoadWord(block + 28), x8 = LoadWord(block + 32),
                 x9 = LoadWord(block + 36), x10 = LoadWord(block + 40), x11 = LoadWord(block + 44),
                 x12 = LoadWord(block + 48), x13 = LoadWord(block + 52), x14 = LoadWord(block + 56),
                 x15 = LoadWord(block + 60);
  // Work on copies so the block's result can be added to the state before it at the end.
  uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];

  // Round 1 reads x0 to x15 in order; each step updates one register and the roles rotate a, d, c,
  // b, with shifts 7, 12, 17, 22 repeating.
  MD5_STEP(F, a, b, c, d, x0, 0xd76aa478, 7);
  MD5_STEP(F, d, a, b, c, x1, 0xe8c7b756, 12);
  MD5_STEP(F, c, d, a, b, x2, 0x242070db, 17);
  MD5_STEP(F, b, c, d, a, x3, 0xc1bdceee, 22);
  MD5_STEP(F, a, b, c, d, x4, 0xf57c0faf, 7);
  MD5_STEP(F, d, a, b, c, x5, 0x4787c62a, 12);
  MD5_STEP(F, c, d, a, b, x6, 0xa8304613, 17);
  MD5_STEP(F, b, c, d, a, x7, 0xfd469501, 22);
  MD5_STEP(F, a, b, c, d, x8, 0x698098d8, 7);
  MD5_STEP(F, d, a, b, c, x9, 0x8b44f7af, 12);
  MD5_STEP(F, c, d, a, b, x10, 0xffff5bb1, 17);
  MD5_STEP(F, b, c, d, a, x11, 0x895cd7be, 22);
  MD5_STEP(F, a, b, c, d, x12, 0x6b901122, 7);
  MD5_STEP(F, d, a, b, c, x13, 0xfd987193, 12);
  MD5_STEP(F, c, d, a, b, x14, 0xa679438e, 17);
  MD5_STEP(F, b, c, d, a, x15, 0x49b40821, 22);

  // Round 2 reads word (1 + 5i) mod 16 for step i, for example i = 3 gives 16 mod 16 = x0.
  MD5_STEP_G(a, b, c, d, x1, 0xf61e2562, 5);
  MD5_STEP_G(d, a, b, c, x6, 0xc040b340, 9);
  MD5_STEP_G(c, d, a, b, x11, 0x265e5a51, 14);
  MD5_STEP_G(b, c, d, a, x0, 0xe9b6c7aa, 20);
  MD5_STEP_G(a, b, c, d, x5, 0xd62f105d, 5);
  MD5_STEP_G(d, a, b, c, x10, 0x02441453, 9);
  MD5_STEP_G(c, d, a, b, x15, 0xd8a1e681, 14);
  MD5_STEP_G(b, c, d, a, x4, 0xe7d3fbc8, 20);
  MD5_STEP_G(a, b, c, d, x9, 0x21e1cde6, 5);
  MD5_STEP_G(d, a, b, c, x14, 0xc33707d6, 9);
  MD5_STEP_G(c, d, a, b, x3, 0xf4d50d87, 14);
  MD5_STEP_G(b, c, d, a, x8, 0x455a14ed, 20);
  MD5_STEP_G(a, b, c, d, x13, 0xa9e3e905, 5);
  MD5_STEP_G(d, a, b, c, x2, 0xfcefa3f8, 9);
  MD5_STEP_G(c, d, a, b, x7, 0x676f02d9, 14);
  MD5_STEP_G(b, c, d, a, x12, 0x8d2a4c8a, 20);

  // Round 3 reads word (5 + 3i) mod 16: i = 0 gives x5, i = 1 gives x8.
  MD5_STEP(H, a, b, c, d, x5, 0xfffa3942, 4);
  MD5_STEP(H, d, a, b, c, x8, 0x8771f681, 11);
  MD5_STEP(H, c, d, a, b, x11, 0x6d9d6122, 16);
  MD5_STEP(H, b, c, d, a, x14, 0xfde5380c, 23);
  MD5_STEP(H, a, b, c, d, x1, 0xa4beea44, 4);
  MD5_STEP(H, d, a, b, c, x4, 0x4bdecfa9, 11);
  MD5_STEP(H, c, d, a, b, x7, 0xf6bb4b60, 16);
  MD5_STEP(H, b, c, d, a, x10, 0xbebfbc70, 23);
  MD5_STEP(H, a, b, c, d, x13, 0x289b7ec6, 4);
  MD5_STEP(H, d, a, b, c, x0, 0xeaa127fa, 11);
  MD5_STEP(H, c, d, a, b, x3, 0xd4ef3085, 16);
  MD5_STEP(H, b, c, d, a, x6, 0x04881d05, 23);
  MD5_STEP(H, a, b, c, d, x9, 0xd9d4d039, 4);
  MD5_STEP(H, d, a, b, c, x12, 0xe6db99e5, 11);
  MD5_STEP(H, c, d, a, b, x15, 0x1fa27cf8, 16);
  MD5_STEP(H, b, c, d, a, x2, 0xc4ac5665, 23);

  // Round 4 reads word 7i mod 16: i = 1 gives x7, i = 2 gives 14 and x14.
  MD5_STEP(I, a, b, c, d, x0, 0xf4292244, 6);
  MD5_STEP(I, d, a, b, c, x7, 0x432aff97, 10);
  MD5_STEP(I, c, d, a, b, x14, 0xab9423a7, 15);
  MD5_STEP(I, b, c, d, a, x5, 0xfc93a039, 21);
  MD5_STEP(I, a, b, c, d, x12, 0x655b59c3, 6);
  MD5_STEP(I, d, a, b, c, x3, 0x8f0ccc92, 10);
  MD5_STEP(I, c, d, a, b, x10, 0xffeff47d, 15);
  MD5_STEP(I, b, c, d, a, x1, 0x85845dd1, 21);
  MD5_STEP(I, a, b, c, d, x8, 0x6fa87e4f, 6);
  MD5_STEP(I, d, a, b, c, x15, 0xfe2ce6e0, 10);
  MD5_STEP(I, c, d, a, b, x6, 0xa3014314, 15);
  MD5_STEP(I, b, c, d, a, x13, 0x4e0811a1, 21);
  MD5_STEP(I, a, b, c, d, x4, 0xf7537e82, 6);
  MD5_STEP(I, d, a, b, c, x11, 0xbd3af235, 10);
  MD5_STEP(I, c, d, a, b, x2, 0x2ad7d2bb, 15);
  MD5_STEP(I, b, c, d, a, x9, 0xeb86d391, 21);

  // Adding the block's result to the incoming state chains each block to all earlier ones.
  m_state[0] += a;
  m_state[1] += b;
  m_state[2] += c;
  m_state[3] += d;
}

#undef MD5_STEP
#undef MD5_STEP_G

void Md5Context::Update(const void* data, size_t length) {
  // A null pointer or zero length adds nothing, so an empty or null input hashes as the empty
  // message.
  if (m_finalised || data == nullptr || length == 0) {
    return;
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  // Bytes already waiting in the buffer: after 70 bytes the count is 560 bits, 560 >> 3 = 70, and
  // 70 & 63 = 6.
  size_t index = (m_bitCount[0] >> 3) & 63;
  // The two halves are joined into 64 bits before adding, so a carry out of the low word reaches
  // the high word.
  uint64_t bits = (static_cast<uint64_t>(m_bitCount[1]) << 32 | m_bitCount[0]) + (static_cast<uint64_t>(length) << 3);
  m_bitCount[0] = static_cast<uint32_t>(bits);
  m_bitCount[1] = static_cast<uint32_t>(bits >> 32);

  size_t room = 64 - index;
  size_t i = 0;
  // Only when the input can fill the buffer: top it up and transform it, transform whole 64-byte
  // blocks straight from the input, then buffer the rest from offset 0.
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
  // The length bytes are taken before padding, because the Update calls below raise the bit count.
  uint8_t lengthBytes[8];
  for (int i = 0; i < 4; ++i) {
    lengthBytes[i] = static_cast<uint8_t>(m_bitCount[0] >> (8 * i));
    lengthBytes[4 + i] = static_cast<uint8_t>(m_bitCount[1] >> (8 * i));
  }
  // Pad with 0x80 and zeros to 56 bytes modulo 64, then the bit length.
  static const uint8_t kPadding[64] = {0x80};
  size_t index = (m_bitCount[0] >> 3) & 63;
  // Padding brings the buffered bytes to 56 mod 64 and always adds at least one byte: index 0 pads
  // 56, index 55 pads 1, index 56 pads 64, and index 63 pads 57.
  size_t padLength = index < 56 ? 56 - index : 120 - index;
  Update(kPadding, padLength);
  Update(lengthBytes, 8);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      // Each state word is written low byte first.
      m_digest[4 * i + j] = static_cast<uint8_t>(m_state[i] >> (8 * j));
    }
  }
  m_finalised = true;
}

// Finalises first, so no further input can be added after the call.
void Md5Context::GetHexText(char out[33]) {
  static const char kHex[] = "0123456789abcdef";
  Final();
  for (int i = 0; i < 16; ++i) {
    // The high nibble comes first: the byte 0xd4 gives "d4".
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
