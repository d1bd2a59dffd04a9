/*
 * Translates English keys through per-language tables and expands printf-like directives in the
 * result. CQorvLocale picks a table by the calling thread's language under m_tablesLock: the
 * thread's own entry in m_threadLanguages, else m_defaultLanguage. It hands that table to
 * CQorvLocaleItem's static Lookup and FormatTextArgs, which also take a null table to give the
 * English text. FormatTextArgs expands a translation strictly through QorvExpandFormat; when the
 * directives and arguments disagree, it expands the English text leniently instead.
 * QorvLocaleStart and QorvLocaleEnd create and destroy g_QorvLocale, and QorvTranslate and
 * FormatByteSize fall back to English while it is null.
 */
#include "foundation/locale.h"

#include <unistd.h>

#include <charconv>
#include <mutex>
#include <new>

#include "foundation/files.h"
#include "foundation/ini.h"
#include "foundation/numbers.h"

CQorvLocale* g_QorvLocale = nullptr;

namespace {

// Writes the value with std::to_chars, which ignores the process locale, and widens each ASCII
// char into out. A conversion that does not fit the 128-char buffer appends nothing. The format
// pack is empty for integers and (general, 15) for floating values.
template <typename Number, typename... Format>
void AppendNumber(std::u16string& out, Number value, Format... format) {
  char digits[128];
  auto result = std::to_chars(digits, digits + sizeof(digits), value, format...);
  if (result.ec == std::errc()) {
    out.append(digits, result.ptr);
  }
}

// The calling thread's id, asked of the system once per thread: every
// translation looks up its thread's language, and a page makes dozens.
int64_t CurrentThreadId() {
  thread_local const int64_t id = static_cast<int64_t>(gettid());
  return id;
}

enum class Directive { Text, Integer, Floating };

// Whether an argument of this kind may fill the directive under strict expansion. An integer
// directive takes signed or unsigned values, a floating one double or long double, and a text one
// only Text, so a None argument fits no directive.
bool Accepts(Directive directive, CQorvFormatArg::Kind kind) {
  using Kind = CQorvFormatArg::Kind;
  switch (directive) {
    case Directive::Text:
      return kind == Kind::Text;
    case Directive::Integer:
      return kind == Kind::Signed || kind == Kind::Unsigned;
    case Directive::Floating:
      return kind == Kind::Double || kind == Kind::LongDouble;
  }
  // Reached only for a Directive value outside the enum's list.
  return false;
}

}  // namespace

// ---- format directives ----

void CQorvFormatArg::AppendTo(std::u16string& out) const {
  switch (m_kind) {
    // None is the trailing sentinel that the FormatText templates append to their argument arrays;
    // it is not counted in count, so it is never expanded.
    case Kind::None:
      break;
    case Kind::Text:
      out += m_text;
      break;
    case Kind::Signed:
      AppendNumber(out, m_signed);
      break;
    case Kind::Unsigned:
      AppendNumber(out, m_unsigned);
      break;
    // The general form with at most 15 significant digits and a full stop,
    // whatever the process locale says.
    case Kind::Double:
      AppendNumber(out, m_double, std::chars_format::general, 15);
      break;
    case Kind::LongDouble:
      AppendNumber(out, m_longDouble, std::chars_format::general, 15);
      break;
  }
}

// Scans text once. Runs without '%' are copied whole, and each '%' is matched against the table.
// Each matched directive consumes the next unused argument, so arguments are used in order and any
// extra ones are ignored. In strict mode, out is left part-filled when the function returns false.
bool QorvExpandFormat(std::u16string_view text, const CQorvFormatArg* args, size_t count,
                      bool strict, std::u16string& out) {
  // The directives in the order they are tried: "%ld" before "%lf", so "%l"
  // with any other letter stays as it is.
  struct Entry {
    std::u16string_view prefix;
    Directive directive;
  };
  static constexpr Entry kDirectives[] = {
      {u"%s", Directive::Text},       {u"%d", Directive::Integer},
      {u"%ld", Directive::Integer},   {u"%f", Directive::Floating},
      {u"%lf", Directive::Floating},  {u"%Lf", Directive::Floating},
  };
  // next indexes the next unused argument; at is the read position in text.
  size_t next = 0;
  size_t at = 0;
  while (at < text.size()) {
    if (text[at] != u'%') {
      // Copies everything up to the next '%', or to the end, in one append.
      size_t end = text.find(u'%', at);
      if (end == std::u16string_view::npos) {
        end = text.size();
      }
      out.append(text.substr(at, end - at));
      at = end;
      continue;
    }
    std::u16string_view rest = text.substr(at);
    const Entry* found = nullptr;
    for (const Entry& entry : kDirectives) {
      // A plain prefix test on the rest of the text. No prefix in the table starts another, so at
      // most one entry can match.
      if (rest.substr(0, entry.prefix.size()) == entry.prefix) {
        found = &entry;
        break;
      }
    }
    if (found == nullptr) {
      // "%%" gives one "%"; any other "%" is copied and takes no argument.
      bool doubled = rest.size() >= 2 && rest[1] == u'%';
      out += u'%';
      // E.g. "%5d %d" with 4: "%5" matches nothing, so "%" is copied and "5d " follows as plain
      // text. Only the last "%d" takes 4, giving "%5d 4".
      at += doubled ? 2 : 1;
      continue;
    }
    at += found->prefix.size();
    // A directive past the last argument: strict mode fails, while lenient mode drops the
    // directive. E.g. "%d %s %s" with (5, "t") gives "5 t ".
    if (next >= count) {
      if (strict) {
        return false;
      }
      continue;
    }
    const CQorvFormatArg& arg = args[next++];
    // Lenient mode inserts a mismatched argument in its own form, so "%f" with the integer 5 gives
    // "5".
    if (strict && !Accepts(found->directive, arg.GetKind())) {
      return false;
    }
    arg.AppendTo(out);
  }
  return true;
}

// ---- CQorvLocaleItem ----

void CQorvLocaleItem::Clear() { CQorvKeyValueContainer::Clear(); }

// A key found in the table wins even when its text is empty; only an absent key falls back. The
// fallback cuts at the first "->": "A->B->C" gives "B->C", and "->" alone gives the empty text.
void CQorvLocaleItem::Lookup(const CQorvLocaleItem* table, const char16_t* key,
                             std::u16string& out) {
  if (table) {
    const CQorvVariant* value = table->Find(key);
    if (value) {
      out = value->GetString();
      return;
    }
  }
  std::u16string_view text = QorvContainers::TextOf(key);
  size_t arrow = text.find(u"->");
  out = arrow == std::u16string_view::npos ? text : text.substr(arrow + 2);
}

std::u16string CQorvLocaleItem::Translate(const char16_t* key) const {
  std::u16string out;
  Lookup(key, out);
  return out;
}

std::u16string CQorvLocaleItem::TranslateText(const std::u16string& key) const {
  return Translate(key.c_str());
}

// Two passes. The looked-up text is expanded strictly; on failure out may hold a partial
// expansion, so it is cleared first. Then the English text is expanded leniently, which cannot
// fail. When the table lacks the key, both passes use the same English text. E.g. a translation
// asking "%s" before "%d", given (3, "x"), fails at "%s", and "Item %d of %s" gives "Item 3 of x".
std::u16string CQorvLocaleItem::FormatTextArgs(const CQorvLocaleItem* table, const char16_t* key,
                                               const CQorvFormatArg* args, size_t count) {
  std::u16string text;
  Lookup(table, key, text);
  std::u16string out;
  if (QorvExpandFormat(text, args, count, true, out)) {
    return out;
  }
  // The translation does not fit the arguments (or the key itself does
  // not): the English text, with whatever arguments there are.
  Lookup(nullptr, key, text);
  out.clear();
  QorvExpandFormat(text, args, count, false, out);
  return out;
}

// ---- CQorvLocale ----

CQorvLocale::~CQorvLocale() { Clear(); }

// The lock is held while the table is found and read, so Clear or a reload, which take the same
// lock, cannot change it mid-lookup. GetCurrentLanguage takes m_threadLanguageLock inside it,
// which follows the lock order. Without a table the lock is dropped before the English fallback,
// which reads no table.
void CQorvLocale::Translate(const char16_t* key, std::u16string& out) {
  std::unique_lock<CQorvLock> hold(m_tablesLock);
  const CQorvLocaleItem* table = m_tables.Get(GetCurrentLanguage());
  if (table) {
    table->Lookup(key, out);
    return;
  }
  hold.unlock();
  CQorvLocaleItem::Lookup(nullptr, key, out);
}

std::u16string CQorvLocale::Translate(const char16_t* key) {
  std::u16string out;
  Translate(key, out);
  return out;
}

std::u16string CQorvLocale::TranslateText(const std::u16string& key) {
  return Translate(key.c_str());
}

std::u16string CQorvLocale::FormatTextArgs(const char16_t* key, const CQorvFormatArg* args,
                                           size_t count) {
  // Same locking as Translate: the whole strict and lenient expansion of a found table runs with
  // m_tablesLock held.
  std::unique_lock<CQorvLock> hold(m_tablesLock);
  const CQorvLocaleItem* table = m_tables.Get(GetCurrentLanguage());
  if (table) {
    return CQorvLocaleItem::FormatTextArgs(table, key, args, count);
  }
  hold.unlock();
  return CQorvLocaleItem::FormatTextArgs(nullptr, key, args, count);
}

// The thread's entry is copied while its lock is held, because other threads insert and remove
// their own entries in the same map. The inner scope releases m_threadLanguageLock before the
// default language's own lock is taken, keeping the lock order. With neither set, the result is
// the empty text.
std::u16string CQorvLocale::GetCurrentLanguage() {
  {
    CQorvAutoLock hold(m_threadLanguageLock);
    const std::u16string* own = m_threadLanguages.Get(CurrentThreadId());
    if (own) {
      return *own;
    }
  }
  return m_defaultLanguage.GetText();
}

void CQorvLocale::SetDefaultLanguage(const std::u16string& language) {
  m_defaultLanguage.SetText(language);
}

// Entries are keyed by the calling thread's id, so a thread only changes its own. The copy is made
// with nothrow new and a caught bad_alloc, so running out of memory returns false rather than
// throwing. If the map refuses the entry the copy is deleted here; otherwise the map holds it.
bool CQorvLocale::SetThreadLanguage(const std::u16string& language) {
  CQorvAutoLock hold(m_threadLanguageLock);
  if (language.empty()) {
    m_threadLanguages.Remove(CurrentThreadId());
    return true;
  }
  std::u16string* copy = new (std::nothrow) std::u16string();
  if (copy == nullptr) {
    return false;
  }
  try {
    *copy = language;
  } catch (const std::bad_alloc&) {
    delete copy;
    return false;
  }
  if (!m_threadLanguages.Set(CurrentThreadId(), copy)) {
    delete copy;
    return false;
  }
  return true;
}

// The empty code is refused before any table is made. The lock is held across the file load, so a
// translating thread waits for the whole load rather than reading a table mid-load. Tables are
// found ignoring case, and a new one keeps the code as given: "DEU" is registered and later found
// as "deu". Each failure before registration deletes the table just made.
bool CQorvLocale::LoadLanguageFile(const std::u16string& language, bool append,
                                   const std::u16string& path) {
  if (language.empty()) {
    return false;
  }
  CQorvAutoLock hold(m_tablesLock);
  CQorvLocaleItem* table = m_tables.Get(language);
  if (table == nullptr) {
    table = new (std::nothrow) CQorvLocaleItem();
    if (table == nullptr) {
      return false;
    }
    try {
      table->SetLanguage(language);
    } catch (const std::bad_alloc&) {
      delete table;
      return false;
    }
    if (!m_tables.Set(language, table)) {
      delete table;
      return false;
    }
  }
  // With append false the file's texts replace the table's, so a failed first load leaves the
  // table empty. With append true the file is merged over the existing texts.
  return table->LoadFromFile(append, path);
}

// Takes m_tablesLock so no translation is reading a table while the map is emptied.
void CQorvLocale::Clear() {
  CQorvAutoLock hold(m_tablesLock);
  m_tables.Clear();
}

bool CQorvLocale::LoadLanguage() { return LoadLanguageFrom(GetExeDir()); }

// Paths are the folder plus relative parts, so for "<root>/app/bin/" the tables come from
// "<root>/app/bin/../../lang/". A missing lang.cfg leaves the default at "enu". The default
// language is set before, and outside, m_tablesLock.
bool CQorvLocale::LoadLanguageFrom(const std::u16string& programFolder) {
  const std::u16string folder = AppendBackslash(programFolder);
  CQorvIniFile ini(false);
  ini.Open(folder + u"lang.cfg");
  SetDefaultLanguage(ini.ReadString(u"Default", u"lang", u"enu"));
  ini.Close();
  // Whatever lang.cfg names, the table loaded is the one of "chs": with
  // another language no table is found and the English texts show.
  if (!LoadLanguageFile(u"chs", false, folder + u"../../lang/qorv_lang.chs")) {
    return false;
  }
  return LoadLanguageFile(u"chs", true, folder + u"../../lang/tamsel_lang.chs");
}

// ---- the process's locale ----

void QorvLocaleStart() {
  // Checks and sets the global without a lock; a second call keeps the first locale.
  if (g_QorvLocale == nullptr) {
    g_QorvLocale = new CQorvLocale();
  }
}

// The global is nulled before the locale is deleted, so later QorvTranslate and QorvFormatText
// calls fall back to English. A second call deletes a null pointer, which does nothing.
void QorvLocaleEnd() {
  CQorvLocale* locale = g_QorvLocale;
  g_QorvLocale = nullptr;
  delete locale;
}

// Without a locale the key still goes through the null-table Lookup, so a context key loses its
// prefix.
std::u16string QorvTranslate(const char16_t* key) {
  if (g_QorvLocale) {
    return g_QorvLocale->Translate(key);
  }
  std::u16string out;
  CQorvLocaleItem::Lookup(nullptr, key, out);
  return out;
}

// E.g. 1536 is 1.5 KB and prints "1.50 KB". 1048575 is 1023.999 KB, which prints "1024.00 KB" at
// two decimals. 5368709120 / 1048576 is exactly 5120 MB. The number is always passed as text, so
// each key's "%s" takes it.
std::u16string CQorvStrings::FormatByteSize(int64_t bytes) {
  std::u16string number;
  const char16_t* key;
  // Negative counts are below 1024 and take this branch: -5 gives "-5 bytes".
  if (bytes < 1024) {
    AppendNumber(number, bytes);
    key = u"CQorvStrings->%s bytes";
  } else if (bytes >= 1048576) {
    number = FloatToText(2, static_cast<long double>(bytes) / 1048576.0L);
    key = u"CQorvStrings->%s MB";
  } else {
    number = FloatToText(2, static_cast<long double>(bytes) / 1024.0L);
    key = u"CQorvStrings->%s KB";
  }
  return QorvFormatText(key, number);
}
