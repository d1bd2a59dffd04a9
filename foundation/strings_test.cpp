#include "foundation/strings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "foundation/codepage.h"
#include "foundation/heap.h"

using namespace CQorvStrings;

namespace {

struct Utf8Case {
  const char* name;
  std::string bytes;
  std::u16string text;
};

// Decoding of valid and broken UTF-8: every bad byte becomes U+FFFD and the
// conversion goes on to the end.
TEST(Utf8Decode, Table) {
  const Utf8Case cases[] = {
      {"ascii", "hello", u"hello"},
      {"cjk", "\xE4\xBD\xA0\xE5\xA5\xBD", u"\u4F60\u597D"},
      {"surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"lone continuation", "a\x80" "b", u"a\uFFFD" "b"},
      {"truncated 3-byte at end", "ab\xE4\xBD", u"ab\uFFFD"},
      {"truncated 3-byte in middle", "\xE4\xBDz", u"\uFFFDz"},
      {"overlong", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"invalid byte FF", "x\xFFy", u"x\uFFFDy"},
      // The output's extremes: a unit for every byte, two for four bytes.
      {"only bad bytes", "\xFF\x80\xFE\xC0", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"only pairs", "\xF0\x9F\x98\x80\xF0\x9F\x98\x81", u"\U0001F600\U0001F601"},
      {"mixed runs", "ab\xC3\xA9\xE4\xBD\xA0" "c\xF0\x9F\x98\x80\x80" "d\xE4",
       u"ab\u00E9\u4F60c\U0001F600\uFFFDd\uFFFD"},
  };
  for (const auto& c : cases) {
    std::u16string out;
    EXPECT_TRUE(Utf8ToString(c.bytes.data(), static_cast<int32_t>(c.bytes.size()), out)) << c.name;
    EXPECT_EQ(out, c.text) << c.name;
  }
}

TEST(Utf8Encode, Table) {
  struct {
    std::u16string text;
    std::string bytes;
  } cases[] = {
      {u"abc", "abc"},
      {u"\u00E9", "\xC3\xA9"},
      {u"\u4F60", "\xE4\xBD\xA0"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {std::u16string(1, char16_t(0xD800)) + u"x", "\xEF\xBF\xBDx"},
      {std::u16string(1, char16_t(0xDC00)), "\xEF\xBF\xBD"},
      // Three bytes for every unit, the most a unit takes.
      {u"\u4F60\u597D\uFFFF", "\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBF\xBF"},
      {u"a\u00E9\u4F60b\U0001F600" + std::u16string(1, char16_t(0xD83D)),
       "a\xC3\xA9\xE4\xBD\xA0" "b\xF0\x9F\x98\x80\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_TRUE(StringToUtf8(c.text, out));
    EXPECT_EQ(out, c.bytes);
  }
}

// The decoder takes ASCII eight bytes at a time and the common three-byte
// sequences whole: every sequence of the tables above, and the edges of the
// three-byte forms, placed at every offset of an ASCII run decode as they do
// alone, whether the run ends before, inside or after an eight-byte step.
TEST(Utf8Decode, FastRunsDecodeAsByteByByte) {
  const Utf8Case cases[] = {
      {"cjk", "\xE4\xBD\xA0\xE5\xA5\xBD", u"\u4F60\u597D"},
      {"pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"two bytes", "\xC3\xA9", u"\u00E9"},
      {"lowest of E0", "\xE0\xA0\x80", u"\u0800"},
      {"below E0's range", "\xE0\x9F\xBF", u"\uFFFD\uFFFD\uFFFD"},
      {"highest before surrogates", "\xED\x9F\xBF", u"\uD7FF"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"private use", "\xEE\x80\x80", u"\uE000"},
      {"highest of three", "\xEF\xBF\xBF", u"\uFFFF"},
      {"bad second byte", "\xE1\xC0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"bad third byte", "\xE1\x80z", u"\uFFFDz"},
      {"truncated", "\xE1\x80", u"\uFFFD"},
      {"lone continuation", "\x80", u"\uFFFD"},
      {"byte FF", "\xFF", u"\uFFFD"},
  };
  for (const Utf8Case& c : cases) {
    for (size_t before = 0; before <= 17; ++before) {
      for (size_t after : {0, 1, 7, 8, 9}) {
        const std::string bytes = std::string(before, 'a') + c.bytes + std::string(after, 'b');
        const std::u16string text = std::u16string(before, u'a') + c.text + std::u16string(after, u'b');
        std::u16string out = u"left over";
        ASSERT_TRUE(Utf8ToString(bytes.data(), static_cast<int32_t>(bytes.size()), out));
        EXPECT_EQ(out, text) << c.name << " after " << before << ", before " << after;
      }
    }
  }
}

// The encoder counts and copies ASCII four units at a time: every kind of
// unit at every offset of an ASCII run encodes as it does alone, into a
// string that must grow (the bytes counted first) and into one with room
// for three bytes a unit (written at once, then cut).
TEST(Utf8Encode, FastRunsEncodeAsUnitByUnit) {
  const struct {
    std::u16string text;
    std::string bytes;
  } cases[] = {
      {u"\u00E9", "\xC3\xA9"},
      {u"\u4F60", "\xE4\xBD\xA0"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {std::u16string(1, char16_t(0xD800)), "\xEF\xBF\xBD"},
      {std::u16string(1, char16_t(0xDC00)), "\xEF\xBF\xBD"},
      {u"\u007F\u0080", "\x7F\xC2\x80"},
  };
  for (const auto& c : cases) {
    for (size_t before = 0; before <= 9; ++before) {
      for (size_t after : {0, 1, 3, 4, 5}) {
        const std::u16string text = std::u16string(before, u'a') + c.text + std::u16string(after, u'b');
        for (size_t room : {0, 1000}) {
          std::string out = "left over";
          out.reserve(room);
          ASSERT_TRUE(StringToUtf8(text, out));
          EXPECT_EQ(out, std::string(before, 'a') + c.bytes + std::string(after, 'b'))
              << before << " " << after << " room " << room;
        }
      }
    }
  }
}

TEST(Conversion, CountsAndEmbeddedNul) {
  std::u16string out = u"stale";
  // A count of 0 gives the empty text and success.
  EXPECT_TRUE(Utf8ToString("abc", 0, out));
  EXPECT_EQ(out, u"");
  // -1 reads up to the NUL; a count that includes the NUL gives the same.
  EXPECT_TRUE(Utf8ToString("abc", -1, out));
  EXPECT_EQ(out, u"abc");
  EXPECT_TRUE(Utf8ToString("abc", 4, out));
  EXPECT_EQ(out, u"abc");
  // The result ends at the first NUL even inside the counted input.
  EXPECT_TRUE(Utf8ToString("ab\0cd", 5, out));
  EXPECT_EQ(out, u"ab");

  std::string bytes = "stale";
  EXPECT_TRUE(WideToUtf8(u"x\0y", 3, bytes));
  EXPECT_EQ(bytes, "x");
  EXPECT_TRUE(WideToUtf8(u"xyz", -1, bytes));
  EXPECT_EQ(bytes, "xyz");

  char* zero = WideToCodePageAlloc(CP_UTF8, u"abc", 0);
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(zero[0], '\0');
  ProcessHeapFree(zero);
  char16_t* wide = CodePageToWideAlloc(CP_UTF8, "\xE4\xBD\xA0", 3);
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(std::u16string(wide), u"\u4F60");
  ProcessHeapFree(wide);
  EXPECT_EQ(CodePageToWideAlloc(CP_UTF8, nullptr, 3), nullptr);
}

TEST(Conversion, ChineseCodePagesThroughIconv) {
  std::string gbk;
  ASSERT_TRUE(WideToCodePage(936, u"\u4F60\u597D", -1, gbk));
  EXPECT_EQ(gbk, "\xC4\xE3\xBA\xC3");
  std::u16string back;
  ASSERT_TRUE(CodePageToString(936, gbk.data(), static_cast<int32_t>(gbk.size()), back));
  EXPECT_EQ(back, u"\u4F60\u597D");

  std::string big5;
  ASSERT_TRUE(WideToCodePage(950, u"\u4F60", -1, big5));
  EXPECT_EQ(big5, "\xA7\x41");
  ASSERT_TRUE(CodePageToString(950, big5.data(), -1, back));
  EXPECT_EQ(back, u"\u4F60");

  // A character the page lacks becomes '?', the page's default character.
  std::string lossy;
  ASSERT_TRUE(WideToCodePage(936, u"a\U0001F600b", -1, lossy));
  EXPECT_EQ(lossy, "a?b");
  // A byte sequence the page does not define decodes to U+FFFD and goes on.
  ASSERT_TRUE(CodePageToString(936, "a\xFF" "b", 3, back));
  EXPECT_EQ(back, u"a\uFFFD" "b");
  // An unknown page fails cleanly.
  EXPECT_FALSE(WideToCodePage(4242424, u"x", -1, lossy));
  EXPECT_EQ(lossy, "");
}

// Converters are opened once per code page and direction and used again,
// by one thread at a time; a conversion that failed half-way leaves no
// state behind for the next user.
TEST(Conversion, ConvertersAreKeptAndSharedAcrossThreads) {
  std::string gbk;
  std::u16string back;
  ASSERT_TRUE(WideToCodePage(936, u"\u4F60", -1, gbk));
  ASSERT_TRUE(CodePageToString(936, "a\xFF", 2, back));  // stops inside a sequence
  size_t opened = QorvCodePage::OpenedConverterCount();
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(WideToCodePage(936, u"\u4F60\u597D", -1, gbk));
    ASSERT_TRUE(CodePageToString(936, gbk.data(), static_cast<int32_t>(gbk.size()), back));
    ASSERT_EQ(back, u"\u4F60\u597D");
  }
  EXPECT_EQ(QorvCodePage::OpenedConverterCount(), opened);

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&wrong, t] {
      for (int i = 0; i < 300; ++i) {
        uint32_t page = (t + i) % 2 == 0 ? 936 : 950;
        std::string bytes;
        std::u16string text;
        if (!WideToCodePage(page, u"\u4F60", -1, bytes) ||
            !CodePageToString(page, bytes.data(), static_cast<int32_t>(bytes.size()), text) ||
            text != u"\u4F60" || bytes != (page == 936 ? "\xC4\xE3" : "\xA7\x41")) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  // At most one converter per thread, page and direction.
  EXPECT_LE(QorvCodePage::OpenedConverterCount(), opened + 8 * 2 * 2);
}

TEST(Conversion, AnsiPageIsUtf8UnlessSet) {
  std::string out;
  ASSERT_TRUE(StringToAnsi(u"\u00E9", out));
  EXPECT_EQ(out, "\xC3\xA9");
  SetAnsiCodePage(1252);
  ASSERT_TRUE(StringToAnsi(u"\u00E9\u4F60", out));
  EXPECT_EQ(out, "\xE9?");
  std::u16string text;
  ASSERT_TRUE(AnsiToString("\x81\xE9", 2, text));
  EXPECT_EQ(text, u"\u0081\u00E9");
  SetAnsiCodePage(CP_UTF8);
}

TEST(Strings, SplitTable) {
  struct {
    std::u16string text;
    std::vector<std::u16string> separators;
    std::vector<std::u16string> parts;
  } cases[] = {
      {u"a;;b", {u";"}, {u"a", u"b"}},
      {u";a", {u";"}, {u"a"}},
      {u"a;", {u";"}, {u"a", u""}},
      {u"", {u";"}, {u""}},
      {u"a,b;c", {u";", u","}, {u"a,b", u"c"}},
      {u"a--b-c", {u"--"}, {u"a", u"b-c"}},
      {u"abc", {u""}, {u"abc"}},
  };
  for (const auto& c : cases) {
    std::vector<std::u16string> parts{u"junk"};
    EXPECT_EQ(Split(c.text, c.separators, parts), static_cast<int32_t>(c.parts.size()));
    EXPECT_EQ(parts, c.parts);
  }
}

TEST(Strings, SplitFirst) {
  std::u16string left, right;
  SplitFirst(u"key=value=x", u"=", left, right);
  EXPECT_EQ(left, u"key");
  EXPECT_EQ(right, u"value=x");
  SplitFirst(u"novalue", u"=", left, right);
  EXPECT_EQ(left, u"novalue");
  EXPECT_EQ(right, u"");
}

TEST(Strings, IdListTable) {
  struct {
    std::u16string text;
    std::vector<int64_t> ids;
  } cases[] = {
      {u"1,,2", {1}},
      {u"-1,5", {5}},
      {u"x,7", {0, 7}},
      {u"", {}},
      {u"1099511627776,-2", {1099511627776LL, -2}},
      {u"3,4,", {3, 4}},
  };
  for (const auto& c : cases) {
    CQorvArray<int64_t> ids;
    ids.Add(99);
    TextToInt64Array(c.text, ids, u",");
    std::vector<int64_t> got(ids.begin(), ids.end());
    EXPECT_EQ(got, c.ids);
  }
  CQorvArray<int64_t> ids;
  std::u16string text = u"junk";
  EXPECT_TRUE(Int64ArrayToText(ids, text));
  EXPECT_EQ(text, u"");
  ids.Add(1);
  ids.Add(2);
  ids.Add(3);
  EXPECT_TRUE(Int64ArrayToText(ids, text));
  EXPECT_EQ(text, u"1,2,3");
}

TEST(Strings, ReplaceTable) {
  EXPECT_EQ(Replace(false, u"aXbxc", u"x", u"-"), u"a-b-c");
  EXPECT_EQ(Replace(true, u"aXbxc", u"x", u"-"), u"aXb-c");
  EXPECT_EQ(Replace(true, u"abc", u"", u"-"), u"abc");
  // Replaced text is never searched again, occurrences never overlap.
  EXPECT_EQ(Replace(true, u"aaa", u"a", u"aa"), u"aaaaaa");
  EXPECT_EQ(Replace(true, u"aaaa", u"aa", u"b"), u"bb");
  // Case-blind search beyond ASCII keeps the original text's letters.
  EXPECT_EQ(Replace(false, u"\u00C9t\u00E9", u"\u00E9", u"e"), u"ete");
}

TEST(Strings, HtmlEncode) {
  EXPECT_EQ(HtmlEncode(u" \r\n"), u"&nbsp;<br />");
  EXPECT_EQ(HtmlEncode(u"a&b'<>\""), u"a&b'&lt;&gt;&quot;");
  EXPECT_EQ(HtmlEncode(u"\r\r\n\n"), u"<br /><br /><br />");
}

TEST(Strings, CompareOrdering) {
  EXPECT_EQ(CompareWide(nullptr, u""), -1);
  EXPECT_EQ(CompareWide(u"", nullptr), 1);
  EXPECT_EQ(CompareWide(nullptr, nullptr), 0);
  EXPECT_EQ(CompareWide(u"ab", u"abc"), -1);
  EXPECT_EQ(CompareWide(u"abc", u"ab"), 1);
  EXPECT_EQ(CompareWide(u"abc", u"abc"), 0);
  // Unsigned code units: U+E000 sorts after a surrogate.
  EXPECT_EQ(CompareWide(u"\uE000", u"\U0001F600"), 1);
  EXPECT_EQ(CompareWideIgnoreCase(u"ABC", u"abd"), -1);
  EXPECT_EQ(CompareWideIgnoreCase(u"ABC", u"abc"), 0);
  EXPECT_EQ(CompareWideIgnoreCase(u"AB", u"abc"), -1);
}

TEST(Strings, LineBreaks) {
  EXPECT_TRUE(IsLineBreak("\n\r"));
  EXPECT_TRUE(IsLineBreak("\r\n"));
  EXPECT_FALSE(IsLineBreak("\r\n\r"));
  EXPECT_FALSE(IsLineBreak(""));
  int32_t length = -5;
  const char* text = "a\r\nb";
  EXPECT_TRUE(LineBreakLengthAt(text, 3, length));
  EXPECT_EQ(length, 2);
  EXPECT_TRUE(LineBreakLengthAt(text, 2, length));
  EXPECT_EQ(length, 1);
  EXPECT_FALSE(LineBreakLengthAt(text, 4, length));
  EXPECT_EQ(length, 0);
  EXPECT_FALSE(LineBreakLengthAt(text, 0, length));
  EXPECT_FALSE(LineBreakLengthAt(nullptr, 1, length));
  EXPECT_TRUE(LineBreakLengthAt("\nx", 1, length));
  EXPECT_EQ(length, 1);
}

// The counted form reads exactly `count` bytes: data with NUL bytes and
// without a terminator (an upload's part) is judged by its last bytes.
TEST(Strings, LineBreakLengthAtCountedBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ends;
    int32_t length;
  };
  const Case cases[] = {
      {"crlf after nul", std::string("\0\r\n", 3), true, 2},
      {"cr after nul", std::string("a\0\r", 3), true, 1},
      {"lf after nul", std::string("\0\n", 2), true, 1},
      {"nul last", std::string("\r\n\0", 3), false, 0},
      {"lf cr", std::string("\n\r", 2), true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy without a terminator, so reading past the count would be seen.
    std::vector<char> exact(c.bytes.begin(), c.bytes.end());
    int32_t length = -5;
    EXPECT_EQ(LineBreakLengthAt(exact.data(), static_cast<int32_t>(exact.size()), length),
              c.ends);
    EXPECT_EQ(length, c.length);
  }
}

TEST(Strings, WideToInt64ReadsProgramStrings) {
  EXPECT_EQ(WideToInt64(std::u16string(u"9007199254740993x")), 9007199254740993LL);
  EXPECT_EQ(WideToInt64(std::u16string(u"abc")), 0);
  EXPECT_EQ(WideToInt64(std::u16string()), 0);
}

TEST(Strings, FindOutsideComments) {
  const char16_t* text = u"/* a=1 */ \"b=2\" a=3";
  const char16_t* found = FindOutsideComments(text, u"=");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found - text, 17);
  EXPECT_EQ(FindOutsideComments(u"\"x=\\\"=\"", u"="), nullptr);
  EXPECT_EQ(FindOutsideComments(u"abc", u""), nullptr);
  const char16_t* literal = u"'\"'=";
  EXPECT_EQ(FindOutsideComments(literal, u"=") - literal, 3);
}

TEST(Strings, NumbersTable) {
  EXPECT_EQ(StringToInt(u"12abc"), 12);
  EXPECT_EQ(StringToInt(u"abc"), 0);
  EXPECT_EQ(StringToInt(u"  -42"), -42);
  EXPECT_EQ(StringToInt(u"+7"), 7);
  EXPECT_EQ(StringToInt(u"99999999999"), 2147483647);
  EXPECT_EQ(StringToInt(u"-2147483648"), -2147483647 - 1);
  EXPECT_EQ(StringToInt64(u"1099511627776"), 1099511627776LL);
  EXPECT_EQ(StringToInt64(u"-1"), -1);
  EXPECT_EQ(WideToInt64(nullptr), 0);
  EXPECT_DOUBLE_EQ(static_cast<double>(StringToFloat(u"3.25xyz")), 3.25);
  EXPECT_DOUBLE_EQ(static_cast<double>(StringToFloat(u" -1.5e2")), -150.0);
  EXPECT_DOUBLE_EQ(static_cast<double>(StringToFloat(u".5")), 0.5);
  EXPECT_DOUBLE_EQ(static_cast<double>(StringToFloat(u"7.")), 7.0);
  EXPECT_DOUBLE_EQ(static_cast<double>(StringToFloat(u"2e")), 2.0);
  EXPECT_EQ(StringToFloat(u"inf"), 0);
  EXPECT_EQ(StringToFloat(u"nan"), 0);
  EXPECT_EQ(StringToFloat(u"0x10"), 0);
  EXPECT_EQ(StringToFloat(u""), 0);
  // Beyond the range: huge numbers read as the largest value, whether
  // written with an exponent or with thousands of digits; tiny ones as 0.
  const long double largest = std::numeric_limits<long double>::max();
  const std::u16string thousands(6000, u'9');
  EXPECT_EQ(StringToFloat(u"1e5000"), largest);
  EXPECT_EQ(StringToFloat(thousands), largest);
  EXPECT_EQ(StringToFloat(u"-" + thousands + u".5"), -largest);
  EXPECT_EQ(StringToFloat(thousands + u"e-1000"), largest);
  EXPECT_EQ(StringToFloat(thousands + u"e-12000"), 0);
  EXPECT_EQ(StringToFloat(u"1e-5000"), 0);
  EXPECT_EQ(StringToFloat(u"0." + std::u16string(6000, u'0') + u"1"), 0);
  EXPECT_EQ(StringToFloat(u"0." + std::u16string(6000, u'0') + u"1e11000"), largest);
}

TEST(Strings, SmallHelpers) {
  std::u16string out;
  Unescape(u"a\\nb\\r\\\\\\\"\\'\\x", out);
  EXPECT_EQ(out, u"a\nb\r\\\"'\\x");
  EXPECT_EQ(MakeString(u"abcdef", 3), u"abc");
  EXPECT_EQ(MakeString(nullptr, 3), u"");
  EXPECT_EQ(MakeString(u"ab", 0), u"");
  EXPECT_TRUE(StartsWith(u"abc", u""));
  EXPECT_TRUE(StartsWith(u"abc", u"ab"));
  EXPECT_FALSE(StartsWith(u"ab", u"abc"));
  EXPECT_FALSE(StartsWith(nullptr, u"a"));
  char16_t buffer[] = u"MiXed\u00C9";
  LowerCaseAscii(buffer);
  EXPECT_EQ(std::u16string(buffer), u"mixed\u00C9");
}

TEST(StringClasses, AssignmentRules) {
  CQorvAnsiString a("hello", 3);
  EXPECT_STREQ(a.GetText(), "hel");
  EXPECT_EQ(a.GetLength(), 3);
  // A NUL inside the counted bytes stops the copy; the length counts all.
  EXPECT_TRUE(a.SetAnsiText("x\0yz", 4));
  EXPECT_EQ(a.GetLength(), 4);
  EXPECT_EQ(a.GetCapacity(), 4);
  EXPECT_EQ(std::memcmp(a.GetText(), "x\0\0\0", 5), 0);
  EXPECT_TRUE(a.SetAnsiText(nullptr, 5));
  EXPECT_STREQ(a.GetText(), "");
  EXPECT_EQ(a.GetLength(), 0);

  CQorvWideString w(u"\u4F60\u597D");
  EXPECT_EQ(w.GetLength(), 2);
  EXPECT_EQ(std::u16string(w.GetText()), u"\u4F60\u597D");
  CQorvWideString empty;
  EXPECT_NE(empty.GetText(), nullptr);
  EXPECT_EQ(empty.GetText()[0], 0);
  CQorvWideString copy(w);
  EXPECT_EQ(copy.GetString(), u"\u4F60\u597D");
}

TEST(StringClasses, SyncStringsReadEmptyWhenUnset) {
  CQorvSyncWideString never;
  CQorvSyncWideString empty;
  EXPECT_TRUE(empty.SetText(u""));
  EXPECT_TRUE(never.IsEmpty());
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_EQ(never.GetString().GetString(), u"");
  EXPECT_EQ(empty.GetString().GetString(), u"");
  EXPECT_TRUE(empty.SetAnsiText("\xE4\xBD\xA0"));
  EXPECT_EQ(empty.GetText(), u"\u4F60");
  EXPECT_TRUE(never.SetString(empty));
  EXPECT_EQ(never.GetText(), u"\u4F60");
  never.Clear();
  EXPECT_TRUE(never.IsEmpty());

  CQorvSyncAnsiString ansi;
  EXPECT_TRUE(ansi.IsEmpty());
  EXPECT_TRUE(ansi.SetText("abc"));
  EXPECT_STREQ(ansi.GetString().GetText(), "abc");
}

TEST(StringClasses, SyncStringReadersAlwaysSeeWholeTexts) {
  CQorvSyncWideString shared;
  shared.SetText(u"aaaa");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      shared.SetText(i % 2 ? u"aaaa" : u"bbbbbbbb");
    }
    stop = true;
  });
  int bad = 0;
  while (!stop) {
    std::u16string text = shared.GetText();
    if (text != u"aaaa" && text != u"bbbbbbbb") ++bad;
  }
  writer.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
