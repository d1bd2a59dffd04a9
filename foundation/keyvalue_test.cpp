/*
 * Tests CQorvKeyValueContainer in three stages: first ParseLine on single lines, then whole files
 * in a temporary folder, then values and the cursor with no file at all. The file tests cover line
 * ends, the byte-order mark, bad UTF-8, the line-length cut, appending, missing files and saving.
 * File results are compared as std::map, so the container's own order plays no part.
 */
#include "foundation/keyvalue.h"

#include <gtest/gtest.h>

#include <map>

#include "foundation/stream.h"
#include "foundation/test_temp_folder.h"

namespace {

using Entries = std::map<std::u16string, std::u16string>;

// Restarts the container's single cursor with First and walks it to the end. The std::map sorts
// the pairs, so comparisons ignore the order of enumeration.
Entries AllEntries(CQorvKeyValueContainer& container) {
  Entries out;
  std::u16string key;
  CQorvVariant value;
  for (container.First(); !container.IsEnd(); container.Next()) {
    EXPECT_TRUE(container.GetCurrent(key, value));
    out[key] = value.GetString();
  }
  return out;
}

class KeyValueFileTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(m_folder.IsValid()); }

  std::u16string Write(const std::string& name, const std::string& bytes) {
    WriteFileBytes(m_folder.Bytes(name), bytes);
    return m_folder.Text(name);
  }
  std::u16string PathOf(const std::string& name) { return m_folder.Text(name); }
  static std::string Read(const std::u16string& path) { return ReadFileBytes(ToUtf8(path)); }

  TestTempFolder m_folder;
};

TEST(KeyValueParseLineTest, Table) {
  struct Case {
    const char16_t* line;
    bool pair;
    const char16_t* key;
    const char16_t* value;
  };
  // A false pair means ParseLine refuses the line, and key and value are then not checked. The
  // ";;;" comment is recognised even after blanks. "\n" and the escaped quote are unescaped, but
  // "\t" keeps its backslash. A double quote inside single quotes opens no string, so the "="
  // after it still splits the line.
  const Case cases[] = {
      {u"k=v", true, u"k", u"v"},
      {u"  \t k=v \t ", true, u"k", u"v"},
      {u"a =1", true, u"a ", u"1"},                 // blanks before "=" stay in the key
      {u"a= \x01 1 2 ", true, u"a", u"1 2"},        // the value is trimmed
      {u"   ;;; note=x", false, nullptr, nullptr},  // comment after blanks
      {u";;note=x", true, u";;note", u"x"},         // two semicolons: a pair
      {u"no separator", false, nullptr, nullptr},
      {u"", false, nullptr, nullptr},
      {u"\"a=b\"=c", true, u"a=b", u"c"},            // "=" inside quotes
      {u"x/*=*/y=z", true, u"x/*=*/y", u"z"},        // "=" inside a comment
      {u"\"q\\nr\"=\"s\\tt\\\"\"", true, u"q\nr", u"s\\tt\""},
      {u"q\\nr=s\\n", true, u"q\\nr", u"s\\n"},      // unquoted: literal
      {u"=v", true, u"", u"v"},
      {u"k=\"\"", true, u"k", u""},
      {u"k=\"", true, u"k", u"\""},                  // one quote: too short
      {u"k=a=b", true, u"k", u"a=b"},
      {u"\"unclosed=x", false, nullptr, nullptr},    // an open string hides the "="
      {u"'\"'=1", true, u"'\"'", u"1"},              // a quote between single quotes
  };
  for (const Case& c : cases) {
    // The "unset" starting values are compared only when both sides agree that the line is a pair.
    std::u16string key = u"unset";
    std::u16string value = u"unset";
    bool pair = CQorvKeyValueContainer::ParseLine(c.line, key, value);
    EXPECT_EQ(c.pair, pair) << ToUtf8(c.line);
    if (c.pair && pair) {
      EXPECT_EQ(std::u16string(c.key), key) << ToUtf8(c.line);
      EXPECT_EQ(std::u16string(c.value), value) << ToUtf8(c.line);
    }
  }
}

TEST_F(KeyValueFileTest, EdgeCasesFromOneFile) {
  // This body mixes CR LF, LF and lone CR ends, and includes an empty line, a line with no
  // separator, and a last line with no line end.
  const std::string body =
      "ServiceName=Tamsel\r\n"
      "   ;;; a comment=not a pair\n"
      ";;semi=colons\r"
      "\"quoted=key\"=value\r\n"
      "x/*=*/y = z\n"
      "\"nl\"=\"a\\nb\"\n"
      "raw=a\\nb\n"
      "=empty key\n"
      "twoquotes=\"\"\n"
      "onequote=\"\n"
      "dup=first\n"
      "dup=last\n"
      "\n"
      "no pair here\n"
      "last=no line end";
  const Entries expected{{u"ServiceName", u"Tamsel"},
                         {u";;semi", u"colons"},
                         {u"quoted=key", u"value"},
                         {u"x/*=*/y ", u"z"},
                         {u"nl", u"a\nb"},
                         {u"raw", u"a\\nb"},
                         {u"", u"empty key"},
                         {u"twoquotes", u""},
                         {u"onequote", u"\""},
                         {u"dup", u"last"},
                         {u"last", u"no line end"}};
  // Run once without and once with a UTF-8 mark. The same map is expected both times, so the mark
  // never becomes part of the first key.
  for (const std::string& prefix : {std::string(), std::string("\xEF\xBB\xBF")}) {
    CQorvKeyValueContainer container;
    ASSERT_TRUE(container.LoadFromFile(false, Write("edge.cfg", prefix + body)));
    EXPECT_EQ(expected, AllEntries(container)) << "with mark: " << !prefix.empty();
  }
}

TEST_F(KeyValueFileTest, InvalidUtf8InTheMiddleLosesNothing) {
  // Bad bytes appear in a value and as a whole key, yet every line is still read, giving five
  // entries. The key made of bad bytes is kept as replacement characters, and the value of "bad"
  // contains U+FFFD.
  const std::string body =
      "before=1\n"
      "bad=\xFF\xFE\xC3\n"
      "\x80\x80=lead\n"
      "after=2\n"
      "\xE4\xB8\xAD=\xE6\x96\x87\n";
  CQorvKeyValueContainer container;
  ASSERT_TRUE(container.LoadFromFile(false, Write("bad.cfg", body)));
  Entries entries = AllEntries(container);
  EXPECT_EQ(5u, entries.size());
  EXPECT_EQ(u"1", entries[u"before"]);
  EXPECT_EQ(u"2", entries[u"after"]);
  EXPECT_EQ(u"\u6587", entries[u"\u4E2D"]);
  ASSERT_EQ(1u, entries.count(u"bad"));
  EXPECT_NE(std::u16string::npos, entries[u"bad"].find(u'\uFFFD'));
}

TEST_F(KeyValueFileTest, LongLinesAreCutAtTheLimit) {
  // A line of exactly 8191 bytes with its LF: read whole. One byte more:
  // the last bytes come back as a line of their own.
  const std::string fits = "k=" + std::string(8191 - 2 - 1, 'a');
  // "fits" is 2 + 8188 = 8190 bytes, 8191 with its LF, and is read whole. "cut" holds 2 + 8189 =
  // 8191 bytes before "x=y", so "c" gets 8189 b's and "x=y" is read as a line of its own, giving
  // four entries.
  const std::string cut = "c=" + std::string(8191 - 2, 'b') + "x=y";
  const std::string body = fits + "\n" + cut + "\nnext=1\n";
  CQorvKeyValueContainer container;
  ASSERT_TRUE(container.LoadFromFile(false, Write("long.cfg", body)));
  Entries entries = AllEntries(container);
  EXPECT_EQ(std::u16string(8191 - 3, u'a'), entries[u"k"]);
  EXPECT_EQ(std::u16string(8191 - 2, u'b'), entries[u"c"]);
  EXPECT_EQ(u"y", entries[u"x"]);
  EXPECT_EQ(u"1", entries[u"next"]);
  EXPECT_EQ(4u, entries.size());
}

TEST_F(KeyValueFileTest, AppendAndMissingFiles) {
  CQorvKeyValueContainer container;
  ASSERT_TRUE(container.LoadFromFile(false, Write("a.cfg", "a=1\nb=2\n")));
  // Appending keeps "a", lets the later file's "b=3" replace the earlier value, and adds "c".
  ASSERT_TRUE(container.LoadFromFile(true, Write("b.cfg", "b=3\nc=4\n")));
  EXPECT_EQ((Entries{{u"a", u"1"}, {u"b", u"3"}, {u"c", u"4"}}), AllEntries(container));

  // A failed append leaves all three entries, but without append the container is cleared before
  // the existence check fails.
  EXPECT_FALSE(container.LoadFromFile(true, PathOf("missing.cfg")));
  EXPECT_EQ(3, container.Count());
  EXPECT_FALSE(container.LoadFromFile(false, PathOf("missing.cfg")));
  EXPECT_TRUE(container.IsEmpty());
  // A folder is no file.
  EXPECT_FALSE(container.LoadFromFile(false, FromUtf8(m_folder.Path())));

  ASSERT_TRUE(container.LoadFromFile(false, Write("empty.cfg", "")));
  EXPECT_TRUE(container.IsEmpty());
}

TEST_F(KeyValueFileTest, SaveWritesQuotedLinesWithoutEscaping) {
  CQorvKeyValueContainer container;
  container.SetValue(u"ext", u".html");
  // An empty key is stored but left out by SaveToFile.
  container.SetValue(u"", u"left out");
  container.SetValue(u"bs", u"a\\nb");
  const std::u16string path = PathOf("saved.cfg");
  ASSERT_TRUE(container.SaveToFile(path));
  std::string bytes = Read(path);
  EXPECT_NE(std::string::npos, bytes.find("\"ext\"=\".html\"\r\n"));
  EXPECT_NE(std::string::npos, bytes.find("\"bs\"=\"a\\nb\"\r\n"));
  EXPECT_EQ(std::string::npos, bytes.find("left out"));
  EXPECT_NE(0, bytes.compare(0, 3, "\xEF\xBB\xBF"));

  // Saving does not escape: the backslash and n come back as a line feed.
  CQorvKeyValueContainer again;
  ASSERT_TRUE(again.LoadFromFile(false, path));
  EXPECT_EQ((Entries{{u"ext", u".html"}, {u"bs", u"a\nb"}}), AllEntries(again));

  CQorvKeyValueContainer empty;
  // An empty container still writes the file, with no bytes in it.
  ASSERT_TRUE(empty.SaveToFile(path));
  EXPECT_EQ("", Read(path));
}

TEST(KeyValueContainerTest, ValuesAndCursor) {
  CQorvKeyValueContainer container;
  // "out" is preset so the test can show that a missed key leaves it untouched.
  CQorvVariant out(u"untouched");
  EXPECT_FALSE(container.GetValue(u"x", out));
  EXPECT_EQ(u"untouched", out.GetString());
  std::u16string key;
  EXPECT_FALSE(container.GetCurrent(key, out));  // cursor never set

  EXPECT_TRUE(container.SetValue(u"x", u"1"));
  // The second SetValue replaces the first, so Count stays 1, and the stored text "true" reads
  // back as a true bool.
  EXPECT_TRUE(container.SetValue(u"x", CQorvVariant(u"true")));
  EXPECT_EQ(1, container.Count());
  ASSERT_TRUE(container.GetValue(u"x", out));
  EXPECT_TRUE(out.AsBool());

  container.First();
  ASSERT_FALSE(container.IsEnd());
  // Adding "y" after First ends the walk; AllEntries later restarts with First and sees both keys.
  container.SetValue(u"y", u"2");  // the entries changed: the walk ends
  EXPECT_TRUE(container.IsEnd());
  EXPECT_FALSE(container.GetCurrent(key, out));
  container.Next();
  EXPECT_TRUE(container.IsEnd());
  EXPECT_EQ(2u, AllEntries(container).size());
}

TEST(KeyValueContainerTest, LoadFromStreamReadsFromTheStart) {
  CQorvStream stream;
  // After writing, the stream's position is at its end; LoadFromStream resets it to 0, so both
  // lines are read.
  ASSERT_TRUE(stream.WriteBytes("a=1\r\nb=2", -1));
  CQorvKeyValueContainer container;
  ASSERT_TRUE(container.LoadFromStream(stream));
  EXPECT_EQ((Entries{{u"a", u"1"}, {u"b", u"2"}}), AllEntries(container));
}

}  // namespace
