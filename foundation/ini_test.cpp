/*
 * Exercises CQorvIniFile and its CQorvIniStore on files written into a temporary folder. Each test
 * first writes the raw bytes, then opens the file and checks either the values read back or the
 * file's bytes afterwards. The tests cover lookups, encodings, defaults, buffered and unbuffered
 * reads and writes, refused writes and reopening.
 */
#include "foundation/ini.h"

#include <gtest/gtest.h>


#include "foundation/strings.h"
#include "foundation/test_temp_folder.h"

namespace {

// Builds a UTF-16 file: the mark FF FE, then the text's code units copied byte for byte in the
// host's memory order, two bytes per unit.
std::string Utf16WithMark(const std::u16string& text) {
  return "\xFF\xFE" + std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
}

class IniTest : public testing::Test {
protected:
  // Asserting here stops the test before anything is written into a folder that could not be made.
  void SetUp() override { ASSERT_TRUE(folder.IsValid()); }
  TestTempFolder folder;
};

// One sample for all lookups: a line before any section, quoted, mismatched and empty values, a
// duplicate key, a second section whose name differs only in case, a bracketed name with blanks,
// and tab-indented text.
const char kSample[] =
    "; comment line\n"
    "orphan=before any section\n"
    "[Default]\n"
    "lang = CHS\n"
    "Quoted=\"  spaced  \"\n"
    "single='x'\n"
    "mismatched=\"y'\n"
    "empty=\n"
    "  Spaced Key  =  v 2  \n"
    ";lang=commented out\n"
    "dup=first\n"
    "dup=second\n"
    "eq=a=b\n"
    "no equals sign here\n"
    "[default]\n"
    "onlyInSecond=z\n"
    "[ Other ]\n"
    "Name=Other name\n"
    "\tindented\t=\ttabs\t\n";

TEST_F(IniTest, LookupTable) {
  WriteFileBytes(folder.Bytes("sample.ini"), kSample);
  CQorvIniFile ini(false);
  ASSERT_TRUE(ini.Open(folder.Text("sample.ini")));
  struct Case {
    std::u16string section, key, expected;
  };
  const Case cases[] = {
      {u"Default", u"lang", u"CHS"},
      {u"DEFAULT", u"LANG", u"CHS"},
      {u"default", u"quoted", u"  spaced  "},
      {u"Default", u"single", u"x"},
      {u"Default", u"mismatched", u"\"y'"},
      {u"Default", u"empty", u""},
      {u"Default", u"spaced key", u"v 2"},
      {u"Default", u"dup", u"first"},
      {u"Default", u"eq", u"a=b"},
      {u"Default", u"onlyInSecond", u"<default>"},  // the first section wins
      {u"Default", u"orphan", u"<default>"},
      {u"Default", u"missing", u"<default>"},
      {u"Default", u"no equals sign here", u"<default>"},
      {u"Missing", u"lang", u"<default>"},
      {u"other", u"name", u"Other name"},
      {u"Other", u"indented", u"tabs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.section + u"/" + c.key));
    // Every key that must not be found is expected to return the "<default>" marker, so a key
    // found wrongly fails with its section and key named in the trace.
    EXPECT_EQ(ini.ReadString(c.section, c.key, u"<default>"), c.expected);
  }
  std::vector<std::u16string> names;
  ASSERT_TRUE(ini.GetStore()->ReadSectionNames(names));
  // The second "[default]" adds no name, and "[ Other ]" is listed trimmed, so only two names come
  // back.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Default", u"Other"}));
}

TEST_F(IniTest, EncodingsAndLineEnds) {
  const std::u16string text = u"[Default]\r\nlang=\u4E2D\u6587\r\nnext=1\r\n";
  // The same two keys in four forms: UTF-8 without a mark or a final line end, UTF-8 with a mark
  // and CR LF, UTF-16 with a mark, and lone CR ends.
  const std::pair<const char*, std::string> files[] = {
      {"UTF-8", "[Default]\nlang=\xE4\xB8\xAD\xE6\x96\x87\nnext=1"},
      {"UTF-8 with mark, CR LF", "\xEF\xBB\xBF" + ToUtf8(text)},
      {"UTF-16 with mark", Utf16WithMark(text)},
      {"lone CR", "[Default]\rlang=\xE4\xB8\xAD\xE6\x96\x87\rnext=1\r"},
  };
  for (const auto& [what, bytes] : files) {
    SCOPED_TRACE(what);
    WriteFileBytes(folder.Bytes("enc.ini"), bytes);
    // Each form is read both ways: unbuffered rereads the file on every call, buffered reads it
    // once at Open.
    for (bool buffered : {false, true}) {
      CQorvIniFile ini(buffered);
      ASSERT_TRUE(ini.Open(folder.Text("enc.ini")));
      EXPECT_EQ(ini.ReadString(u"Default", u"lang", u"enu"), u"\u4E2D\u6587");
      EXPECT_EQ(ini.ReadString(u"Default", u"next", u""), u"1");
    }
  }
}

TEST_F(IniTest, DefaultsWhenNothingCanBeRead) {
  CQorvIniFile notOpened(false);
  EXPECT_EQ(notOpened.ReadString(u"Default", u"lang", u"enu"), u"enu");
  EXPECT_FALSE(notOpened.WriteString(u"Default", u"lang", u"chs"));

  CQorvIniFile folderPath(true);
  // A folder exists but cannot be read as a file, so Open fails, leaves nothing open, and later
  // reads give the default.
  EXPECT_FALSE(folderPath.Open(FromUtf8(folder.Path())));
  EXPECT_FALSE(folderPath.IsOpen());
  EXPECT_EQ(folderPath.ReadString(u"Default", u"lang", u"enu"), u"enu");

  CQorvIniFile emptyPath(true);
  EXPECT_FALSE(emptyPath.Open(u""));

  // A missing file opens as an empty one.
  CQorvIniFile missing(false);
  ASSERT_TRUE(missing.Open(folder.Text("lang.cfg")));
  EXPECT_EQ(missing.ReadString(u"Default", u"lang", u"enu"), u"enu");
}

TEST_F(IniTest, UnbufferedReadsSeeChangesOfTheFile) {
  const std::string path = folder.Bytes("lang.cfg");
  WriteFileBytes(path, "[Default]\nlang=chs\n");
  CQorvIniFile direct(false), buffered(true);
  ASSERT_TRUE(direct.Open(folder.Text("lang.cfg")));
  ASSERT_TRUE(buffered.Open(folder.Text("lang.cfg")));
  // The file is rewritten after both opens: the unbuffered object sees the new value, while the
  // buffered one keeps what Open loaded.
  WriteFileBytes(path, "[Default]\nlang=enu\n");
  EXPECT_EQ(direct.ReadString(u"Default", u"lang", u""), u"enu");
  EXPECT_EQ(buffered.ReadString(u"Default", u"lang", u""), u"chs");
}

TEST_F(IniTest, BufferedWritesReachTheFileAtClose) {
  const std::string path = folder.Bytes("lang.cfg");
  const std::string original = "\xEF\xBB\xBF; chosen language\r\n[Default]\r\nLang=enu\r\n\r\n[Other]\r\nx=1\r\n";
  WriteFileBytes(path, original);
  CQorvIniFile ini(true);
  ASSERT_TRUE(ini.Open(FromUtf8(path)));
  EXPECT_FALSE(ini.IsModified());
  // Given in other case, the names still match the existing "Lang" line, which is updated in place
  // with its spelling kept.
  ASSERT_TRUE(ini.WriteString(u"default", u"lang", u"chs"));
  ASSERT_TRUE(ini.WriteString(u"Default", u"Added", u"yes"));
  ASSERT_TRUE(ini.WriteString(u"New", u"k", u"v"));
  EXPECT_TRUE(ini.IsModified());
  EXPECT_EQ(ini.ReadString(u"Default", u"lang", u""), u"chs");
  EXPECT_EQ(ReadFileBytes(path), original);
  // Close writes back because the modified flag is set: "Added" goes after the section's last key
  // and before its blank line, and "[New]" is appended after a new empty line.
  ini.Close();
  EXPECT_FALSE(ini.IsOpen());
  // Comments, spelling of names, the mark and the CR LF ends are kept.
  EXPECT_EQ(ReadFileBytes(path),
            "\xEF\xBB\xBF; chosen language\r\n[Default]\r\nLang=chs\r\nAdded=yes\r\n\r\n"
            "[Other]\r\nx=1\r\n\r\n[New]\r\nk=v\r\n");
}

TEST_F(IniTest, UnbufferedWritesReachTheFileAtOnce) {
  const std::string path = folder.Bytes("list.ini");
  WriteFileBytes(path, Utf16WithMark(u"[A]\r\nName=a\r\n"));
  CQorvIniFile ini(false);
  ASSERT_TRUE(ini.Open(FromUtf8(path)));
  ASSERT_TRUE(ini.WriteString(u"A", u"Caption", u"\u00C4"));
  // An unbuffered write rewrites the file at once and keeps its UTF-16 mark and CR LF ends.
  EXPECT_EQ(ReadFileBytes(path), Utf16WithMark(u"[A]\r\nName=a\r\nCaption=\u00C4\r\n"));
  EXPECT_TRUE(ini.IsModified());

  CQorvIniFile created(false);
  ASSERT_TRUE(created.Open(folder.Text("new.cfg")));
  ASSERT_TRUE(created.WriteString(u"Default", u"lang", u"chs"));
  // A file made from nothing gets the store's defaults: UTF-8 with no mark and LF ends.
  EXPECT_EQ(ReadFileBytes(folder.Bytes("new.cfg")), "[Default]\nlang=chs\n");
}

TEST_F(IniTest, UnmodifiedBufferedFileIsNotWrittenBack) {
  const std::string path = folder.Bytes("lang.cfg");
  WriteFileBytes(path, "[Default]\nlang=chs\n");
  {
    CQorvIniFile ini(true);
    ASSERT_TRUE(ini.Open(FromUtf8(path)));
    // Nothing was written through the object, so the Close run by the destructor leaves this
    // outside change in place.
    WriteFileBytes(path, "[Default]\nlang=enu\n");
  }  // the destructor closes
  EXPECT_EQ(ReadFileBytes(path), "[Default]\nlang=enu\n");
}

TEST_F(IniTest, WritesThatWouldBreakTheFormatAreRefused) {
  const std::string path = folder.Bytes("lang.cfg");
  WriteFileBytes(path, "[Default]\nlang=chs\n");
  CQorvIniFile ini(false);
  ASSERT_TRUE(ini.Open(FromUtf8(path)));
  struct Case {
    std::u16string section, key, value;
  };
  // Each case would add a line break, put "=", ";" or a bracket into a name, leave a name empty,
  // or carry a NUL; the length 3 keeps the NUL in the key.
  const Case cases[] = {
      {u"Default", u"lang", u"chs\n[Admin]\npassword=x"},
      {u"Default", u"lang", u"a\rb"},
      {u"Default", u"a=b", u"v"},
      {u"Default", u"", u"v"},
      {u"Default", u";c", u"v"},
      {u"Default", u"[x]", u"v"},
      {u"De]fault", u"k", u"v"},
      {u"", u"k", u"v"},
      {u"Default", std::u16string(u"k\0x", 3), u"v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.key + u"=" + c.value));
    EXPECT_FALSE(ini.WriteString(c.section, c.key, c.value));
  }
  EXPECT_FALSE(ini.IsModified());
  EXPECT_EQ(ReadFileBytes(path), "[Default]\nlang=chs\n");
}

TEST_F(IniTest, OpenClosesThePreviousFile) {
  WriteFileBytes(folder.Bytes("a.ini"), "[S]\nk=a\n");
  WriteFileBytes(folder.Bytes("b.ini"), "[S]\nk=b\n");
  CQorvIniFile ini(true);
  ASSERT_TRUE(ini.Open(folder.Text("a.ini")));
  ASSERT_TRUE(ini.WriteString(u"S", u"k", u"changed"));
  // The second Open first closes a.ini, which writes its buffered change, and starts b.ini with
  // the flag cleared.
  ASSERT_TRUE(ini.Open(folder.Text("b.ini")));
  EXPECT_FALSE(ini.IsModified());
  EXPECT_EQ(ini.ReadString(u"S", u"k", u""), u"b");
  EXPECT_EQ(ReadFileBytes(folder.Bytes("a.ini")), "[S]\nk=changed\n");
}

}  // namespace
