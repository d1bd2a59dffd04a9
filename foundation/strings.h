// Text handling shared by every module. Inside the programs all text is
// UTF-16 (std::u16string); text that leaves the process is UTF-8 or the ANSI
// code page, held in a byte string (std::string).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/array.h"
#include "foundation/locks.h"

// A private copy of a text on the process heap. The characters are bytes in
// CQorvAnsiString and UTF-16 code units in CQorvWideString.
class CQorvStringBase {
public:
  CQorvStringBase() = default;
  virtual void Clear();
  virtual void Init();
  virtual ~CQorvStringBase();

  CQorvStringBase(const CQorvStringBase&) = delete;
  CQorvStringBase& operator=(const CQorvStringBase&) = delete;

  // count -1 means up to the first NUL; null bytes or a count of 0 clear.
  bool SetAnsiText(const char* bytes, int32_t count);
  bool SetWideText(const char16_t* text, int32_t count);

  int32_t GetLength() const { return m_length; }
  int32_t GetCapacity() const { return m_capacity; }

protected:
  bool SetCharacters(const void* source, int32_t count, size_t unit);

  void* m_buffer = nullptr;
  int32_t m_length = 0;
  int32_t m_capacity = 0;
};

class CQorvAnsiString : public CQorvStringBase {
public:
  explicit CQorvAnsiString(const char* bytes = nullptr, int32_t count = -1);
  void Init() override;
  // The text, or an empty text when none is held; never null.
  const char* GetText() const;

private:
  char m_empty = 0;
};

class CQorvWideString : public CQorvStringBase {
public:
  explicit CQorvWideString(const char16_t* text = nullptr);
  explicit CQorvWideString(const std::u16string& text);
  CQorvWideString(const CQorvWideString& other);
  CQorvWideString& operator=(const CQorvWideString& other);
  void Init() override;
  const char16_t* GetText() const;
  std::u16string GetString() const { return std::u16string(GetText()); }

private:
  char16_t m_empty = 0;
};

// A text that many threads may read and replace; every operation holds the
// object's lock. Unset and empty read the same.
class CQorvSyncWideString {
public:
  CQorvSyncWideString() = default;
  virtual ~CQorvSyncWideString();
  CQorvSyncWideString(const CQorvSyncWideString&) = delete;
  CQorvSyncWideString& operator=(const CQorvSyncWideString&) = delete;

  CQorvWideString GetString();
  void GetString(CQorvWideString& out);
  std::u16string GetText();
  bool SetText(const char16_t* text);
  bool SetText(const std::u16string& text) { return SetText(text.c_str()); }
  bool SetString(const CQorvWideString& other);
  bool SetString(CQorvSyncWideString& other);
  bool SetAnsiText(const char* bytes);
  bool IsEmpty();
  void Clear();

private:
  CQorvLock m_lock;
  char16_t* m_copy = nullptr;
};

class CQorvSyncAnsiString {
public:
  CQorvSyncAnsiString() = default;
  virtual ~CQorvSyncAnsiString();
  CQorvSyncAnsiString(const CQorvSyncAnsiString&) = delete;
  CQorvSyncAnsiString& operator=(const CQorvSyncAnsiString&) = delete;

  CQorvAnsiString GetString();
  std::string GetText();
  bool SetText(const char* bytes);
  bool IsEmpty();
  void Clear();

private:
  CQorvLock m_lock;
  char* m_copy = nullptr;
};

namespace CQorvStrings {

constexpr uint32_t CP_ACP = 0;       // the ANSI code page
constexpr uint32_t CP_UTF8 = 65001;

// The code page that stands for the system's ANSI page: UTF-8 unless a test
// or a setting chooses another (for example 1252 or 936).
uint32_t GetAnsiCodePage();
void SetAnsiCodePage(uint32_t codePage);

// Every conversion ends its result at the first NUL character; a count of
// -1 means up to and including the input's terminating NUL. The Alloc forms
// return a NUL-terminated array on the process heap (ProcessHeapFree), null
// on failure; a count of 0 gives an array holding only NUL.
char* WideToCodePageAlloc(uint32_t codePage, const char16_t* text, int32_t count);
char16_t* CodePageToWideAlloc(uint32_t codePage, const char* bytes, int32_t count);
bool WideToCodePage(uint32_t codePage, const char16_t* text, int32_t count, std::string& out);
bool CodePageToString(uint32_t codePage, const char* bytes, int32_t count, std::u16string& out);
bool WideToAnsi(const char16_t* text, int32_t count, std::string& out);
bool WideToUtf8(const char16_t* text, int32_t count, std::string& out);
bool StringToAnsi(const std::u16string& text, std::string& out);
bool StringToUtf8(const std::u16string& text, std::string& out);
std::string StringToUtf8Text(const std::u16string& text);
bool AnsiToString(const char* bytes, int32_t count, std::u16string& out);
bool Utf8ToString(const char* bytes, int32_t count, std::u16string& out);
std::u16string Utf8ToStringText(const char* bytes, int32_t count = -1);
std::u16string Utf8ToStringText(const std::string& bytes);
bool Utf8TextToString(const std::string& bytes, std::u16string& out);
bool AnsiToUtf8(const char* bytes, int32_t count, std::string& out);
bool Utf8ToAnsi(const char* bytes, int32_t count, std::string& out);

void SplitFirst(const std::u16string& text, const std::u16string& separator,
                std::u16string& left, std::u16string& right);
int32_t Split(const std::u16string& text, const std::vector<std::u16string>& separators,
              std::vector<std::u16string>& parts);
std::u16string Replace(bool caseSensitive, const std::u16string& text,
                       const std::u16string& pattern, const std::u16string& replacement);
std::u16string MakeString(const char16_t* text, int32_t count);
bool StartsWith(const char16_t* text, const char16_t* prefix);
const char16_t* FindOutsideComments(const char16_t* text, const char16_t* pattern);
void Unescape(const char16_t* text, std::u16string& out);
void LowerCaseAscii(char16_t* text);
void LowerCaseAscii(std::u16string& text);
// Lower-cases code unit by code unit with the locale's rules (so positions
// stay the same), as the case-blind Replace does.
std::u16string LowerCaseLocale(const std::u16string& text);

int32_t StringToInt(const std::u16string& text);
int32_t WideToInt(const char16_t* text);
int64_t StringToInt64(const std::u16string& text);
int64_t WideToInt64(const char16_t* text);
// The same reading of a text held in the program's string type.
inline int64_t WideToInt64(const std::u16string& text) { return StringToInt64(text); }
// The same rule over UTF-8 (or any ASCII-compatible) bytes up to a NUL: a
// byte of a character beyond ASCII is no blank, sign or digit, as that
// character is none, so the number is the one the decoded text gives.
int32_t Utf8ToInt(const char* text);
int64_t Utf8ToInt64(const char* text);
long double StringToFloat(const std::u16string& text);
long double WideToFloat(const char16_t* text);

bool Int64ArrayToText(const CQorvArray<int64_t>& values, std::u16string& out);
void TextToInt64Array(const std::u16string& text, CQorvArray<int64_t>& values,
                      const std::u16string& separator);
std::u16string HtmlEncode(const std::u16string& text);
void HtmlEncode(const std::u16string& text, std::u16string& out);
bool IsLineBreak(const char* text);
// Whether the first `count` bytes end with a line break, judged by the byte
// at 1-based position `count` and the one before it: CR gives length 1, LF
// gives 2 after a CR and 1 otherwise; any other byte (or a count below 1)
// gives false and length 0. The bytes need no terminator and may hold NUL
// bytes (an upload's data): only the first `count` of them are read.
bool LineBreakLengthAt(const char* bytes, int32_t count, int32_t& length);

int CompareWide(const char16_t* a, const char16_t* b);
int CompareWideIgnoreCase(const char16_t* a, const char16_t* b);

}  // namespace CQorvStrings

// The comparators that order the keys of the text-keyed hash maps.
#define WSTR_EQUAL CQorvStrings::CompareWide
#define WSTR_IGNORE_CASE_EQUAL CQorvStrings::CompareWideIgnoreCase

// Short forms used all over the code base.
inline std::string ToUtf8(const std::u16string& text) {
  return CQorvStrings::StringToUtf8Text(text);
}
inline std::u16string FromUtf8(const std::string& bytes) {
  return CQorvStrings::Utf8ToStringText(bytes);
}
