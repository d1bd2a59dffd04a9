// The locale: every text shown to a person comes from an English key
// translated into the current language.
//
// A key is the English text itself ("Load file %s failed.") or the English
// text behind a context and "->" ("Web.Nav.Url->Articles"). A key that the
// current language's table lacks shows the text after its first "->", or
// the whole key when it has none.
//
// Each program has one locale, g_QorvLocale, made by QorvLocaleStart and
// destroyed by QorvLocaleEnd. The database server hands it by pointer to
// the translate plug-in, which reads it with its own build of this code:
// the layout of CQorvLocale and of the classes under it is fixed by this one
// declaration (see the static_asserts at the end), and both modules must be
// built by the same tree with the same flags.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "foundation/containers.h"
#include "foundation/keyvalue.h"
#include "foundation/locks.h"
#include "foundation/strings.h"

// One argument of FormatText, with the kind of value it holds. The value
// is only borrowed: the argument lives for the call it is passed to.
class CQorvFormatArg {
public:
  enum class Kind : uint8_t { None, Text, Signed, Unsigned, Double, LongDouble };

  CQorvFormatArg() = default;
  // Texts for "%s"; a null pointer inserts nothing.
  CQorvFormatArg(const char16_t* text) : m_kind(Kind::Text), m_text(QorvContainers::TextOf(text)) {}
  CQorvFormatArg(const std::u16string& text) : m_kind(Kind::Text), m_text(text) {}
  CQorvFormatArg(std::u16string_view text) : m_kind(Kind::Text), m_text(text) {}
  CQorvFormatArg(std::nullptr_t) : m_kind(Kind::Text) {}
  // Integers for "%d" and "%ld".
  template <typename I,
            std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                 !std::is_same_v<I, char> && !std::is_same_v<I, signed char> &&
                                 !std::is_same_v<I, unsigned char> &&
                                 !std::is_same_v<I, char8_t> && !std::is_same_v<I, char16_t> &&
                                 !std::is_same_v<I, char32_t>,
                             int> = 0>
  CQorvFormatArg(I value) {
    if constexpr (std::is_signed_v<I>) {
      m_kind = Kind::Signed;
      m_signed = value;
    } else {
      m_kind = Kind::Unsigned;
      m_unsigned = value;
    }
  }
  // Floating values for "%f"/"%lf" (float and double) and "%Lf".
  CQorvFormatArg(float value) : m_kind(Kind::Double), m_double(value) {}
  CQorvFormatArg(double value) : m_kind(Kind::Double), m_double(value) {}
  CQorvFormatArg(long double value) : m_kind(Kind::LongDouble), m_longDouble(value) {}
  // No other kind of value can be formatted: these do not compile.
  CQorvFormatArg(bool) = delete;
  CQorvFormatArg(char) = delete;
  CQorvFormatArg(char16_t) = delete;
  CQorvFormatArg(const char*) = delete;

  Kind GetKind() const { return m_kind; }
  // The argument's value as text, in the form its own kind has.
  void AppendTo(std::u16string& out) const;

private:
  Kind m_kind = Kind::None;
  std::u16string_view m_text;
  int64_t m_signed = 0;
  uint64_t m_unsigned = 0;
  double m_double = 0;
  long double m_longDouble = 0;
};

// Expands the format directives of `text` with the arguments, left to
// right: "%s" a text, "%d" and "%ld" an integer, "%f" and "%lf" a double,
// "%Lf" a long double, "%%" one "%"; any other "%" is copied as it is and
// takes no argument. Strict: false (out unfinished) as soon as a directive
// finds no argument or one of another kind. Not strict: a missing argument
// inserts nothing and one of another kind is inserted in its own form.
bool QorvExpandFormat(std::u16string_view text, const CQorvFormatArg* args, size_t count,
                      bool strict, std::u16string& out);

// One language's table: full key (with its context) to translated text.
class CQorvLocaleItem : public CQorvKeyValueContainer {
public:
  CQorvLocaleItem() = default;
  explicit CQorvLocaleItem(const std::u16string& language) : m_language(language) {}
  ~CQorvLocaleItem() override = default;

  // Exactly the container's Clear.
  void Clear() override;

  const std::u16string& GetLanguage() const { return m_language; }
  void SetLanguage(const std::u16string& language) { m_language = language; }

  // The table's text for the key; else the text after the key's first
  // "->"; else the key. A null table stands for an empty one and a null key
  // for the empty text.
  static void Lookup(const CQorvLocaleItem* table, const char16_t* key, std::u16string& out);
  void Lookup(const char16_t* key, std::u16string& out) const { Lookup(this, key, out); }
  std::u16string Translate(const char16_t* key) const;
  std::u16string TranslateText(const std::u16string& key) const;

  // Lookup, then the expansion of the directives with the arguments. A
  // translation whose directives do not fit the arguments is not used: the
  // English text is expanded instead.
  template <typename... Args>
  std::u16string FormatText(const char16_t* key, const Args&... args) const {
    const CQorvFormatArg list[] = {CQorvFormatArg(args)..., CQorvFormatArg()};
    return FormatTextArgs(this, key, list, sizeof...(Args));
  }
  static std::u16string FormatTextArgs(const CQorvLocaleItem* table, const char16_t* key,
                                       const CQorvFormatArg* args, size_t count);

  // Field after those of the container.
  std::u16string m_language;
};

class CQorvLocale {
public:
  CQorvLocale() = default;
  virtual ~CQorvLocale();
  CQorvLocale(const CQorvLocale&) = delete;
  CQorvLocale& operator=(const CQorvLocale&) = delete;

  // The key in the calling thread's current language. Never fails.
  std::u16string Translate(const char16_t* key);
  void Translate(const char16_t* key, std::u16string& out);
  std::u16string TranslateText(const std::u16string& key);

  // Translate, then the directives expanded with the arguments (texts as
  // char16_t pointers or std::u16string, integers, double, long double; a
  // mismatch between a translation and the arguments falls back to the
  // English text).
  template <typename... Args>
  std::u16string FormatText(const char16_t* key, const Args&... args) {
    const CQorvFormatArg list[] = {CQorvFormatArg(args)..., CQorvFormatArg()};
    return FormatTextArgs(key, list, sizeof...(Args));
  }
  std::u16string FormatTextArgs(const char16_t* key, const CQorvFormatArg* args, size_t count);

  // The language set for the calling thread, else the default language.
  std::u16string GetCurrentLanguage();
  void SetDefaultLanguage(const std::u16string& language);
  // Sets the calling thread's own language; an empty code removes it (a
  // thread that set one removes it before it ends).
  bool SetThreadLanguage(const std::u16string& language);

  // Loads a key-value file into the table of the code, creating and
  // registering the table when missing (it stays registered when the load
  // fails). False for an empty code, when memory runs out, or when the file
  // cannot be loaded.
  bool LoadLanguageFile(const std::u16string& language, bool append, const std::u16string& path);
  // Destroys every table.
  void Clear();

  // The start-up sequence of a program: the default language from
  // "lang.cfg" in the program folder (section "Default", key "lang",
  // default "enu"), then the table "chs" from "../../lang/qorv_lang.chs"
  // and, merged over it, "../../lang/tamsel_lang.chs". True when both files
  // were loaded; a missing first file skips the second.
  bool LoadLanguage();
  // The same with the program folder given (ending with '/').
  bool LoadLanguageFrom(const std::u16string& programFolder);

  // Fields, in this order (read directly by the plug-in's build).
  CQorvSyncWideString m_defaultLanguage;  // empty until LoadLanguage
  CQorvLock m_tablesLock;                 // guards m_tables and every table
  CQorvNameIgnoreCaseObjectMap<CQorvLocaleItem*> m_tables;  // code -> table
  CQorvLock m_threadLanguageLock;                           // guards m_threadLanguages
  CQorvIdObjectMap<std::u16string*> m_threadLanguages;      // thread id -> code

  // Lock order: m_tablesLock, then m_threadLanguageLock, then the default
  // language's own lock; nothing takes them the other way round.
};

// The process's locale: null before QorvLocaleStart and after QorvLocaleEnd.
extern CQorvLocale* g_QorvLocale;
// Creates g_QorvLocale (once; later calls do nothing). Called by each
// program at the start of main, before any other thread runs.
void QorvLocaleStart();
// Destroys g_QorvLocale, after the program stopped its other threads.
void QorvLocaleEnd();

// Translate and FormatText through g_QorvLocale; without a locale (before
// the start, or in a library that has none) the English text is used.
std::u16string QorvTranslate(const char16_t* key);
template <typename... Args>
std::u16string QorvFormatText(const char16_t* key, const Args&... args) {
  const CQorvFormatArg list[] = {CQorvFormatArg(args)..., CQorvFormatArg()};
  if (g_QorvLocale) {
    return g_QorvLocale->FormatTextArgs(key, list, sizeof...(Args));
  }
  return CQorvLocaleItem::FormatTextArgs(nullptr, key, list, sizeof...(Args));
}

namespace CQorvStrings {
// The byte count as a translated text: below 1024 (negative counts too) the
// whole number with "CQorvStrings->%s bytes"; from 1048576 on the count of
// MB with two decimals and "CQorvStrings->%s MB"; else KB likewise with
// "CQorvStrings->%s KB". Never fails.
std::u16string FormatByteSize(int64_t bytes);
}  // namespace CQorvStrings

// The layout that the database server and the plug-in share (x86-64,
// libstdc++ of g++ 12 without debug containers). A change of any class
// below, or a build whose standard library lays these out otherwise, stops
// the compilation here instead of failing at run time.
static_assert(sizeof(void*) == 8, "the locale layout is fixed for 64-bit builds");
static_assert(sizeof(std::u16string) == 32);
static_assert(sizeof(CQorvLock) == 40);
static_assert(sizeof(CQorvSyncWideString) == 56);
static_assert(sizeof(CQorvVariant) == 32);
static_assert(sizeof(CQorvMap<CQorvVariant*>) == 72);
static_assert(sizeof(CQorvKeyValueContainer) == 104);
static_assert(sizeof(CQorvNameIgnoreCaseObjectMap<CQorvLocaleItem*>) == 72);
static_assert(sizeof(CQorvIdObjectMap<std::u16string*>) == 72);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(CQorvLocaleItem, m_language) == 104);
static_assert(sizeof(CQorvLocaleItem) == 136);
static_assert(offsetof(CQorvLocale, m_defaultLanguage) == 8);
static_assert(offsetof(CQorvLocale, m_tablesLock) == 64);
static_assert(offsetof(CQorvLocale, m_tables) == 104);
static_assert(offsetof(CQorvLocale, m_threadLanguageLock) == 176);
static_assert(offsetof(CQorvLocale, m_threadLanguages) == 216);
#pragma GCC diagnostic pop
static_assert(sizeof(CQorvLocale) == 288);
