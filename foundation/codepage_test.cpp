#include "foundation/codepage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace codepage_test {

// The converters as they were before their wide steps (eight bytes or four
// units at a time in plain code), kept as the reference that the faster
// ones must match byte for byte, broken input included.
constexpr char16_t kReplacement = 0xFFFD;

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

void ReferenceDecodeUtf8(const char* bytes, size_t count, std::u16string& out) {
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

void ReferenceEncodeUtf8(const char16_t* text, size_t count, std::string& out) {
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

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned char b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
    text += ' ';
  }
  return text;
}

std::string Hex(const std::u16string& units) {
  std::string bytes;
  for (char16_t u : units) {
    bytes += static_cast<char>(u >> 8);
    bytes += static_cast<char>(u & 0xFF);
  }
  return Hex(bytes);
}

// Decodes with both and compares, into a fresh string and into one that
// already holds a longer text.
void ExpectSameDecode(const std::string& bytes, const std::string& what) {
  std::u16string expected;
  ReferenceDecodeUtf8(bytes.data(), bytes.size(), expected);
  std::u16string fresh;
  QorvCodePage::DecodeUtf8(bytes.data(), bytes.size(), fresh);
  ASSERT_EQ(Hex(fresh), Hex(expected)) << what << ": " << Hex(bytes);
  std::u16string used(bytes.size() + 40, u'#');
  QorvCodePage::DecodeUtf8(bytes.data(), bytes.size(), used);
  ASSERT_EQ(Hex(used), Hex(expected)) << what << " (used string): " << Hex(bytes);
}

// Encodes with both and compares, into a string that must grow (the bytes
// counted first) and into one with room for three bytes a unit.
void ExpectSameEncode(const std::u16string& text, const std::string& what) {
  std::string expected;
  ReferenceEncodeUtf8(text.data(), text.size(), expected);
  for (size_t room : {size_t{0}, text.size() * 3}) {
    std::string out = "left over";
    out.reserve(room);
    QorvCodePage::EncodeUtf8(text.data(), text.size(), out);
    ASSERT_EQ(Hex(out), Hex(expected)) << what << " room " << room << ": " << Hex(text);
    // A string that must grow is given room of the exact size (beyond
    // twice the small string's own room, where growing doubles it).
    if (room == 0 && expected.size() > 30) {
      ASSERT_EQ(out.capacity(), expected.size()) << what << ": " << Hex(text);
    }
  }
}

// Pieces of text of every kind the converters tell apart.
const char* const kBytePieces[] = {
    "a", "Z", "~", "\x7F", "\n", "&",
    "\xC3\xA9", "\xC2\x80", "\xDF\xBF",                            // two bytes
    "\xE4\xBD\xA0", "\xEF\xBC\x8C", "\xE0\xA0\x80", "\xED\x9F\xBF",  // three bytes
    "\xEE\x80\x80", "\xEF\xBF\xBF",
    "\xF0\x9F\x98\x80", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF",      // four bytes
    // broken: stray continuation, overlong, encoded surrogate, beyond
    // U+10FFFF, bytes never used, truncated sequences (ended by what
    // follows them)
    "\x80", "\xBF", "\xC0\xAF", "\xC1\xBF", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
    "\xF5\x80\x80\x80", "\xFE", "\xFF", "\xC3", "\xE4\xBD", "\xE4", "\xF0\x9F\x98", "\xF0\x9F",
    "\xE1\xC0\x80", "\xC2\xC0"};

const char16_t kUnitPieces[] = {u'a', u'Z', u'\x7F', u'\0', u'\n', 0x80, 0xE9, 0x7FF, 0x800,
                                0x4F60, 0xFF0C, 0xD7FF, 0xE000, 0xFFFF, 0xFFFD,
                                0xD800, 0xDBFF, 0xDC00, 0xDFFF,  // halves of pairs, or alone
                                0xD83D, 0xDE00};

TEST(CodePageUtf8, DecodesEveryPieceAtEveryLengthAsTheReference) {
  // Each piece after every number of ASCII bytes from 0 to 70 and before
  // 0, 1, 15, 16 and 17 more: the wide steps' every offset and tail; the
  // same within Chinese text, whose runs are taken five characters (15
  // bytes) at a time.
  for (const char* piece : kBytePieces) {
    for (size_t before = 0; before <= 70; ++before) {
      for (size_t after : {0, 1, 15, 16, 17}) {
        ExpectSameDecode(std::string(before, 'x') + piece + std::string(after, 'y'), piece);
      }
    }
    for (size_t before = 0; before <= 24; ++before) {
      for (size_t after : {0, 1, 4, 5, 6, 11}) {
        std::string bytes;
        for (size_t n = 0; n < before; ++n) {
          bytes += "\xE6\x9C\xBA";
        }
        bytes += piece;
        for (size_t n = 0; n < after; ++n) {
          bytes += "\xEF\xBC\x8C";
        }
        ExpectSameDecode(bytes, piece);
        ExpectSameDecode(bytes + "z", piece);
      }
    }
  }
  // Runs of one piece, of every length.
  for (const char* piece : kBytePieces) {
    std::string bytes;
    for (size_t n = 0; n <= 70; ++n) {
      ExpectSameDecode(bytes, piece);
      bytes += piece;
    }
  }
}

TEST(CodePageUtf8, EncodesEveryUnitAtEveryLengthAsTheReference) {
  for (char16_t unit : kUnitPieces) {
    for (size_t before = 0; before <= 70; ++before) {
      for (size_t after : {0, 1, 7, 8, 9}) {
        ExpectSameEncode(std::u16string(before, u'x') + unit + std::u16string(after, u'y'), "unit");
        // Within Chinese text, whose runs are taken eight units at a time.
        ExpectSameEncode(std::u16string(before, u'\u673A') + unit + std::u16string(after, u'\uFF0C'),
                         "unit in Chinese");
      }
    }
  }
  for (char16_t unit : kUnitPieces) {
    std::u16string text;
    for (size_t n = 0; n <= 70; ++n) {
      ExpectSameEncode(text, "run");
      text += unit;
    }
  }
}

// Random mixes of the pieces, mostly of one script at a time as real texts
// are, so that the runs between kinds have every length.
TEST(CodePageUtf8, RandomMixesConvertAsTheReference) {
  std::mt19937 random(44);
  constexpr size_t kBytePieceCount = sizeof kBytePieces / sizeof kBytePieces[0];
  constexpr size_t kUnitPieceCount = sizeof kUnitPieces / sizeof kUnitPieces[0];
  for (int round = 0; round < 3000; ++round) {
    std::string bytes;
    std::u16string text;
    const size_t length = random() % 120;
    size_t bytePiece = 0;
    size_t unitPiece = 0;
    for (size_t n = 0; n < length; ++n) {
      if (random() % 6 == 0) {
        bytePiece = random() % kBytePieceCount;
        unitPiece = random() % kUnitPieceCount;
      }
      bytes += random() % 3 == 0 ? "q" : kBytePieces[bytePiece];
      text += random() % 3 == 0 ? u'q' : kUnitPieces[unitPiece];
    }
    ExpectSameDecode(bytes, "random");
    ExpectSameEncode(text, "random");
    // What the encoder writes decodes to the text with each lone surrogate
    // as U+FFFD.
    std::string utf8;
    QorvCodePage::EncodeUtf8(text.data(), text.size(), utf8);
    std::u16string back;
    QorvCodePage::DecodeUtf8(utf8.data(), utf8.size(), back);
    std::u16string expected;
    ReferenceDecodeUtf8(utf8.data(), utf8.size(), expected);
    ASSERT_EQ(Hex(back), Hex(expected));
  }
}

// Texts as the protocol carries them: articles of about 2 KB, English and
// Chinese, and the same bytes read through a view that ends inside a
// sequence.
TEST(CodePageUtf8, ArticlesConvertAsTheReference) {
  const std::u16string english =
      u"How do I reset my password? Open the account page, choose \"Reset\" & follow the mail.\n";
  const std::u16string chinese = u"如何重置密码？打开账户页面，选择「重置」并按照邮件操作。\U0001F600";
  for (const std::u16string* line : {&english, &chinese}) {
    std::u16string text;
    while (text.size() < 2000) {
      text += *line;
    }
    ExpectSameEncode(text, "article");
    std::string utf8;
    QorvCodePage::EncodeUtf8(text.data(), text.size(), utf8);
    std::u16string back;
    QorvCodePage::DecodeUtf8(utf8.data(), utf8.size(), back);
    EXPECT_EQ(back, text);
    for (size_t cut = utf8.size() - 70; cut <= utf8.size(); ++cut) {
      ExpectSameDecode(utf8.substr(0, cut), "cut article");
    }
  }
  // A text long enough that the encoder's count of its bytes adds up its
  // eight-unit blocks in several rounds.
  std::u16string longText;
  while (longText.size() < 200000) {
    longText += u"ab\u00E9\u673Acd\u0800\u07FF\uFFFF";
  }
  ExpectSameEncode(longText, "long text");
  ExpectSameEncode(std::u16string(300000, u'a') + u"\u673A", "long ASCII text");
}

}  // namespace codepage_test
