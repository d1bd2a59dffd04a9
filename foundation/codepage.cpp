#include "foundation/codepage.h"

#include <errno.h>
#include <iconv.h>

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

void DecodeUtf8(const char* bytes, size_t count, std::u16string& out) {
  // Each unit written takes at least one byte (four bytes give at most two
  // units): room for `count` units is made once and written through a
  // pointer, then cut to what was written.
  out.resize(count);
  char16_t* const start = out.data();
  char16_t* to = start;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes);
  size_t i = 0;
  while (i < count) {
    // Eight ASCII bytes at once, the common case of the protocol's texts.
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
    if (i >= count) {
      break;
    }
    unsigned char b = p[i];
    if (b < 0x80) {
      *to++ = b;
      ++i;
      continue;
    }
    // A whole three-byte sequence of the plain kind (no E0 or ED lead, whose
    // second byte has a narrower range), as Chinese text is made of.
    if (b >= 0xE1 && b <= 0xEF && b != 0xED && i + 2 < count && (p[i + 1] & 0xC0) == 0x80 &&
        (p[i + 2] & 0xC0) == 0x80) {
      *to++ = static_cast<char16_t>(((b & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F));
      i += 3;
      continue;
    }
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
      continue;
    }
    // Maximal subpart: the valid prefix of a broken sequence becomes one
    // replacement character and decoding resumes at the offending byte.
    size_t j = 1;
    bool ok = true;
    for (; j <= need; ++j) {
      if (i + j >= count) {
        ok = false;
        break;
      }
      unsigned char c = p[i + j];
      unsigned char min = (j == 1) ? lo : 0x80;
      unsigned char max = (j == 1) ? hi : 0xBF;
      if (c < min || c > max) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!ok) {
      *to++ = kReplacement;
      i += j;
      continue;
    }
    to = PutUtf16CodePoint(cp, to);
    i += need + 1;
  }
  out.resize(static_cast<size_t>(to - start));
}

void EncodeUtf8(const char16_t* text, size_t count, std::string& out) {
  // The room is made once and written through a pointer: one, two or three
  // bytes a unit, four for a surrogate pair, three for a lone surrogate
  // (U+FFFD). A string that already has room for three bytes a unit (a
  // buffer kept between conversions) takes that much at once; otherwise
  // the bytes are counted first, so that the room is made at its exact
  // size.
  size_t length = 0;
  // Runs of ASCII units, counted and later copied four at a time.
  auto asciiRun = [&](size_t from) {
    size_t i = from;
    while (i + 4 <= count) {
      uint64_t units;
      std::memcpy(&units, text + i, sizeof units);
      if ((units & 0xFF80FF80FF80FF80ull) != 0) {
        break;
      }
      i += 4;
    }
    return i;
  };
  const bool roomy = count <= out.capacity() / 3;
  for (size_t i = 0; i < count && !roomy; ++i) {
    const size_t run = asciiRun(i);
    length += run - i;
    i = run;
    if (i >= count) {
      break;
    }
    const char16_t unit = text[i];
    if (unit < 0x80) {
      length += 1;
    } else if (unit < 0x800) {
      length += 2;
    } else if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < count && text[i + 1] >= 0xDC00 &&
               text[i + 1] <= 0xDFFF) {
      length += 4;
      ++i;
    } else {
      length += 3;
    }
  }
  out.resize(roomy ? count * 3 : length);
  char* const start = out.data();
  char* to = start;
  for (size_t i = 0; i < count; ++i) {
    const size_t run = asciiRun(i);
    for (; i < run; ++i) {
      *to++ = static_cast<char>(text[i]);
    }
    if (i >= count) {
      break;
    }
    uint32_t cp = text[i];
    if (cp < 0x80) {
      *to++ = static_cast<char>(cp);
      continue;
    }
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < count && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;  // lone surrogate
    }
    if (cp < 0x800) {
      *to++ = static_cast<char>(0xC0 | (cp >> 6));
      *to++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *to++ = static_cast<char>(0xE0 | (cp >> 12));
      *to++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *to++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *to++ = static_cast<char>(0xF0 | (cp >> 18));
      *to++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *to++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *to++ = static_cast<char>(0x80 | (cp & 0x3F));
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
