/*
 * Implements heap-held text buffers, lock-guarded shared strings, code page conversions, and
 * helpers for splitting, replacing, number parsing, HTML encoding and comparison. CQorvStringBase
 * owns a zero-filled buffer from ProcessHeapReAlloc, and its byte and UTF-16 subclasses hand out
 * an empty member when no buffer exists. The synchronized strings keep a NUL-terminated heap copy
 * under their lock and hand out std::string or std::u16string copies, so callers work on the text
 * after the lock is released. Every conversion goes through ConvertCounted, which maps CP_ACP to a
 * process-wide atomic page and calls QorvCodePage::Encode or Decode. The integer readers saturate
 * at the type's limits, and the float reader maps out-of-range input to the largest value or zero.
 */
#include "foundation/strings.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>

#include "foundation/codepage.h"
#include "foundation/heap.h"

// ---------------------------------------------------------------------------
// String classes

CQorvStringBase::~CQorvStringBase() {
  // Naming the base class makes the destructor free the buffer through this class's own Clear.
  CQorvStringBase::Clear();
}

// Leaves a usable empty string: the subclasses' GetText falls back to their empty member once
// m_buffer is null.
void CQorvStringBase::Clear() {
  ProcessHeapFree(m_buffer);
  m_buffer = nullptr;
  m_length = 0;
  m_capacity = 0;
}

// Sets the fields without releasing m_buffer; the constructors call it before any buffer exists.
void CQorvStringBase::Init() {
  m_buffer = nullptr;
  m_length = 0;
  m_capacity = 0;
}

// Returns false only when the heap cannot grow the buffer, and then the string is left empty
// rather than holding its old text.
bool CQorvStringBase::SetCharacters(const void* source, int32_t count, size_t unit) {
  if (source == nullptr || count == 0) {
    Clear();
    return true;
  }
  // One extra unit holds the terminator, so 5 UTF-16 units need (5 + 1) * 2 = 12 bytes.
  size_t bytes = (static_cast<size_t>(count) + 1) * unit;
  void* buffer = ProcessHeapReAlloc(m_buffer, bytes);
  if (buffer == nullptr) {
    Clear();
    return false;
  }
  m_buffer = buffer;
  // Zero-filling supplies the terminator and the zero units left behind when the copy below stops
  // early.
  std::memset(buffer, 0, bytes);
  // The copy stops at a NUL within the counted characters; the rest stays
  // zero while the length still counts them all.
  if (unit == 1) {
    const char* from = static_cast<const char*>(source);
    char* to = static_cast<char*>(buffer);
    for (int32_t i = 0; i < count && from[i] != 0; ++i) to[i] = from[i];
  } else {
    const char16_t* from = static_cast<const char16_t*>(source);
    char16_t* to = static_cast<char16_t*>(buffer);
    for (int32_t i = 0; i < count && from[i] != 0; ++i) to[i] = from[i];
  }
  // Length and capacity are both the requested count, even when an embedded NUL ended the copy
  // sooner.
  m_length = count;
  m_capacity = count;
  return true;
}

// Any negative count on non-null bytes becomes the strlen length; null bytes go straight to
// SetCharacters, which clears.
bool CQorvStringBase::SetAnsiText(const char* bytes, int32_t count) {
  if (bytes != nullptr && count < 0) {
    count = static_cast<int32_t>(std::strlen(bytes));
  }
  return SetCharacters(bytes, count, 1);
}

bool CQorvStringBase::SetWideText(const char16_t* text, int32_t count) {
  if (text != nullptr && count < 0) {
    count = static_cast<int32_t>(std::char_traits<char16_t>::length(text));
  }
  return SetCharacters(text, count, sizeof(char16_t));
}

// With null bytes the string stays empty; the default count of -1 reads up to the first NUL.
CQorvAnsiString::CQorvAnsiString(const char* bytes, int32_t count) {
  Init();
  if (bytes != nullptr) {
    CQorvStringBase::SetAnsiText(bytes, count);
  }
}

void CQorvAnsiString::Init() {
  CQorvStringBase::Init();
  m_empty = 0;
}

const char* CQorvAnsiString::GetText() const {
  // Never null, so callers can pass the result straight to C string functions.
  return m_buffer ? static_cast<const char*>(m_buffer) : &m_empty;
}

CQorvWideString::CQorvWideString(const char16_t* text) {
  Init();
  if (text != nullptr) {
    CQorvStringBase::SetWideText(text, -1);
  }
}

// Goes through c_str, so the copy ends at the first NUL inside the std::u16string.
CQorvWideString::CQorvWideString(const std::u16string& text) : CQorvWideString(text.c_str()) {}

// Copies only up to the other string's first NUL, so its recorded length may be longer than the
// copy's.
CQorvWideString::CQorvWideString(const CQorvWideString& other) : CQorvStringBase() {
  Init();
  SetWideText(other.GetText(), -1);
}

CQorvWideString& CQorvWideString::operator=(const CQorvWideString& other) {
  // Without this check SetCharacters would reallocate the very buffer it is about to read from.
  if (this != &other) {
    SetWideText(other.GetText(), -1);
  }
  return *this;
}

void CQorvWideString::Init() {
  CQorvStringBase::Init();
  m_empty = 0;
}

const char16_t* CQorvWideString::GetText() const {
  return m_buffer ? static_cast<const char16_t*>(m_buffer) : &m_empty;
}

namespace {

// Makes copy hold a NUL-terminated duplicate of text, reusing its allocation; a null text stores
// an empty text. For "abc" it asks for (3 + 1) units.
template <typename C>
bool ReplaceCopy(C*& copy, const C* text) {
  size_t length = text ? std::char_traits<C>::length(text) : 0;
  C* buffer = static_cast<C*>(ProcessHeapReAlloc(copy, (length + 1) * sizeof(C)));
  // On failure the old copy is freed too, so the owner reads as empty instead of holding stale
  // text.
  if (buffer == nullptr) {
    ProcessHeapFree(copy);
    copy = nullptr;
    return false;
  }
  if (length) {
    std::memcpy(buffer, text, length * sizeof(C));
  }
  buffer[length] = 0;
  copy = buffer;
  return true;
}

}  // namespace

CQorvSyncWideString::~CQorvSyncWideString() {
  Clear();
}

// The text is copied out under the lock first; the CQorvWideString is built after the lock is
// released.
CQorvWideString CQorvSyncWideString::GetString() {
  std::u16string text = GetText();
  return CQorvWideString(text.c_str());
}

void CQorvSyncWideString::GetString(CQorvWideString& out) {
  std::u16string text = GetText();
  out.SetWideText(text.c_str(), -1);
}

std::u16string CQorvSyncWideString::GetText() {
  CQorvAutoLock hold(m_lock);
  return m_copy ? std::u16string(m_copy) : std::u16string();
}

// A null text is stored as an empty text, so after a successful call m_copy is never null.
bool CQorvSyncWideString::SetText(const char16_t* text) {
  CQorvAutoLock hold(m_lock);
  return ReplaceCopy(m_copy, text ? text : u"");
}

bool CQorvSyncWideString::SetString(const CQorvWideString& other) {
  return SetText(other.GetText());
}

bool CQorvSyncWideString::SetString(CQorvSyncWideString& other) {
  if (&other == this) {
    return true;
  }
  // Read the other text under its own lock first, then store it under ours,
  // so two strings copied into each other from two threads never deadlock.
  std::u16string text = other.GetText();
  return SetText(text.c_str());
}

// Converts through the ANSI code page including the terminator; when conversion fails the stored
// text becomes empty rather than staying unchanged.
bool CQorvSyncWideString::SetAnsiText(const char* bytes) {
  std::u16string text;
  bool ok = CQorvStrings::AnsiToString(bytes ? bytes : "", -1, text);
  if (!ok) {
    SetText(u"");
    return false;
  }
  return SetText(text.c_str());
}

bool CQorvSyncWideString::IsEmpty() {
  CQorvAutoLock hold(m_lock);
  return m_copy == nullptr || m_copy[0] == 0;
}

// Holding the lock stops a reader from copying m_copy while it is being freed.
void CQorvSyncWideString::Clear() {
  CQorvAutoLock hold(m_lock);
  ProcessHeapFree(m_copy);
  m_copy = nullptr;
}

CQorvSyncAnsiString::~CQorvSyncAnsiString() {
  Clear();
}

// The explicit size is exact because a std::string built from a C string holds no embedded NUL.
CQorvAnsiString CQorvSyncAnsiString::GetString() {
  std::string text = GetText();
  return CQorvAnsiString(text.c_str(), static_cast<int32_t>(text.size()));
}

std::string CQorvSyncAnsiString::GetText() {
  CQorvAutoLock hold(m_lock);
  return m_copy ? std::string(m_copy) : std::string();
}

bool CQorvSyncAnsiString::SetText(const char* bytes) {
  CQorvAutoLock hold(m_lock);
  return ReplaceCopy(m_copy, bytes ? bytes : "");
}

bool CQorvSyncAnsiString::IsEmpty() {
  CQorvAutoLock hold(m_lock);
  return m_copy == nullptr || m_copy[0] == 0;
}

void CQorvSyncAnsiString::Clear() {
  CQorvAutoLock hold(m_lock);
  ProcessHeapFree(m_copy);
  m_copy = nullptr;
}

// ---------------------------------------------------------------------------
// Conversions

namespace CQorvStrings {

namespace {

// Process-wide page that CP_ACP stands for; atomic so it may be changed while other threads
// convert.
std::atomic<uint32_t> g_ansiCodePage{CP_UTF8};

// For example, with the page set to 1252, CP_ACP (0) resolves to 1252 while 65001 passes through
// unchanged.
uint32_t ResolvePage(uint32_t codePage) {
  return codePage == CP_ACP ? g_ansiCodePage.load() : codePage;
}

// The number of input units to convert: -1 means up to and including the
// terminating NUL.
template <typename C>
size_t InputCount(const C* input, int32_t count) {
  // Any negative count, not only -1, reads to the NUL and counts it: "ab" gives 3.
  if (count < 0) {
    return std::char_traits<C>::length(input) + 1;
  }
  return static_cast<size_t>(count);
}

// Drops the converted terminator that InputCount included, and everything after an embedded NUL:
// "ab\0cd" becomes "ab".
template <typename S>
void CutAtNul(S& text) {
  size_t nul = text.find(typename S::value_type(0));
  if (nul != S::npos) {
    text.resize(nul);
  }
}

}  // namespace

uint32_t GetAnsiCodePage() {
  return g_ansiCodePage.load();
}

void SetAnsiCodePage(uint32_t codePage) {
  // CP_ACP is stored as UTF-8 so the stored page is never 0, which keeps ResolvePage from ever
  // handing CP_ACP on to the converter.
  g_ansiCodePage.store(codePage == CP_ACP ? CP_UTF8 : codePage);
}

namespace {

// The shared frame of both directions: the count rules, the failure
// result (empty and false) and the cut at the first NUL.
template <typename In, typename Out, typename Convert>
bool ConvertCounted(uint32_t codePage, const In* input, int32_t count, Out& out, Convert convert) {
  out.clear();
  // A count of 0 succeeds with an empty result even when the input pointer is null.
  if (count == 0) {
    return true;
  }
  // A null input with any other count fails, with out already cleared.
  if (input == nullptr) {
    return false;
  }
  try {
    // The converter must return false on failure; out is then cleared so a partial result never
    // escapes.
    if (!convert(ResolvePage(codePage), input, InputCount(input, count), out)) {
      out.clear();
      return false;
    }
    CutAtNul(out);
  } catch (const std::bad_alloc&) {
    out.clear();
    return false;
  }
  return true;
}

}  // namespace

bool WideToCodePage(uint32_t codePage, const char16_t* text, int32_t count, std::string& out) {
  return ConvertCounted(codePage, text, count, out, QorvCodePage::Encode);
}

bool CodePageToString(uint32_t codePage, const char* bytes, int32_t count, std::u16string& out) {
  return ConvertCounted(codePage, bytes, count, out, QorvCodePage::Decode);
}

// Both failure kinds, conversion and heap, give null; the caller frees a non-null result with
// ProcessHeapFree.
char* WideToCodePageAlloc(uint32_t codePage, const char16_t* text, int32_t count) {
  std::string bytes;
  if (!WideToCodePage(codePage, text, count, bytes)) {
    return nullptr;
  }
  // The extra byte copies the terminator that c_str provides.
  char* result = static_cast<char*>(ProcessHeapAlloc(bytes.size() + 1));
  if (result != nullptr) {
    std::memcpy(result, bytes.c_str(), bytes.size() + 1);
  }
  return result;
}

char16_t* CodePageToWideAlloc(uint32_t codePage, const char* bytes, int32_t count) {
  std::u16string text;
  if (!CodePageToString(codePage, bytes, count, text)) {
    return nullptr;
  }
  auto* result = static_cast<char16_t*>(ProcessHeapAlloc((text.size() + 1) * sizeof(char16_t)));
  if (result != nullptr) {
    std::memcpy(result, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  }
  return result;
}

bool WideToAnsi(const char16_t* text, int32_t count, std::string& out) {
  return WideToCodePage(CP_ACP, text, count, out);
}

bool WideToUtf8(const char16_t* text, int32_t count, std::string& out) {
  return WideToCodePage(CP_UTF8, text, count, out);
}

// The explicit size includes every unit, but the result still ends at the first NUL in the text.
bool StringToAnsi(const std::u16string& text, std::string& out) {
  return WideToCodePage(CP_ACP, text.data(), static_cast<int32_t>(text.size()), out);
}

bool StringToUtf8(const std::u16string& text, std::string& out) {
  return WideToCodePage(CP_UTF8, text.data(), static_cast<int32_t>(text.size()), out);
}

// Failure is not reported here: an unconvertible text comes back as an empty string.
std::string StringToUtf8Text(const std::u16string& text) {
  std::string out;
  StringToUtf8(text, out);
  return out;
}

bool AnsiToString(const char* bytes, int32_t count, std::u16string& out) {
  return CodePageToString(CP_ACP, bytes, count, out);
}

bool Utf8ToString(const char* bytes, int32_t count, std::u16string& out) {
  return CodePageToString(CP_UTF8, bytes, count, out);
}

std::u16string Utf8ToStringText(const char* bytes, int32_t count) {
  std::u16string out;
  Utf8ToString(bytes, count, out);
  return out;
}

std::u16string Utf8ToStringText(const std::string& bytes) {
  std::u16string out;
  Utf8ToString(bytes.data(), static_cast<int32_t>(bytes.size()), out);
  return out;
}

bool Utf8TextToString(const std::string& bytes, std::u16string& out) {
  return Utf8ToString(bytes.data(), static_cast<int32_t>(bytes.size()), out);
}

// Goes through UTF-16; if either step fails, out is empty and false is returned.
bool AnsiToUtf8(const char* bytes, int32_t count, std::string& out) {
  std::u16string text;
  if (!AnsiToString(bytes, count, text) || !StringToUtf8(text, out)) {
    out.clear();
    return false;
  }
  return true;
}

bool Utf8ToAnsi(const char* bytes, int32_t count, std::string& out) {
  std::u16string text;
  if (!Utf8ToString(bytes, count, text) || !StringToAnsi(text, out)) {
    out.clear();
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Splitting, replacing and small helpers

void SplitFirst(const std::u16string& text, const std::u16string& separator,
                std::u16string& left, std::u16string& right) {
  // An empty or absent separator leaves the whole text in left. "a=b=c" with "=" gives left "a"
  // and right "b=c".
  size_t at = separator.empty() ? std::u16string::npos : text.find(separator);
  if (at == std::u16string::npos) {
    left = text;
    right.clear();
    return;
  }
  // Both pieces are taken before left is assigned, so left may be the same string as text.
  std::u16string before = text.substr(0, at);
  right = text.substr(at + separator.size());
  left = std::move(before);
}

// Returns the number of parts. With separators {",", ";"} the text "a;b,c" is cut at ",", because
// that separator comes first in the list, giving "a;b" and "c".
int32_t Split(const std::u16string& text, const std::vector<std::u16string>& separators,
              std::vector<std::u16string>& parts) {
  parts.clear();
  size_t rest = 0;
  for (;;) {
    // The first separator of the list that occurs anywhere in the rest
    // decides the cut.
    size_t at = std::u16string::npos;
    size_t length = 0;
    for (const std::u16string& separator : separators) {
      if (separator.empty()) {
        continue;
      }
      size_t found = text.find(separator, rest);
      if (found != std::u16string::npos) {
        at = found;
        length = separator.size();
        break;
      }
    }
    if (at == std::u16string::npos) {
      parts.push_back(text.substr(rest));
      return static_cast<int32_t>(parts.size());
    }
    // Adjacent separators give no empty part, but the last part is always added: "a," gives {"a",
    // ""} and "" gives {""}.
    if (at != rest) {
      parts.push_back(text.substr(rest, at - rest));
    }
    rest = at + length;
  }
}

std::u16string LowerCaseLocale(const std::u16string& text) {
  // Created once, on the first call; if the locale does not exist, only ASCII letters are folded.
  static locale_t utf8Locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::u16string lower(text);
  for (char16_t& unit : lower) {
    // ASCII letters fold without the locale: 'A' (65) becomes 'a' (97).
    if (unit < 0x80) {
      if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit + 32);
    } else if (utf8Locale != static_cast<locale_t>(nullptr) && (unit < 0xD800 || unit > 0xDFFF)) {
      wint_t folded = towlower_l(static_cast<wint_t>(unit), utf8Locale);
      // Keep positions one to one: only a fold that stays one code unit.
      if (folded < 0x10000 && (folded < 0xD800 || folded > 0xDFFF)) {
        unit = static_cast<char16_t>(folded);
      }
    }
  }
  return lower;
}

// An empty pattern returns the text unchanged. Matches are taken left to right without overlap and
// the replacement is not scanned again: "aaa" with "aa" to "b" gives "ba".
std::u16string Replace(bool caseSensitive, const std::u16string& text,
                       const std::u16string& pattern, const std::u16string& replacement) {
  if (pattern.empty()) {
    return text;
  }
  // The lower-casing keeps positions one to one, so the whole text can be
  // lower-cased once and the positions found there applied to the text.
  const std::u16string lowerPattern = caseSensitive ? pattern : LowerCaseLocale(pattern);
  const std::u16string lowerText = caseSensitive ? std::u16string() : LowerCaseLocale(text);
  const std::u16string& haystack = caseSensitive ? text : lowerText;
  std::u16string result;
  size_t from = 0;
  for (;;) {
    size_t at = haystack.find(lowerPattern, from);
    if (at == std::u16string::npos) {
      result.append(text, from, std::u16string::npos);
      return result;
    }
    result.append(text, from, at - from);
    result.append(replacement);
    // The pattern's length holds in the haystack too, because lower-casing never changes a text's
    // length.
    from = at + pattern.size();
  }
}

// Unlike the conversions, a negative count gives an empty string here. "abc" with count 5 gives
// "abc".
std::u16string MakeString(const char16_t* text, int32_t count) {
  if (text == nullptr || count <= 0) {
    return std::u16string();
  }
  // Never read past the text's terminating NUL.
  size_t length = 0;
  while (length < static_cast<size_t>(count) && text[length] != 0) ++length;
  return std::u16string(text, length);
}

// The same pointer, including two nulls, starts with itself, and an empty prefix matches any text.
bool StartsWith(const char16_t* text, const char16_t* prefix) {
  if (text == prefix) {
    return true;
  }
  if (text == nullptr || prefix == nullptr) {
    return false;
  }
  // The loop stops at the first mismatch, and text's NUL differs from any prefix unit, so text is
  // not read past its end.
  for (size_t i = 0; prefix[i] != 0; ++i) {
    if (text[i] != prefix[i]) {
      return false;
    }
  }
  return true;
}

const char16_t* FindOutsideComments(const char16_t* text, const char16_t* pattern) {
  if (text == nullptr || pattern == nullptr || pattern[0] == 0) {
    return nullptr;
  }
  auto at = [](const char16_t* p, const char16_t* literal) {
    for (size_t i = 0; literal[i] != 0; ++i) {
      if (p[i] != literal[i]) return false;
    }
    return true;
  };
  bool inComment = false;
  bool inString = false;
  const char16_t* p = text;
  while (*p != 0) {
    // Comments are checked first, so quotes inside a comment never open a string.
    if (!inComment && !inString && at(p, u"/*")) {
      inComment = true;
      p += 2;
    } else if (inComment && at(p, u"*/")) {
      inComment = false;
      p += 2;
    } else if (inString && (at(p, u"\\\\") || at(p, u"\\\""))) {
      p += 2;
    } else if (!inComment && *p == u'"') {
      inString = !inString;
      p += 1;
    } else if (!inComment && !inString && at(p, u"'\"'")) {
      p += 3;
    } else if (!inComment && !inString && (at(p, u"'\\\\'") || at(p, u"'\\\"'"))) {
      p += 4;
    } else if (!inComment && !inString && at(p, pattern)) {
      return p;
    } else {
      p += 1;
    }
  }
  return nullptr;
}

// For example, a backslash followed by n becomes a line feed. Any other escape, and a backslash at
// the very end, is kept as written. Output goes to a local string so out changes only once.
void Unescape(const char16_t* text, std::u16string& out) {
  out.clear();
  if (text == nullptr) {
    return;
  }
  try {
    std::u16string result;
    for (const char16_t* p = text; *p != 0; ++p) {
      if (*p == u'\\') {
        char16_t next = p[1];
        char16_t mapped = 0;
        switch (next) {
          case u'r': mapped = u'\r'; break;
          case u'n': mapped = u'\n'; break;
          case u'\\': mapped = u'\\'; break;
          case u'"': mapped = u'"'; break;
          case u'\'': mapped = u'\''; break;
          default: break;
        }
        // Zero is the "no mapping" marker because none of the mapped escapes yields NUL.
        if (mapped != 0) {
          result.push_back(mapped);
          ++p;
          continue;
        }
      }
      result.push_back(*p);
    }
    out = std::move(result);
  } catch (const std::bad_alloc&) {
    // When memory runs out, out receives the input text unchanged.
    out = text;
  }
}

// Only A to Z change, in place; every other unit, including non-ASCII letters, stays as it is.
void LowerCaseAscii(char16_t* text) {
  if (text == nullptr) {
    return;
  }
  for (; *text != 0; ++text) {
    if (*text >= u'A' && *text <= u'Z') {
      *text = static_cast<char16_t>(*text + 32);
    }
  }
}

void LowerCaseAscii(std::u16string& text) {
  for (char16_t& unit : text) {
    if (unit >= u'A' && unit <= u'Z') {
      unit = static_cast<char16_t>(unit + 32);
    }
  }
}

// ---------------------------------------------------------------------------
// Numbers, read as the C run time reads them: leading white space, an
// optional sign, decimal digits up to the first other character; 0 when
// there are none. Values beyond the type's range saturate.

namespace {

// Blank is the space and the control codes 9 to 13: tab, line feed, vertical tab, form feed and
// carriage return.
template <typename C>
bool IsSpace(C c) {
  return c == C(' ') || (c >= C('\t') && c <= C('\r'));
}

// A sign with no digits after it, or a space between the sign and the digits, reads as 0.
template <typename I, typename C>
I ReadInteger(const C* text) {
  if (text == nullptr) {
    return 0;
  }
  while (IsSpace(*text)) ++text;
  bool negative = false;
  if (*text == C('+') || *text == C('-')) {
    negative = *text == C('-');
    ++text;
  }
  using U = std::make_unsigned_t<I>;
  // A negative number may reach one past the maximum: for int32_t the limits are 2147483647 and
  // 2147483648.
  const U limit = negative ? static_cast<U>(std::numeric_limits<I>::max()) + 1u
                           : static_cast<U>(std::numeric_limits<I>::max());
  U value = 0;
  bool overflow = false;
  for (; *text >= C('0') && *text <= C('9'); ++text) {
    U digit = static_cast<U>(*text - C('0'));
    // For "2147483648" read as positive: at the last digit, value is 214748364 and (2147483647 -
    // 8) / 10 = 214748363, so the value overflows and saturates.
    if (overflow || value > (limit - digit) / 10u) {
      overflow = true;
      // Keeps consuming digits after an overflow without changing the value.
      continue;
    }
    value = value * 10u + digit;
  }
  if (overflow) {
    return negative ? std::numeric_limits<I>::min() : std::numeric_limits<I>::max();
  }
  if (negative) {
    // The minimum is returned directly because negating the signed maximum plus one would
    // overflow.
    return value == static_cast<U>(std::numeric_limits<I>::max()) + 1u ? std::numeric_limits<I>::min()
                                                                        : -static_cast<I>(value);
  }
  return static_cast<I>(value);
}

}  // namespace

int32_t WideToInt(const char16_t* text) {
  return ReadInteger<int32_t>(text);
}

int32_t StringToInt(const std::u16string& text) {
  return ReadInteger<int32_t>(text.c_str());
}

int64_t WideToInt64(const char16_t* text) {
  return ReadInteger<int64_t>(text);
}

int64_t StringToInt64(const std::u16string& text) {
  return ReadInteger<int64_t>(text.c_str());
}

int32_t Utf8ToInt(const char* text) {
  return ReadInteger<int32_t>(text);
}

int64_t Utf8ToInt64(const char* text) {
  return ReadInteger<int64_t>(text);
}

// Reads sign, digits, an optional fraction and an optional exponent. Text without a digit before
// the exponent, such as "inf" or ".", reads 0.
long double WideToFloat(const char16_t* text) {
  if (text == nullptr) {
    return 0;
  }
  while (IsSpace(*text)) ++text;
  // Collect the longest prefix of the form: sign digits [. digits] [e sign digits].
  std::string number;
  const char16_t* p = text;
  bool negative = false;
  if (*p == u'+' || *p == u'-') {
    negative = *p == u'-';
    ++p;
  }
  bool digits = false;
  for (; *p >= u'0' && *p <= u'9'; ++p) {
    number.push_back(static_cast<char>(*p));
    digits = true;
  }
  // A point is taken if digits stand on either side of it, so both "5." and ".5" are read.
  if (*p == u'.') {
    std::string fraction = ".";
    const char16_t* q = p + 1;
    for (; *q >= u'0' && *q <= u'9'; ++q) {
      fraction.push_back(static_cast<char>(*q));
    }
    if (fraction.size() > 1 || digits) {
      digits = digits || fraction.size() > 1;
      number += fraction;
      p = q;
    }
  }
  if (!digits) {
    return 0;
  }
  // An exponent is used only when it has digits, so "1e" and "1e+" read as 1.
  if (*p == u'e' || *p == u'E') {
    const char16_t* q = p + 1;
    std::string exponent = "e";
    if (*q == u'+' || *q == u'-') {
      exponent.push_back(static_cast<char>(*q));
      ++q;
    }
    bool expDigits = false;
    for (; *q >= u'0' && *q <= u'9'; ++q) {
      exponent.push_back(static_cast<char>(*q));
      expDigits = true;
    }
    if (expDigits) {
      number += exponent;
    }
  }
  // A leading zero gives the number its integer part, so ".5" is passed on as "0.5".
  if (number[0] == '.') {
    number.insert(number.begin(), '0');
  }
  long double value = 0;
  // The sign was taken off earlier, so only unsigned text reaches from_chars. If it fails for
  // another reason, value stays 0.
  auto res = std::from_chars(number.data(), number.data() + number.size(), value);
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow reads as the largest value, underflow as 0. Which one it is
    // follows from the decimal place of the first significant digit plus
    // the exponent: "1" followed by thousands of digits overflows as surely
    // as "1e5000".
    size_t exponentAt = number.find('e');
    std::string_view mantissa(number.data(), std::min(exponentAt, number.size()));
    size_t point = mantissa.find('.');
    size_t integerDigits = point == std::string_view::npos ? mantissa.size() : point;
    size_t first = mantissa.find_first_not_of("0.");
    // For "0.00123", integerDigits is 1 and first is 4, so place is -(4 - 1 - 1) = -2, matching
    // 1.23e-3.
    int64_t place = 0;  // the power of ten of the first significant digit, plus one
    if (first != std::string_view::npos) {
      place = first < integerDigits ? static_cast<int64_t>(integerDigits - first)
                                    : -static_cast<int64_t>(first - integerDigits - 1);
    }
    int64_t exponent = 0;
    if (exponentAt != std::string::npos) {
      bool below = number[exponentAt + 1] == '-';
      for (size_t i = exponentAt + 1; i < number.size(); ++i) {
        // The exponent stops growing at nine digits, which is enough to decide the sign of place +
        // exponent.
        if (number[i] >= '0' && number[i] <= '9' && exponent < 1000000000) {
          exponent = exponent * 10 + (number[i] - '0');
        }
      }
      exponent = below ? -exponent : exponent;
    }
    // "1e5000" gives 1 + 5000 > 0, which means overflow; "1e-5000" gives 1 - 5000, which means
    // zero.
    value = first != std::string_view::npos && place + exponent > 0
                ? std::numeric_limits<long double>::max()
                : 0.0L;
  }
  // The sign is applied last, so a negative overflow gives the lowest long double.
  return negative ? -value : value;
}

long double StringToFloat(const std::u16string& text) {
  return WideToFloat(text.c_str());
}

// Joins the values in decimal with commas: {1, -2, 30} gives "1,-2,30", and an empty array gives
// an empty text.
bool Int64ArrayToText(const CQorvArray<int64_t>& values, std::u16string& out) {
  out.clear();
  try {
    for (int32_t i = 0; i < values.Count(); ++i) {
      if (i > 0) {
        out.push_back(u',');
      }
      std::string digits = std::to_string(values.GetAt(i));
      out.append(digits.begin(), digits.end());
    }
  } catch (const std::bad_alloc&) {
    out.clear();
    return false;
  }
  return true;
}

// Reads the pieces between separators as int64_t, using the same rules as WideToInt64.
void TextToInt64Array(const std::u16string& text, CQorvArray<int64_t>& values,
                      const std::u16string& separator) {
  values.Clear();
  std::u16string rest = text;
  std::u16string left;
  std::u16string right;
  for (;;) {
    SplitFirst(rest, separator, left, right);
    // Reading stops at the first empty piece: "1,,2" yields only 1.
    if (left.empty()) {
      return;
    }
    int64_t value = WideToInt64(left.c_str());
    // A piece that reads -1 is dropped, while a non-numeric piece reads 0 and is kept.
    if (value != -1) {
      values.Add(value);
    }
    if (right.empty()) {
      return;
    }
    rest.swap(right);
  }
}

// Escapes the angle brackets, the double quote and the space, and turns line breaks into "<br />";
// every other unit is copied as it is. The reserve is only a lower bound.
void HtmlEncode(const std::u16string& text, std::u16string& out) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    switch (c) {
      case u'<': out += u"&lt;"; break;
      case u'>': out += u"&gt;"; break;
      case u'"': out += u"&quot;"; break;
      case u' ': out += u"&nbsp;"; break;
      // CR LF gives a single break, while "\n\r" gives two.
      case u'\r':
        out += u"<br />";
        if (i + 1 < text.size() && text[i + 1] == u'\n') ++i;
        break;
      case u'\n': out += u"<br />"; break;
      default: out.push_back(c); break;
    }
  }
}

std::u16string HtmlEncode(const std::u16string& text) {
  std::u16string out;
  HtmlEncode(text, out);
  return out;
}

// The whole text must be exactly one of the four break forms; "\r\n\r" is not one.
bool IsLineBreak(const char* text) {
  if (text == nullptr) {
    return false;
  }
  return std::strcmp(text, "\r") == 0 || std::strcmp(text, "\n") == 0 ||
         std::strcmp(text, "\r\n") == 0 || std::strcmp(text, "\n\r") == 0;
}

bool LineBreakLengthAt(const char* bytes, int32_t count, int32_t& length) {
  length = 0;
  if (bytes == nullptr || count < 1) {
    return false;
  }
  // Only the counted range is looked at, so a CR at its end counts alone even when an LF follows
  // beyond count.
  char c = bytes[count - 1];
  if (c == '\r') {
    length = 1;
    return true;
  }
  if (c == '\n') {
    length = (count > 1 && bytes[count - 2] == '\r') ? 2 : 1;
    return true;
  }
  return false;
}

// Both comparisons run through the terminating NUL, so a text sorts before
// every longer text it begins ("ab" before "abc").
int CompareWide(const char16_t* a, const char16_t* b) {
  // A null sorts before every non-null text, and units compare as unsigned 16-bit values.
  if (a == nullptr) {
    return b == nullptr ? 0 : -1;
  }
  if (b == nullptr) {
    return 1;
  }
  for (;; ++a, ++b) {
    if (*a != *b) {
      return *a < *b ? -1 : 1;
    }
    if (*a == 0) {
      return 0;
    }
  }
}

// Only A to Z are folded; all other units, including non-ASCII letters, must match exactly.
int CompareWideIgnoreCase(const char16_t* a, const char16_t* b) {
  if (a == nullptr) {
    return b == nullptr ? 0 : -1;
  }
  if (b == nullptr) {
    return 1;
  }
  // Folding goes to lower case, so "A" becomes 0x61 and sorts after "_" (0x5F).
  auto fold = [](char16_t c) -> char16_t { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; };
  for (;; ++a, ++b) {
    char16_t x = *a;
    char16_t y = *b;
    if (x != y) {
      x = fold(x);
      y = fold(y);
      if (x != y) {
        return x < y ? -1 : 1;
      }
    }
    if (x == 0) {
      return 0;
    }
  }
}

}  // namespace CQorvStrings
