#include "foundation/codepage.h"

#include <errno.h>
#include <iconv.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#include <tmmintrin.h>
#endif

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace QorvCodePage {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Writes the code point's UTF-16 units at `to`; the place after them.
char16_t* PutUtf16CodePoint(uint32_t cp, char16_t* to) {
  if (cp < 0x10000) {
    *to++ = static_cast<char16_t>(cp);
  } else {
    cp -= 0x10000;
    *to++ = static_cast<char16_t>(0xD800 + (cp >> 10));
    *to++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  }
  return to;
}

// Name of a code page for iconv, or empty when none is known.
std::string IconvName(uint32_t codePage) {
  switch (codePage) {
    case 936: return "CP936";
    case 950: return "CP950";
    case 20127: return "ASCII";
    case 28591: return "ISO-8859-1";
    case 1200: return "UTF-16LE";
    default: return "CP" + std::to_string(codePage);
  }
}

// Bytes that Windows' 1252 page maps to the same-valued control character
// but that iconv's table leaves undefined.
bool Is1252Gap(unsigned char b) {
  return b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D;
}

// Opened converters, kept per direction and code page: opening one loads
// the code page's tables, which costs more than most conversions. A
// converter is used by one thread at a time; a thread takes one from the
// pool (or opens a new one) and gives it back reset.
class ConverterPool {
public:
  iconv_t Take(const std::string& to, const std::string& from) {
    std::string key = to + '\n' + from;
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      auto found = m_free.find(key);
      if (found != m_free.end() && !found->second.empty()) {
        iconv_t cd = found->second.back();
        found->second.pop_back();
        return cd;
      }
    }
    iconv_t cd = iconv_open(to.c_str(), from.c_str());
    if (cd != kInvalid) {
      m_opened.fetch_add(1);
    }
    return cd;
  }

  void GiveBack(const std::string& to, const std::string& from, iconv_t cd) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
    std::string key = to + '\n' + from;
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      std::vector<iconv_t>& list = m_free[key];
      if (list.size() < kKeptPerKey) {
        list.push_back(cd);
        return;
      }
    }
    iconv_close(cd);
  }

  size_t Opened() const { return m_opened.load(); }

  static inline const iconv_t kInvalid = reinterpret_cast<iconv_t>(-1);

private:
  // Enough for the threads that convert at the same time in practice; more
  // are opened and closed as needed.
  static constexpr size_t kKeptPerKey = 16;
  std::mutex m_mutex;
  std::unordered_map<std::string, std::vector<iconv_t>> m_free;
  std::atomic<size_t> m_opened{0};
};

// Never destroyed: conversions may still run while static objects go.
ConverterPool& Pool() {
  static ConverterPool* pool = new ConverterPool;
  return *pool;
}

class Iconv {
public:
  Iconv(const std::string& to, const std::string& from)
      : m_to(to), m_from(from), m_cd(Pool().Take(to, from)) {}
  ~Iconv() {
    if (Valid()) {
      Pool().GiveBack(m_to, m_from, m_cd);
    }
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool Valid() const { return m_cd != ConverterPool::kInvalid; }
  iconv_t Get() const { return m_cd; }

private:
  std::string m_to;
  std::string m_from;
  iconv_t m_cd;
};

}  // namespace

// The wide steps below use SSE2, which every x86-64 processor has; other
// processors take ASCII eight bytes (four units) at a time in plain code.
#if defined(__SSE2__)
#define QORV_CODEPAGE_SSE2 1
#endif

namespace {

// Decodes the sequence that starts with the byte at p[i] (0x80 or more):
// writes its unit(s) or U+FFFD at `to` and returns the place after them; i
// moves past what was taken. A broken sequence gives one U+FFFD for its
// longest valid beginning (at least the lead byte) and decoding goes on at
// the first byte that does not fit.
inline char16_t* DecodeSequence(const unsigned char* p, size_t count, size_t& i, char16_t* to) {
  const unsigned char b = p[i];
  size_t need;
  uint32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;  // no encoded surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    *to++ = kReplacement;
    ++i;
    return to;
  }
  size_t j = 1;
  for (; j <= need; ++j) {
    if (i + j >= count) {
      break;
    }
    const unsigned char c = p[i + j];
    const unsigned char min = (j == 1) ? lo : 0x80;
    const unsigned char max = (j == 1) ? hi : 0xBF;
    if (c < min || c > max) {
      break;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  if (j <= need) {
    *to++ = kReplacement;
    i += j;
    return to;
  }
  i += need + 1;
  return PutUtf16CodePoint(cp, to);
}

#if defined(QORV_CODEPAGE_SSE2)
// Runs of three-byte characters (Chinese text) go sixteen bytes or eight
// units at a time where the processor has SSSE3's byte shuffle; checked
// once, before any conversion runs.
const bool kHasByteShuffle = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3") != 0;
}();

inline __m128i Bytes(int b0, int b1, int b2, int b3, int b4, int b5, int b6, int b7, int b8, int b9,
                     int b10, int b11, int b12, int b13, int b14, int b15) {
  return _mm_setr_epi8(static_cast<char>(b0), static_cast<char>(b1), static_cast<char>(b2),
                       static_cast<char>(b3), static_cast<char>(b4), static_cast<char>(b5),
                       static_cast<char>(b6), static_cast<char>(b7), static_cast<char>(b8),
                       static_cast<char>(b9), static_cast<char>(b10), static_cast<char>(b11),
                       static_cast<char>(b12), static_cast<char>(b13), static_cast<char>(b14),
                       static_cast<char>(b15));
}

// Decodes blocks of five whole three-byte sequences of the plain kind (lead
// E1 to EF but ED) from p[i] while sixteen bytes are left to read; i and to
// move past what was decoded (nothing when the first block is no such run).
// Eight units are written a block, the last three written over after.
__attribute__((target("ssse3"))) void DecodeThreeByteBlocks(const unsigned char* p, size_t count,
                                                            size_t& i, char16_t*& to) {
  const __m128i kinds = Bytes(0xF0, 0xC0, 0xC0, 0xF0, 0xC0, 0xC0, 0xF0, 0xC0, 0xC0, 0xF0, 0xC0, 0xC0, 0xF0,
                              0xC0, 0xC0, 0);
  const __m128i wanted = Bytes(0xE0, 0x80, 0x80, 0xE0, 0x80, 0x80, 0xE0, 0x80, 0x80, 0xE0, 0x80, 0x80, 0xE0,
                               0x80, 0x80, 0);
  const __m128i leads = Bytes(0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0);
  // Each sequence's last two bytes into one 16-bit lane (third low), its
  // lead into another.
  const __m128i tails = Bytes(2, 1, 5, 4, 8, 7, 11, 10, 14, 13, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80);
  const __m128i heads = Bytes(0, 0x80, 3, 0x80, 6, 0x80, 9, 0x80, 12, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80);
  const __m128i e0 = _mm_set1_epi8(static_cast<char>(0xE0));
  const __m128i ed = _mm_set1_epi8(static_cast<char>(0xED));
  while (i + 16 <= count) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i narrow = _mm_and_si128(_mm_or_si128(_mm_cmpeq_epi8(block, e0), _mm_cmpeq_epi8(block, ed)), leads);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(block, kinds), wanted)) != 0xFFFF ||
        _mm_movemask_epi8(narrow) != 0) {
      return;
    }
    const __m128i low = _mm_shuffle_epi8(block, tails);
    const __m128i high = _mm_shuffle_epi8(block, heads);
    const __m128i units =
        _mm_or_si128(_mm_or_si128(_mm_and_si128(low, _mm_set1_epi16(0x3F)),
                                  _mm_srli_epi16(_mm_and_si128(low, _mm_set1_epi16(0x3F00)), 2)),
                     _mm_slli_epi16(high, 12));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), units);
    to += 5;
    i += 15;
  }
}

// Encodes blocks of eight units that each take three bytes (0x800 up, no
// surrogate) from text[i] while eight units are left; i and to move past
// what was encoded. Exactly 24 bytes are written a block.
__attribute__((target("ssse3"))) void EncodeThreeByteBlocks(const char16_t* text, size_t count,
                                                            size_t& i, char*& to) {
  const __m128i top = _mm_set1_epi16(static_cast<short>(0xF800));
  const __m128i surrogate = _mm_set1_epi16(static_cast<short>(0xD800));
  const __m128i zero = _mm_setzero_si128();
  const __m128i six = _mm_set1_epi16(0x3F);
  // The leads and middle bytes of the eight units (C: leads in bytes 0-7,
  // middles in 8-15) and the last bytes (D: 0-7), shuffled into place.
  const __m128i firstFromC = Bytes(0, 8, 0x80, 1, 9, 0x80, 2, 10, 0x80, 3, 11, 0x80, 4, 12, 0x80, 5);
  const __m128i firstFromD = Bytes(0x80, 0x80, 0, 0x80, 0x80, 1, 0x80, 0x80, 2, 0x80, 0x80, 3, 0x80, 0x80, 4,
                                   0x80);
  const __m128i restFromC = Bytes(13, 0x80, 6, 14, 0x80, 7, 15, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                                  0x80, 0x80);
  const __m128i restFromD = Bytes(0x80, 5, 0x80, 0x80, 6, 0x80, 0x80, 7, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                                  0x80, 0x80);
  while (i + 8 <= count) {
    const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    const __m128i high = _mm_and_si128(units, top);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi16(high, zero), _mm_cmpeq_epi16(high, surrogate))) != 0) {
      return;
    }
    const __m128i leadBytes = _mm_or_si128(_mm_srli_epi16(units, 12), _mm_set1_epi16(0xE0));
    const __m128i middleBytes = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(units, 6), six), _mm_set1_epi16(0x80));
    const __m128i lastBytes = _mm_or_si128(_mm_and_si128(units, six), _mm_set1_epi16(0x80));
    const __m128i c = _mm_packus_epi16(leadBytes, middleBytes);
    const __m128i d = _mm_packus_epi16(lastBytes, lastBytes);
    const __m128i first = _mm_or_si128(_mm_shuffle_epi8(c, firstFromC), _mm_shuffle_epi8(d, firstFromD));
    const __m128i rest = _mm_or_si128(_mm_shuffle_epi8(c, restFromC), _mm_shuffle_epi8(d, restFromD));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), first);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to + 16), rest);
    to += 24;
    i += 8;
  }
}
#endif

}  // namespace

void DecodeUtf8(const char* bytes, size_t count, std::u16string& out) {
  // Each unit written takes at least one byte (four bytes give at most two
  // units): room for `count` units is made once and written through a
  // pointer, then cut to what was written. So `to` never runs ahead of the
  // byte read, and a wide step may write its whole width wherever that
  // many bytes are left to read.
  out.resize(count);
  char16_t* const start = out.data();
  char16_t* to = start;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes);
  size_t i = 0;
  while (i < count) {
    // A run of ASCII, the common case of the protocol's texts.
#if defined(QORV_CODEPAGE_SSE2)
    const __m128i zero = _mm_setzero_si128();
    while (i + 16 <= count) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_unpacklo_epi8(block, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 8), _mm_unpackhi_epi8(block, zero));
      const int high = _mm_movemask_epi8(block);
      if (high != 0) {
        // The units before the first byte from 0x80 up are right; the rest
        // is written over.
        const auto ascii = static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(high)));
        i += ascii;
        to += ascii;
        break;
      }
      i += 16;
      to += 16;
    }
#else
    while (i + 8 <= count) {
      uint64_t word;
      std::memcpy(&word, p + i, sizeof word);
      if ((word & 0x8080808080808080ull) != 0) {
        break;
      }
      for (int k = 0; k < 8; ++k) {
        to[k] = p[i + k];
      }
      to += 8;
      i += 8;
    }
#endif
    while (i < count && p[i] < 0x80) {
      *to++ = p[i++];
    }
    // A run of other characters, up to the next ASCII byte.
    while (i < count && p[i] >= 0x80) {
      const unsigned char b = p[i];
#if defined(QORV_CODEPAGE_SSE2)
      if (kHasByteShuffle && b >= 0xE1 && i + 16 <= count) {
        const size_t before = i;
        DecodeThreeByteBlocks(p, count, i, to);
        if (i != before) {
          continue;
        }
      }
#endif
      // A whole three-byte sequence of the plain kind (no E0 or ED lead,
      // whose second byte has a narrower range), as Chinese text is made
      // of, and a whole two-byte one.
      if (b >= 0xE1 && b <= 0xEF && b != 0xED && i + 2 < count && (p[i + 1] & 0xC0) == 0x80 &&
          (p[i + 2] & 0xC0) == 0x80) {
        *to++ = static_cast<char16_t>(((b & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F));
        i += 3;
      } else if (b >= 0xC2 && b <= 0xDF && i + 1 < count && (p[i + 1] & 0xC0) == 0x80) {
        *to++ = static_cast<char16_t>(((b & 0x1F) << 6) | (p[i + 1] & 0x3F));
        i += 2;
      } else {
        to = DecodeSequence(p, count, i, to);
      }
    }
  }
  out.resize(static_cast<size_t>(to - start));
}

namespace {

// How many leading units of text[i, count) are ASCII.
inline size_t AsciiRunEnd(const char16_t* text, size_t count, size_t i) {
#if defined(QORV_CODEPAGE_SSE2)
  const __m128i mask = _mm_set1_epi16(static_cast<short>(0xFF80));
  const __m128i zero = _mm_setzero_si128();
  while (i + 8 <= count) {
    const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    const int ascii = _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(units, mask), zero));
    if (ascii != 0xFFFF) {
      return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(~ascii))) / 2;
    }
    i += 8;
  }
#else
  while (i + 4 <= count) {
    uint64_t units;
    std::memcpy(&units, text + i, sizeof units);
    if ((units & 0xFF80FF80FF80FF80ull) != 0) {
      break;
    }
    i += 4;
  }
#endif
  while (i < count && text[i] < 0x80) {
    ++i;
  }
  return i;
}

inline bool IsPairAt(const char16_t* text, size_t count, size_t i) {
  return text[i] >= 0xD800 && text[i] <= 0xDBFF && i + 1 < count && text[i + 1] >= 0xDC00 &&
         text[i + 1] <= 0xDFFF;
}

// The UTF-8 length of text.
size_t Utf8Length(const char16_t* text, size_t count) {
  size_t length = 0;
  size_t i = 0;
#if defined(QORV_CODEPAGE_SSE2)
  // Eight units at a time where none is a surrogate: one byte each, one
  // more from 0x80 up, one more again from 0x800 up.
  const __m128i below80 = _mm_set1_epi16(static_cast<short>(0xFF80));
  const __m128i below800 = _mm_set1_epi16(static_cast<short>(0xF800));
  const __m128i surrogate = _mm_set1_epi16(static_cast<short>(0xD800));
  const __m128i zero = _mm_setzero_si128();
  // Per lane, how many bytes the units of the blocks below take less than
  // three: 0 to 2 a block, summed at the end or before a lane could reach
  // 2^15 (no population count: it is a library call on x86-64's base set).
  __m128i fewer = zero;
  size_t blocks = 0;
  auto sumFewer = [&]() {
    const __m128i pairs = _mm_madd_epi16(fewer, _mm_set1_epi16(1));
    const __m128i halves = _mm_add_epi32(pairs, _mm_shuffle_epi32(pairs, 0x4E));
    const __m128i sum = _mm_add_epi32(halves, _mm_shuffle_epi32(halves, 0xB1));
    length -= static_cast<size_t>(_mm_cvtsi128_si32(sum));
    fewer = zero;
    blocks = 0;
  };
  while (i + 8 <= count) {
    const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    const __m128i high = _mm_and_si128(units, below800);
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(high, surrogate)) != 0) {
      // Pairs and lone surrogates unit by unit; a pair may reach past the
      // eight units.
      const size_t end = i + 8;
      while (i < end) {
        if (IsPairAt(text, count, i)) {
          length += 4;
          i += 2;
        } else {
          const char16_t unit = text[i++];
          length += unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
        }
      }
      continue;
    }
    // All ones (-1) where a unit is below 0x80, and where below 0x800.
    const __m128i ascii = _mm_cmpeq_epi16(_mm_and_si128(units, below80), zero);
    const __m128i small = _mm_cmpeq_epi16(high, zero);
    fewer = _mm_sub_epi16(_mm_sub_epi16(fewer, ascii), small);
    length += 24;
    i += 8;
    if (++blocks == 8192) {
      sumFewer();
    }
  }
  sumFewer();
#endif
  while (i < count) {
    const size_t run = AsciiRunEnd(text, count, i);
    length += run - i;
    i = run;
    if (i >= count) {
      break;
    }
    if (IsPairAt(text, count, i)) {
      length += 4;
      i += 2;
    } else {
      const char16_t unit = text[i++];
      length += unit < 0x800 ? 2 : 3;
    }
  }
  return length;
}

}  // namespace

void EncodeUtf8(const char16_t* text, size_t count, std::string& out) {
  // The room is made once and written through a pointer: one, two or three
  // bytes a unit, four for a surrogate pair, three for a lone surrogate
  // (U+FFFD). A string that already has room for three bytes a unit (a
  // buffer kept between conversions) takes that much at once; otherwise
  // the bytes are counted first, so that the room is made at its exact
  // size. Either way at least one byte is left for each unit not yet
  // read, so a wide step may write its whole width where that many units
  // are left.
  const bool roomy = count <= out.capacity() / 3;
  out.resize(roomy ? count * 3 : Utf8Length(text, count));
  char* const start = out.data();
  char* to = start;
  size_t i = 0;
  while (i < count) {
    // A run of ASCII units, eight at a time.
#if defined(QORV_CODEPAGE_SSE2)
    const __m128i mask = _mm_set1_epi16(static_cast<short>(0xFF80));
    const __m128i zero = _mm_setzero_si128();
    while (i + 8 <= count) {
      const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(to), _mm_packus_epi16(units, units));
      const int ascii = _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(units, mask), zero));
      if (ascii != 0xFFFF) {
        // The bytes before the first unit from 0x80 up are right; the rest
        // is written over.
        const size_t run = static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(~ascii))) / 2;
        i += run;
        to += run;
        break;
      }
      i += 8;
      to += 8;
    }
#endif
    while (i < count && text[i] < 0x80) {
      *to++ = static_cast<char>(text[i++]);
    }
    // A run of other units, up to the next ASCII one.
    while (i < count && text[i] >= 0x80) {
      uint32_t cp = text[i];
      if (cp < 0x800) {
        to[0] = static_cast<char>(0xC0 | (cp >> 6));
        to[1] = static_cast<char>(0x80 | (cp & 0x3F));
        to += 2;
        ++i;
        continue;
      }
      if (cp < 0xD800 || cp > 0xDFFF) {
#if defined(QORV_CODEPAGE_SSE2)
        if (kHasByteShuffle && i + 8 <= count) {
          const size_t before = i;
          EncodeThreeByteBlocks(text, count, i, to);
          if (i != before) {
            continue;
          }
        }
#endif
        to[0] = static_cast<char>(0xE0 | (cp >> 12));
        to[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        to[2] = static_cast<char>(0x80 | (cp & 0x3F));
        to += 3;
        ++i;
        continue;
      }
      if (IsPairAt(text, count, i)) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
        to[0] = static_cast<char>(0xF0 | (cp >> 18));
        to[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        to[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        to[3] = static_cast<char>(0x80 | (cp & 0x3F));
        to += 4;
        i += 2;
        continue;
      }
      // A lone surrogate: U+FFFD.
      to[0] = static_cast<char>(0xEF);
      to[1] = static_cast<char>(0xBF);
      to[2] = static_cast<char>(0xBD);
      to += 3;
      ++i;
    }
  }
  out.resize(static_cast<size_t>(to - start));
}

bool Decode(uint32_t codePage, const char* bytes, size_t count, std::u16string& out) {
  out.clear();
  if (codePage == 65001) {
    DecodeUtf8(bytes, count, out);
    return true;
  }
  Iconv cd("UTF-16LE", IconvName(codePage));
  if (!cd.Valid()) {
    return false;
  }
  const unsigned char* in = reinterpret_cast<const unsigned char*>(bytes);
  size_t left = count;
  char16_t buffer[1024];
  while (left > 0) {
    char* src = const_cast<char*>(reinterpret_cast<const char*>(in));
    char* dst = reinterpret_cast<char*>(buffer);
    size_t room = sizeof buffer;
    size_t r = iconv(cd.Get(), &src, &left, &dst, &room);
    out.append(buffer, (sizeof buffer - room) / sizeof(char16_t));
    in = reinterpret_cast<const unsigned char*>(src);
    if (r == static_cast<size_t>(-1)) {
      if (errno == E2BIG) {
        continue;
      }
      if (errno == EILSEQ || errno == EINVAL) {
        // An undefined or incomplete sequence: one replacement character,
        // then go on after its first byte.
        if (codePage == 1252 && Is1252Gap(*in)) {
          out.push_back(*in);
        } else {
          out.push_back(kReplacement);
        }
        ++in;
        --left;
        iconv(cd.Get(), nullptr, nullptr, nullptr, nullptr);
        continue;
      }
      return false;
    }
  }
  return true;
}

bool Encode(uint32_t codePage, const char16_t* text, size_t count, std::string& out) {
  out.clear();
  if (codePage == 65001) {
    EncodeUtf8(text, count, out);
    return true;
  }
  Iconv cd(IconvName(codePage), "UTF-16LE");
  if (!cd.Valid()) {
    return false;
  }
  const char16_t* in = text;
  size_t left = count * sizeof(char16_t);
  char buffer[4096];
  while (left > 0) {
    char* src = const_cast<char*>(reinterpret_cast<const char*>(in));
    char* dst = buffer;
    size_t room = sizeof buffer;
    size_t r = iconv(cd.Get(), &src, &left, &dst, &room);
    out.append(buffer, sizeof buffer - room);
    in = reinterpret_cast<const char16_t*>(src);
    if (r == static_cast<size_t>(-1)) {
      if (errno == E2BIG) {
        continue;
      }
      if (errno == EILSEQ || errno == EINVAL) {
        // A character the page lacks becomes its default character '?';
        // skip the whole code point (both halves of a surrogate pair).
        char16_t unit = *in;
        if (codePage == 1252 && (unit == 0x81 || unit == 0x8D || unit == 0x8F || unit == 0x90 || unit == 0x9D)) {
          out.push_back(static_cast<char>(unit));
        } else {
          out.push_back('?');
        }
        size_t skip = 1;
        if (unit >= 0xD800 && unit <= 0xDBFF && left >= 4 && in[1] >= 0xDC00 && in[1] <= 0xDFFF) {
          skip = 2;
        }
        in += skip;
        left -= skip * sizeof(char16_t) <= left ? skip * sizeof(char16_t) : left;
        iconv(cd.Get(), nullptr, nullptr, nullptr, nullptr);
        continue;
      }
      return false;
    }
  }
  return true;
}

size_t OpenedConverterCount() {
  return Pool().Opened();
}

}  // namespace QorvCodePage
