/*
 * Exercises the locale: the English fallback of keys without a table, and directive expansion in
 * strict and lenient modes. It also covers loading tables from a program tree built in a temporary
 * folder, per-thread languages, and translating during reloads. The process-wide locale is tested
 * with byte sizes. LocaleTreeTest gives each test its own folder and CQorvLocale; the last test
 * uses g_QorvLocale and expects it to be null when it starts.
 */
#include "foundation/locale.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "foundation/test_temp_folder.h"

namespace {

// A program tree as the install lays it out: <root>/app/bin/ holds the
// program and lang.cfg; <root>/lang/ holds the translation tables.
class LocaleTreeTest : public ::testing::Test {
protected:
  // Both folders exist before a test writes files. The lang folder is reached from app/bin through
  // "../../lang", as LoadLanguageFrom builds it.
  void SetUp() override {
    ASSERT_TRUE(m_folder.IsValid());
    m_root = m_folder.Path();
    std::filesystem::create_directories(m_root / "app" / "bin");
    std::filesystem::create_directories(m_root / "lang");
  }

  void Write(const std::filesystem::path& relative, const std::string& bytes) {
    WriteFileBytes((m_root / relative).string(), bytes);
  }
  std::u16string BinFolder() const { return FromUtf8((m_root / "app" / "bin").string() + "/"); }
  std::u16string PathOf(const std::filesystem::path& relative) const {
    return FromUtf8((m_root / relative).string());
  }

  TestTempFolder m_folder;
  std::filesystem::path m_root;
  CQorvLocale m_locale;
};

// Only values that a directive can take are accepted as arguments.
static_assert(std::is_constructible_v<CQorvFormatArg, const char16_t*>);
static_assert(std::is_constructible_v<CQorvFormatArg, std::u16string>);
static_assert(std::is_constructible_v<CQorvFormatArg, int32_t>);
static_assert(std::is_constructible_v<CQorvFormatArg, int64_t>);
static_assert(std::is_constructible_v<CQorvFormatArg, double>);
static_assert(std::is_constructible_v<CQorvFormatArg, long double>);
static_assert(!std::is_constructible_v<CQorvFormatArg, bool>);
static_assert(!std::is_constructible_v<CQorvFormatArg, char16_t>);
static_assert(!std::is_constructible_v<CQorvFormatArg, const char*>);
// A const void* matches no constructor except the deleted bool one, so it is refused as well.
static_assert(!std::is_constructible_v<CQorvFormatArg, const void*>);

// Each key goes through both the static Lookup with no table and a CQorvLocale that has loaded
// nothing, and the two must agree. A null key gives the empty text.
TEST(LocaleLookupTest, FallbackRulesWithoutATable) {
  struct Case {
    const char16_t* key;
    const char16_t* expected;
  };
  const Case cases[] = {
      {u"Web.Nav.Url->Articles", u"Articles"},
      {u"A->B->C", u"B->C"},
      {u"Load file %s failed.", u"Load file %s failed."},
      {u"->", u""},
      {u"", u""},
      {nullptr, u""},
  };
  CQorvLocale locale;
  for (const Case& c : cases) {
    std::u16string out;
    CQorvLocaleItem::Lookup(nullptr, c.key, out);
    EXPECT_EQ(std::u16string(c.expected), out);
    EXPECT_EQ(std::u16string(c.expected), locale.Translate(c.key));
  }
  EXPECT_EQ(u"Articles", locale.TranslateText(u"Web.Nav.Url->Articles"));
  // A fresh locale has no default language set, so the current language is empty.
  EXPECT_EQ(u"", locale.GetCurrentLanguage());
}

TEST(LocaleFormatTest, DirectiveTable) {
  CQorvLocaleItem none;
  // An empty table makes every key its own text, so these cases check expansion alone.
  auto expand = [&](const char16_t* key, auto... args) { return none.FormatText(key, args...); };
  EXPECT_EQ(u"5%", expand(u"%d%%", 5));
  EXPECT_EQ(u"%x and 7", expand(u"%x and %d", 7));
  EXPECT_EQ(u"[]", expand(u"[%s]", static_cast<const char16_t*>(nullptr)));
  EXPECT_EQ(u"-3", expand(u"%ld", -3));
  // Neither "%5d" nor "%lu" or "%lx" is a directive: each "%" is copied as it is, and the argument
  // goes to the later "%d".
  EXPECT_EQ(u"%5d 4", expand(u"%5d %d", 4));
  EXPECT_EQ(u"%lu %lx 9", expand(u"%lu %lx %d", 9));
  // 0.1 + 0.2 is not exactly 0.3 as a double, but 15 significant digits round it to "0.3".
  EXPECT_EQ(u"1.5 0.3 2.25", expand(u"%f %lf %Lf", 1.5, 0.1 + 0.2, 2.25L));
  // The general form keeps this 15-digit value whole, and switches to exponent notation for the
  // small value below.
  EXPECT_EQ(u"123456789012345", expand(u"%f", 123456789012345.0));
  EXPECT_EQ(u"1e-06", expand(u"%f", 0.000001));
  EXPECT_EQ(u"a b c", expand(u"%s %s %s", u"a", std::u16string(u"b"), std::u16string_view(u"c")));
  // Integers are not narrowed: a 64-bit 2^40 and an unsigned 4294967295 both print in full through
  // "%d".
  EXPECT_EQ(u"1099511627776 4294967295", expand(u"%d %d", int64_t(1) << 40, 4294967295u));
  EXPECT_EQ(u"-2147483648", expand(u"%d", INT32_MIN));
  EXPECT_EQ(u"100%", expand(u"100%"));
  EXPECT_EQ(u"%", expand(u"%"));
  EXPECT_EQ(u"x", expand(u"Ctx->x", 1));  // unused arguments are ignored
}

// Runs each text strictly and leniently over the same two arguments, the integer 5 and the text
// "t". Lenient expansion always succeeds and places the arguments in order, whatever their kind.
TEST(LocaleFormatTest, ExpandReportsMismatchesWhenStrict) {
  const CQorvFormatArg args[] = {CQorvFormatArg(5), CQorvFormatArg(u"t")};
  struct Case {
    const char16_t* text;
    bool fits;
    const char16_t* lenient;
  };
  const Case cases[] = {
      {u"%d %s", true, u"5 t"},
      {u"%d", true, u"5"},
      {u"%s %d", false, u"5 t"},        // kinds swapped
      {u"%d %s %s", false, u"5 t "},    // one argument too many asked for
      {u"%f %s", false, u"5 t"},        // integer where a double is asked
      {u"%ld %s %%", true, u"5 t %"},
  };
  for (const Case& c : cases) {
    std::u16string strict;
    EXPECT_EQ(c.fits, QorvExpandFormat(c.text, args, 2, true, strict)) << ToUtf8(c.text);
    std::u16string lenient;
    EXPECT_TRUE(QorvExpandFormat(c.text, args, 2, false, lenient));
    EXPECT_EQ(std::u16string(c.lenient), lenient) << ToUtf8(c.text);
  }
}

// lang.cfg names "CHS" in capitals; the table loaded is "chs", and table lookup ignores case, so
// it is found. The first file mixes CRLF endings, quoted and bare keys, and an empty value; the
// second uses LF endings and is merged over the first.
TEST_F(LocaleTreeTest, TranslationsFromBothFilesWithContextKeys) {
  Write("app/bin/lang.cfg", "[Default]\r\nlang=CHS\r\n");
  Write("lang/qorv_lang.chs",
        "\xEF\xBB\xBF;;; library texts\r\n"
        "\"Web.Nav.Url->Articles\"=\"\xE6\x96\x87\xE7\xAB\xA0\"\r\n"
        "Load file %s failed.=\xE5\x8A\xA0\xE8\xBD\xBD %s \xE5\xA4\xB1\xE8\xB4\xA5\r\n"
        "Overridden=first\r\n"
        "Blank=\r\n"
        "\"a=b->c\"=quoted\r\n");
  Write("lang/tamsel_lang.chs", "Overridden=second\nCQorvStrings->%s KB=%s \xE5\x8D\x83\n");
  ASSERT_TRUE(m_locale.LoadLanguageFrom(BinFolder()));
  EXPECT_EQ(u"CHS", m_locale.GetCurrentLanguage());

  struct Case {
    const char16_t* key;
    const char16_t* expected;
  };
  // "Overridden" gives "second" because the second file is loaded with append. "Blank" gives its
  // empty translation, not the key. "a=b->c" shows that a quoted key may hold both "=" and "->".
  const Case cases[] = {
      {u"Web.Nav.Url->Articles", u"\u6587\u7AE0"},
      {u"Web.Nav.Url->Missing", u"Missing"},
      {u"Overridden", u"second"},
      {u"Blank", u""},
      {u"a=b->c", u"quoted"},
      {u"Untranslated", u"Untranslated"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::u16string(c.expected), m_locale.Translate(c.key)) << ToUtf8(c.key);
  }
  // The translation's own "%s" takes the text argument, so strict expansion fits and the English
  // text is not used.
  EXPECT_EQ(u"\u52A0\u8F7D x.txt \u5931\u8D25",
            m_locale.FormatText(u"Load file %s failed.", u"x.txt"));
}

// Each pass rewrites lang.cfg and reloads the same locale. Only a "chs" table is ever loaded, so
// the translation shows just when the default is "chs", in any case.
TEST_F(LocaleTreeTest, OnlyChsShowsTranslations) {
  Write("lang/qorv_lang.chs", "Yes=\xE6\x98\xAF\n");
  Write("lang/tamsel_lang.chs", "");
  for (const char* language : {"enu", "chs", "Chs", "deu"}) {
    Write("app/bin/lang.cfg", std::string("[Default]\nlang=") + language + "\n");
    ASSERT_TRUE(m_locale.LoadLanguageFrom(BinFolder())) << language;
    bool chinese = std::string(language) == "chs" || std::string(language) == "Chs";
    EXPECT_EQ(chinese ? u"\u662F" : u"Yes", m_locale.Translate(u"Yes")) << language;
  }
  // Without lang.cfg the default is "enu".
  std::filesystem::remove(m_root / "app/bin/lang.cfg");
  // With lang.cfg gone the default "enu" applies, and the loaded "chs" table goes unused.
  ASSERT_TRUE(m_locale.LoadLanguageFrom(BinFolder()));
  EXPECT_EQ(u"enu", m_locale.GetCurrentLanguage());
  EXPECT_EQ(u"Yes", m_locale.Translate(u"Yes"));
}

// No qorv_lang.chs exists, so LoadLanguageFrom returns false before reading tamsel_lang.chs. The
// "chs" table still stays registered and empty, so "Yes" falls back to itself.
TEST_F(LocaleTreeTest, AMissingFirstFileSkipsTheSecond) {
  Write("app/bin/lang.cfg", "[Default]\nlang=chs\n");
  Write("lang/tamsel_lang.chs", "Yes=second\n");
  EXPECT_FALSE(m_locale.LoadLanguageFrom(BinFolder()));
  ASSERT_NE(nullptr, m_locale.m_tables.Get(u"chs"));
  EXPECT_TRUE(m_locale.m_tables.Get(u"chs")->IsEmpty());
  EXPECT_EQ(u"Yes", m_locale.Translate(u"Yes"));

  Write("lang/qorv_lang.chs", "Yes=first\nNo=first\n");
  // With both files, the second is merged over the first: "Yes" comes from the second and "No"
  // from the first.
  ASSERT_TRUE(m_locale.LoadLanguageFrom(BinFolder()));
  EXPECT_EQ(u"second", m_locale.Translate(u"Yes"));
  EXPECT_EQ(u"first", m_locale.Translate(u"No"));
  // A second missing file: false, and the first file's texts stay.
  std::filesystem::remove(m_root / "lang/tamsel_lang.chs");
  // The first file is reloaded without append and replaces the merged "Yes"; the failed second
  // load then changes nothing.
  EXPECT_FALSE(m_locale.LoadLanguageFrom(BinFolder()));
  EXPECT_EQ(u"first", m_locale.Translate(u"Yes"));
}

// An empty code is refused with no table made, and a failed load still registers its table. Codes
// match ignoring case, while the stored code keeps its spelling, and a later append reuses the
// same table.
TEST_F(LocaleTreeTest, LoadLanguageFileRules) {
  Write("t.chs", "k=v\n");
  EXPECT_FALSE(m_locale.LoadLanguageFile(u"", false, PathOf("t.chs")));
  EXPECT_EQ(0, m_locale.m_tables.Count());
  EXPECT_FALSE(m_locale.LoadLanguageFile(u"DEU", false, PathOf("none.chs")));
  ASSERT_NE(nullptr, m_locale.m_tables.Get(u"deu"));  // registered all the same
  EXPECT_EQ(u"DEU", m_locale.m_tables.Get(u"deu")->GetLanguage());
  EXPECT_TRUE(m_locale.LoadLanguageFile(u"deu", true, PathOf("t.chs")));
  EXPECT_EQ(1, m_locale.m_tables.Count());
  // The default "Deu" finds the table registered as "DEU".
  m_locale.SetDefaultLanguage(u"Deu");
  EXPECT_EQ(u"v", m_locale.Translate(u"k"));
  // After Clear no table exists, so the key is its own text again.
  m_locale.Clear();
  EXPECT_EQ(0, m_locale.m_tables.Count());
  EXPECT_EQ(u"k", m_locale.Translate(u"k"));
}

// Each translation is expanded strictly against the call's arguments; on a mismatch the English
// text after "Ctx->" is expanded instead.
TEST_F(LocaleTreeTest, MismatchedTranslationsFallBackToTheEnglishText) {
  Write("t.chs",
        "Ctx->Item %d of %s=\xE9\xA1\xB9 %s / %d\n"        // kinds swapped
        "Ctx->Too many %s=%s %s %s\n"                      // asks for more
        "Ctx->Fewer %d and %s=only %d\n"                    // asks for less: fits
        "Ctx->Wide %ld=%f\n"                                // integer read as double
        "Ctx->Percent %d%%=%d%%%%\n");
  ASSERT_TRUE(m_locale.LoadLanguageFile(u"chs", false, PathOf("t.chs")));
  m_locale.SetDefaultLanguage(u"chs");
  // The translation puts "%s" first, where the integer 3 is, so the English text is used.
  EXPECT_EQ(u"Item 3 of x", m_locale.FormatText(u"Ctx->Item %d of %s", 3, u"x"));
  // The translation asks for three texts but gets one argument.
  EXPECT_EQ(u"Too many a", m_locale.FormatText(u"Ctx->Too many %s", u"a"));
  // Fewer directives than arguments still fit; the unused "b" is ignored.
  EXPECT_EQ(u"only 1", m_locale.FormatText(u"Ctx->Fewer %d and %s", 1, u"b"));
  // "%f" refuses an integer, so the English "%ld" prints -7.
  EXPECT_EQ(u"Wide -7", m_locale.FormatText(u"Ctx->Wide %ld", -7));
  // The translation "%d%%%%" fits and gives "9%%", each "%%" becoming one "%".
  EXPECT_EQ(u"9%%", m_locale.FormatText(u"Ctx->Percent %d%%", 9));
  // A key that does not fit its own arguments inserts the arguments in
  // order, each in its own form, and nothing for a missing one.
  EXPECT_EQ(u"Missing 2 and ", m_locale.FormatText(u"Missing %s and %d", 2));
}

// The worker's own language overrides the default "enu" only for the worker. Clearing it returns
// the worker to the default and removes its map entry. The main thread never sets one, so it sees
// the default throughout.
TEST_F(LocaleTreeTest, ThreadLanguageOverridesTheDefault) {
  Write("t.chs", "Hello=\xE4\xBD\xA0\xE5\xA5\xBD\n");
  ASSERT_TRUE(m_locale.LoadLanguageFile(u"chs", false, PathOf("t.chs")));
  m_locale.SetDefaultLanguage(u"enu");
  std::u16string inThread;
  std::u16string afterClear;
  std::thread worker([&] {
    m_locale.SetThreadLanguage(u"chs");
    inThread = m_locale.Translate(u"Hello");
    m_locale.SetThreadLanguage(u"");
    afterClear = m_locale.Translate(u"Hello");
  });
  worker.join();
  EXPECT_EQ(u"\u4F60\u597D", inThread);
  EXPECT_EQ(u"Hello", afterClear);
  EXPECT_EQ(u"Hello", m_locale.Translate(u"Hello"));
  EXPECT_EQ(0, m_locale.m_threadLanguages.Count());
}

// Four readers translate while the main thread reloads both files twenty times. Every read must be
// the first file's text, the second's, or the key, never anything else. At the end the second
// file, merged last, supplies "B".
TEST_F(LocaleTreeTest, TranslatingWhileReloading) {
  Write("app/bin/lang.cfg", "[Default]\nlang=chs\n");
  Write("lang/qorv_lang.chs", "Key=A\n");
  Write("lang/tamsel_lang.chs", "Key=B\n");
  ASSERT_TRUE(m_locale.LoadLanguageFrom(BinFolder()));
  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::u16string text = m_locale.FormatText(u"Key");
        if (text != u"A" && text != u"B" && text != u"Key") {
          ++unexpected;
        }
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(m_locale.LoadLanguageFrom(BinFolder()));
  }
  stop = true;
  for (std::thread& reader : readers) {
    reader.join();
  }
  EXPECT_EQ(0, unexpected.load());
  EXPECT_EQ(u"B", m_locale.Translate(u"Key"));
}

// Relies on no earlier test leaving g_QorvLocale set.
TEST_F(LocaleTreeTest, ProcessLocaleAndByteSizes) {
  ASSERT_EQ(nullptr, g_QorvLocale);
  // Without a process locale, both translation and byte sizes still work from the English keys.
  EXPECT_EQ(u"Articles", QorvTranslate(u"Web.Nav.Url->Articles"));
  EXPECT_EQ(u"1.50 KB", CQorvStrings::FormatByteSize(1536));

  QorvLocaleStart();
  CQorvLocale* first = g_QorvLocale;
  ASSERT_NE(nullptr, first);
  // A second start keeps the first locale.
  QorvLocaleStart();
  EXPECT_EQ(first, g_QorvLocale);

  struct Case {
    int64_t bytes;
    const char16_t* expected;
  };
  // 1048575 is just under 1048576, so it takes the KB branch: 1023.999 KB rounds to "1024.00" at
  // two decimals.
  const Case cases[] = {
      {0, u"0 bytes"},          {1023, u"1023 bytes"},   {-5, u"-5 bytes"},
      {1024, u"1.00 KB"},       {1536, u"1.50 KB"},      {1048575, u"1024.00 KB"},
      {1048576, u"1.00 MB"},    {5368709120, u"5120.00 MB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::u16string(c.expected), CQorvStrings::FormatByteSize(c.bytes)) << c.bytes;
  }
  // Once a "chs" table holding the KB key is the default, FormatByteSize uses that translation,
  // while the bytes key stays English.
  Write("t.chs", "CQorvStrings->%s KB=%s \xE5\x8D\x83\xE5\xAD\x97\xE8\x8A\x82\n");
  ASSERT_TRUE(g_QorvLocale->LoadLanguageFile(u"chs", false, PathOf("t.chs")));
  g_QorvLocale->SetDefaultLanguage(u"chs");
  EXPECT_EQ(u"1.50 \u5343\u5B57\u8282", CQorvStrings::FormatByteSize(1536));
  EXPECT_EQ(u"12 bytes", QorvFormatText(u"CQorvStrings->%s bytes", u"12"));

  QorvLocaleEnd();
  // QorvLocaleEnd nulls the global, so translations after this point fall back to English.
  EXPECT_EQ(nullptr, g_QorvLocale);
  QorvLocaleEnd();  // harmless
}

}  // namespace
