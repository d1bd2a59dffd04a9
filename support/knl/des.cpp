#include "support/knl/des.h"

#include <atomic>
#include <bit>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QORV_DES_VECTOR 1
#endif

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
  // Aligned for the sixteen-block path, which reads each box's table as
  // four vectors.
  alignas(64) uint32_t sp[8][64];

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

#ifdef QORV_DES_VECTOR
namespace {

// Sixteen blocks at once in 512-bit registers (AVX-512 F and BW), one
// 32-bit lane a block's half: the same rounds, permutations and tables as
// the scalar code, each of a round's eight look-ups two permutes over a
// box's 32-entry halves (they read the index's low five bits), the second
// kept where bit 5 is set.
#define QORV_DES_AVX512 __attribute__((target("avx512f,avx512bw")))

QORV_DES_AVX512 inline __m512i Splat(uint32_t v) { return _mm512_set1_epi32(static_cast<int>(v)); }

// The shifts, rotations and byte shuffles in their zero-masked forms with
// every lane kept: the same instructions, but g++ 12 takes the unmasked
// forms' undefined pass-through value for a variable used uninitialised.
constexpr __mmask16 kAll = 0xFFFF;

template <int N>
QORV_DES_AVX512 inline __m512i ShiftRight(__m512i v) { return _mm512_maskz_srli_epi32(kAll, v, N); }
template <int N>
QORV_DES_AVX512 inline __m512i ShiftLeft(__m512i v) { return _mm512_maskz_slli_epi32(kAll, v, N); }
template <int N>
QORV_DES_AVX512 inline __m512i RotateLeft16(__m512i v) { return _mm512_maskz_rol_epi32(kAll, v, N); }
template <int N>
QORV_DES_AVX512 inline __m512i RotateRight16(__m512i v) { return _mm512_maskz_ror_epi32(kAll, v, N); }
QORV_DES_AVX512 inline __m512i ShuffleBytes(__m512i v, __m512i order) {
  return _mm512_maskz_shuffle_epi8(~__mmask64{0}, v, order);
}

// SwapBits on sixteen lanes; 0x28 is (a ^ b) & c.
template <int N>
QORV_DES_AVX512 inline void SwapBits16(__m512i& a, __m512i& b, uint32_t mask) {
  const __m512i t = _mm512_ternarylogic_epi32(ShiftRight<N>(a), b, Splat(mask), 0x28);
  b = _mm512_xor_si512(b, t);
  a = _mm512_xor_si512(a, ShiftLeft<N>(t));
}

QORV_DES_AVX512 inline void ExchangeOddBits16(__m512i& l, __m512i& r) {
  const __m512i t = _mm512_ternarylogic_epi32(l, r, Splat(0xAAAAAAAAu), 0x28);
  l = _mm512_xor_si512(l, t);
  r = _mm512_xor_si512(r, t);
}

QORV_DES_AVX512 inline void InitialPermutation16(__m512i& l, __m512i& r) {
  SwapBits16<4>(l, r, 0x0F0F0F0Fu);
  SwapBits16<16>(l, r, 0x0000FFFFu);
  SwapBits16<2>(r, l, 0x33333333u);
  SwapBits16<8>(r, l, 0x00FF00FFu);
  r = RotateLeft16<1>(r);
  ExchangeOddBits16(l, r);
  l = RotateLeft16<1>(l);
}

QORV_DES_AVX512 inline void FinalPermutation16(__m512i& l, __m512i& r) {
  r = RotateRight16<1>(r);
  ExchangeOddBits16(l, r);
  l = RotateRight16<1>(l);
  SwapBits16<8>(l, r, 0x00FF00FFu);
  SwapBits16<2>(l, r, 0x33333333u);
  SwapBits16<16>(r, l, 0x0000FFFFu);
  SwapBits16<4>(r, l, 0x0F0F0F0Fu);
}

// One box's look-up for the six bits at `Shift` of each lane, XORed into
// acc (the boxes' outputs have no bit in common, so XOR is their OR).
template <int Shift>
QORV_DES_AVX512 inline void Box16(const uint32_t (&sp)[64], __m512i six, __m512i& acc) {
  const __m512i index = Shift == 0 ? six : ShiftRight<Shift>(six);
  const __mmask16 upper = _mm512_test_epi32_mask(six, Splat(0x20u << Shift));
  const __m512i low = _mm512_permutex2var_epi32(_mm512_load_si512(sp), index, _mm512_load_si512(sp + 16));
  const __m512i high = _mm512_permutex2var_epi32(_mm512_load_si512(sp + 32), index, _mm512_load_si512(sp + 48));
  acc = _mm512_xor_si512(acc, _mm512_mask_blend_epi32(upper, low, high));
}

// l ^ f(r, key), as Feistel does for one lane.
QORV_DES_AVX512 inline __m512i Round16(const DesTables& t, __m512i l, __m512i r, const uint32_t key[2]) {
  const __m512i odd = _mm512_xor_si512(r, Splat(key[0]));
  const __m512i even = _mm512_xor_si512(RotateRight16<4>(r), Splat(key[1]));
  __m512i a = l;
  __m512i b = _mm512_setzero_si512();
  Box16<0>(t.sp[7], odd, a);
  Box16<0>(t.sp[6], even, b);
  Box16<8>(t.sp[5], odd, a);
  Box16<8>(t.sp[4], even, b);
  Box16<16>(t.sp[3], odd, a);
  Box16<16>(t.sp[2], even, b);
  Box16<24>(t.sp[1], odd, a);
  Box16<24>(t.sp[0], even, b);
  return _mm512_xor_si512(a, b);
}

// ECB over up to 16 blocks a step, the last step's missing blocks masked
// off in the loads and stores.
QORV_DES_AVX512 __attribute__((noinline)) void CryptEcb16(uint8_t* data, size_t blocks,
                                                          const uint32_t (*keys)[2]) {
  const DesTables& t = Tables();
  // Each dword's bytes reversed (the blocks are big-endian), and the
  // blocks' halves gathered into lanes and back.
  const __m512i swap = _mm512_maskz_broadcast_i32x4(kAll, _mm_setr_epi32(0x00010203, 0x04050607, 0x08090A0B, 0x0C0D0E0F));
  const __m512i firsts = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i seconds = _mm512_add_epi32(firsts, Splat(1));
  const __m512i front = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
  const __m512i back = _mm512_add_epi32(front, Splat(8));
  while (blocks > 0) {
    const size_t n = blocks < 16 ? blocks : 16;
    const auto mask = static_cast<__mmask16>((1u << n) - 1);
    __m512i v0 = _mm512_maskz_loadu_epi64(static_cast<__mmask8>(mask), data);
    __m512i v1 = n > 8 ? _mm512_maskz_loadu_epi64(static_cast<__mmask8>(mask >> 8), data + 64)
                       : _mm512_setzero_si512();
    v0 = ShuffleBytes(v0, swap);
    v1 = ShuffleBytes(v1, swap);
    __m512i l = _mm512_permutex2var_epi32(v0, firsts, v1);
    __m512i r = _mm512_permutex2var_epi32(v0, seconds, v1);
    InitialPermutation16(l, r);
#pragma GCC unroll 1
    for (int round = 0; round < 16; round += 2) {
      l = Round16(t, l, r, keys[round]);
      r = Round16(t, r, l, keys[round + 1]);
    }
    FinalPermutation16(l, r);
    // The block is r (its first four bytes) and l.
    v0 = ShuffleBytes(_mm512_permutex2var_epi32(r, front, l), swap);
    v1 = ShuffleBytes(_mm512_permutex2var_epi32(r, back, l), swap);
    _mm512_mask_storeu_epi64(data, static_cast<__mmask8>(mask), v0);
    if (n > 8) {
      _mm512_mask_storeu_epi64(data + 64, static_cast<__mmask8>(mask >> 8), v1);
    }
    data += 8 * n;
    blocks -= n;
  }
}

#undef QORV_DES_AVX512

bool ProcessorHasVectorPath() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
}

}  // namespace
#endif

namespace {

// Whether ECB takes the sixteen-block path: chosen once from the
// processor; the tests turn it off to hold the scalar path to the
// reference too.
std::atomic<bool>& VectorPathOn() {
  static std::atomic<bool> on{CQorvDes::VectorPathAvailable()};
  return on;
}

// A sixteen-block step costs as much whether its lanes are full or not:
// one block alone is faster in the scalar code. A longer message's last
// blocks go in a masked step all the same: with the caches cold (a
// message after the process slept) the scalar code's lines would cost
// more than the step.
constexpr size_t kVectorMinBlocks = 2;

}  // namespace

bool CQorvDes::VectorPathAvailable() {
#ifdef QORV_DES_VECTOR
  static const bool available = ProcessorHasVectorPath();
  return available;
#else
  return false;
#endif
}

void CQorvDes::UseVectorPath(bool use) { VectorPathOn().store(use && VectorPathAvailable(), std::memory_order_relaxed); }

void CQorvDes::CryptEcb(uint8_t* data, size_t blocks, const uint32_t (*keys)[2]) {
#ifdef QORV_DES_VECTOR
  if (blocks >= kVectorMinBlocks && VectorPathOn().load(std::memory_order_relaxed)) {
    CryptEcb16(data, blocks, keys);
    return;
  }
#endif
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
