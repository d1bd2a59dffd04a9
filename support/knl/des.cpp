#include "support/knl/des.h"

#include <bit>
#include <cstring>

namespace {

// The tables of FIPS 46-3. Entries are 1-based bit numbers of the input,
// bit 1 being the most significant.
constexpr uint8_t kPermutation[32] = {
    16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
    2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

constexpr uint8_t kPermutedChoice1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
    10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
    63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
    14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr uint8_t kPermutedChoice2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
    23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
    44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr uint8_t kSBoxes[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,
     0,  15, 7,  4, 14, 2,  13, 1,  10, 6,  12, 11, 9,  5,  3, 8,
     4,  1,  14, 8, 13, 6,  2,  11, 15, 12, 9,  7,  3,  10, 5, 0,
     15, 12, 8,  2, 4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6, 13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10,
     3,  13, 4,  7,  15, 2,  8,  14, 12, 0, 1,  10, 6,  9, 11, 5,
     0,  14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,  9,  3, 2,  15,
     13, 8,  10, 1,  3,  15, 4,  2,  11, 6, 7,  12, 0,  5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,
     13, 7,  0,  9,  3, 4,  6,  10, 2,  8,  5,  14, 12, 11, 15, 1,
     13, 6,  4,  9,  8, 15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7,
     1,  10, 13, 0,  6, 9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8, 5,  11, 12, 4,  15,
     13, 8,  11, 5, 6,  15, 0,  3,  4,  7, 2, 12, 1,  10, 14, 9,
     10, 6,  9,  0, 12, 11, 7,  13, 15, 1, 3, 14, 5,  2,  8,  4,
     3,  15, 0,  6, 10, 1,  13, 8,  9,  4, 5, 11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,
     14, 11, 2,  12, 4,  7,  13, 1,  5,  0,  15, 10, 3,  9, 8,  6,
     4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,  6,  3, 0,  14,
     11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4, 5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11,
     10, 15, 4,  2,  7, 12, 9,  5,  6,  1,  13, 14, 0,  11, 3,  8,
     9,  14, 15, 5,  2, 8,  12, 3,  7,  0,  4,  10, 1,  13, 11, 6,
     4,  3,  2,  12, 9, 5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9, 7,  5,  10, 6, 1,
     13, 0,  11, 7,  4,  9, 1,  10, 14, 3,  5, 12, 2,  15, 8, 6,
     1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6, 8,  0,  5,  9, 2,
     6,  11, 13, 8,  1,  4, 10, 7,  9,  5,  0, 15, 14, 2,  3, 12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,
     1,  15, 13, 8, 10, 3,  7,  4,  12, 5,  6,  11, 0,  14, 9,  2,
     7,  11, 4,  1, 9,  12, 14, 2,  0,  6,  10, 13, 15, 3,  5,  8,
     2,  1,  14, 7, 4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11}};

// Applies a permutation table: output bit k (1-based, from the most
// significant of outBits) is input bit table[k-1] (of inBits).
uint64_t Permute(uint64_t in, int inBits, const uint8_t* table, int outBits) {
  uint64_t out = 0;
  for (int k = 0; k < outBits; ++k) {
    out = (out << 1) | ((in >> (inBits - table[k])) & 1u);
  }
  return out;
}

// The rounds work on both halves rotated left by one bit. Then the six
// bits the expansion E gives S-box i (0-based: bits 4i .. 4i+5 of R,
// counted cyclically from bit 0 = bit 32) sit at rotations 28 - 4i of the
// rotated half: boxes 7, 5, 3, 1 are the low six bits of its four bytes,
// boxes 6, 4, 2, 0 those of the half rotated right by four more. A round
// key is stored the same way (two words of four 6-bit fields), so a round
// is two XORs, two masks and eight look-ups.
inline uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> ((32 - n) & 31)); }
inline uint32_t RotateRight(uint32_t x, int n) { return (x >> n) | (x << ((32 - n) & 31)); }

// The S-boxes merged with P and rotated, derived once from the standard's
// tables, so that a round costs eight look-ups in 2 KB instead of bit loops.
struct DesTables {
  uint32_t sp[8][64];

  DesTables() {
    for (int box = 0; box < 8; ++box) {
      for (int six = 0; six < 64; ++six) {
        // Row from the outer bits, column from the inner four.
        int row = ((six >> 4) & 2) | (six & 1);
        int column = (six >> 1) & 15;
        uint32_t s = kSBoxes[box][row * 16 + column];
        uint64_t placed = static_cast<uint64_t>(s) << (28 - 4 * box);
        sp[box][six] = RotateLeft(static_cast<uint32_t>(Permute(placed, 32, kPermutation, 32)), 1);
      }
    }
  }
};

const DesTables& Tables() {
  static const DesTables tables;
  return tables;
}

// Exchanges the bits of a selected by the mask once moved down by n with
// the bits of b the mask selects.
inline void SwapBits(uint32_t& a, uint32_t& b, int n, uint32_t mask) {
  const uint32_t t = ((a >> n) ^ b) & mask;
  b ^= t;
  a ^= t << n;
}

// The initial permutation of the block's halves (l its first four bytes),
// each half then rotated left by one for the rounds: a fixed series of bit
// exchanges and no table (one by byte would be 16 KB the cache must hold
// for every small message). The tests hold the cipher to a bit-by-bit one
// made from the standard's tables.
inline void InitialPermutation(uint32_t& l, uint32_t& r) {
  SwapBits(l, r, 4, 0x0F0F0F0Fu);
  SwapBits(l, r, 16, 0x0000FFFFu);
  SwapBits(r, l, 2, 0x33333333u);
  SwapBits(r, l, 8, 0x00FF00FFu);
  r = RotateLeft(r, 1);
  const uint32_t t = (l ^ r) & 0xAAAAAAAAu;
  l ^= t;
  r ^= t;
  l = RotateLeft(l, 1);
}

// The final permutation of the pre-output R16 L16 from the rounds' rotated
// halves: the block is then r (its first four bytes) and l.
inline void FinalPermutation(uint32_t& l, uint32_t& r) {
  r = RotateRight(r, 1);
  const uint32_t t = (l ^ r) & 0xAAAAAAAAu;
  l ^= t;
  r ^= t;
  l = RotateRight(l, 1);
  SwapBits(l, r, 8, 0x00FF00FFu);
  SwapBits(l, r, 2, 0x33333333u);
  SwapBits(r, l, 16, 0x0000FFFFu);
  SwapBits(r, l, 4, 0x0F0F0F0Fu);
}

// The cipher function f(R, K) on the rotated half, rotated likewise:
// expansion, key mixing, S-boxes and P.
inline uint32_t Feistel(const uint32_t (&sp)[8][64], uint32_t r, const uint32_t key[2]) {
  uint32_t odd = (r ^ key[0]) & 0x3F3F3F3Fu;
  uint32_t even = (RotateRight(r, 4) ^ key[1]) & 0x3F3F3F3Fu;
  return sp[7][odd & 0xFF] | sp[5][(odd >> 8) & 0xFF] | sp[3][(odd >> 16) & 0xFF] |
         sp[1][odd >> 24] | sp[6][even & 0xFF] | sp[4][(even >> 8) & 0xFF] |
         sp[2][(even >> 16) & 0xFF] | sp[0][even >> 24];
}

inline uint64_t Load(const uint8_t* bytes) {
  uint64_t v;
  std::memcpy(&v, bytes, sizeof(v));
  if constexpr (std::endian::native == std::endian::little) {
    v = __builtin_bswap64(v);
  }
  return v;
}

inline void Store(uint64_t v, uint8_t* bytes) {
  if constexpr (std::endian::native == std::endian::little) {
    v = __builtin_bswap64(v);
  }
  std::memcpy(bytes, &v, sizeof(v));
}

}  // namespace

CQorvDes::CQorvDes(const uint8_t key[8]) {
  Tables();
  uint64_t cd = Permute(Load(key), 64, kPermutedChoice1, 56);
  uint32_t c = static_cast<uint32_t>(cd >> 28) & 0x0FFFFFFF;
  uint32_t d = static_cast<uint32_t>(cd) & 0x0FFFFFFF;
  for (int round = 0; round < 16; ++round) {
    for (int s = 0; s < kShifts[round]; ++s) {
      c = ((c << 1) | (c >> 27)) & 0x0FFFFFFF;
      d = ((d << 1) | (d >> 27)) & 0x0FFFFFFF;
    }
    uint64_t joined = (static_cast<uint64_t>(c) << 28) | d;
    uint64_t subkey = Permute(joined, 56, kPermutedChoice2, 48);
    // Box i's six key bits, (subkey >> (42 - 6i)) & 63, go to the byte
    // where the rounds find its six half bits.
    uint32_t odd = 0;
    uint32_t even = 0;
    for (int box = 0; box < 8; ++box) {
      uint32_t six = static_cast<uint32_t>(subkey >> (42 - 6 * box)) & 63u;
      int shift = 8 * ((7 - box) / 2);
      (box % 2 == 1 ? odd : even) |= six << shift;
    }
    m_encryptKeys[round][0] = odd;
    m_encryptKeys[round][1] = even;
    m_decryptKeys[15 - round][0] = odd;
    m_decryptKeys[15 - round][1] = even;
  }
}

uint64_t CQorvDes::Crypt(uint64_t block, const uint32_t (*keys)[2]) {
  const DesTables& tables = Tables();
  uint32_t l = static_cast<uint32_t>(block >> 32);
  uint32_t r = static_cast<uint32_t>(block);
  InitialPermutation(l, r);
  // The rounds stay a loop: unrolled, their code would be several times
  // the size for a gain of a few per cent, and a small message pays for
  // every line of code it has to fetch.
#pragma GCC unroll 1
  for (int round = 0; round < 16; round += 2) {
    l ^= Feistel(tables.sp, r, keys[round]);
    r ^= Feistel(tables.sp, l, keys[round + 1]);
  }
  // The last round's halves are not swapped: the pre-output is R16 L16.
  FinalPermutation(l, r);
  return (static_cast<uint64_t>(r) << 32) | l;
}

void CQorvDes::EncryptBlock(const uint8_t in[8], uint8_t out[8]) const {
  Store(Crypt(Load(in), m_encryptKeys), out);
}

void CQorvDes::DecryptBlock(const uint8_t in[8], uint8_t out[8]) const {
  Store(Crypt(Load(in), m_decryptKeys), out);
}

namespace {

// N blocks at once: each round waits for the look-ups of the one before,
// so interleaving independent blocks keeps the processor busy while any of
// them waits. Four is the most whose halves stay in registers.
template <int N>
void CryptMany(uint8_t* data, const uint32_t (*keys)[2]) {
  const DesTables& tables = Tables();
  uint32_t l[N], r[N];
  for (int i = 0; i < N; ++i) {
    const uint64_t block = Load(data + 8 * i);
    l[i] = static_cast<uint32_t>(block >> 32);
    r[i] = static_cast<uint32_t>(block);
    InitialPermutation(l[i], r[i]);
  }
#pragma GCC unroll 1
  for (int round = 0; round < 16; round += 2) {
    for (int i = 0; i < N; ++i) {
      l[i] ^= Feistel(tables.sp, r[i], keys[round]);
    }
    for (int i = 0; i < N; ++i) {
      r[i] ^= Feistel(tables.sp, l[i], keys[round + 1]);
    }
  }
  for (int i = 0; i < N; ++i) {
    FinalPermutation(l[i], r[i]);
    Store((static_cast<uint64_t>(r[i]) << 32) | l[i], data + 8 * i);
  }
}

}  // namespace

void CQorvDes::CryptEcb(uint8_t* data, size_t blocks, const uint32_t (*keys)[2]) {
  size_t i = 0;
  for (; i + 4 <= blocks; i += 4) {
    CryptMany<4>(data + 8 * i, keys);
  }
  for (; i < blocks; ++i) {
    Store(Crypt(Load(data + 8 * i), keys), data + 8 * i);
  }
}

void CQorvDes::EncryptEcb(uint8_t* data, size_t blocks) const { CryptEcb(data, blocks, m_encryptKeys); }

void CQorvDes::DecryptEcb(uint8_t* data, size_t blocks) const { CryptEcb(data, blocks, m_decryptKeys); }
