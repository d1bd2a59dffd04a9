/*
 * Keeps an INI file as its list of lines, so writing a key leaves comments, blank lines, order and
 * unknown lines as they were. CQorvIniStore loads the file into m_lines and notes its encoding and
 * line end. It reads and writes by classifying lines on each pass, and after each change it
 * rewrites the whole file, unless buffered, in which case only UpdateFile writes it. CQorvIniFile
 * owns one store, opened by Open, and in buffered mode writes it back on Close once a write has
 * succeeded. Section and key names match ignoring case.
 */
#include "foundation/ini.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "foundation/files.h"
#include "foundation/stream.h"
#include "foundation/strings.h"

namespace {

// Only spaces and tabs are trimmed; a line of nothing but blanks gives empty.
std::u16string Trim(const std::u16string& text) {
  const size_t first = text.find_first_not_of(u" \t");
  if (first == std::u16string::npos) return {};
  const size_t last = text.find_last_not_of(u" \t");
  return text.substr(first, last - first + 1);
}

// Different lengths can never match, so the length check comes before the case-insensitive
// comparison.
bool SameName(const std::u16string& a, const std::u16string& b) {
  return a.size() == b.size() && CQorvStrings::CompareWideIgnoreCase(a.c_str(), b.c_str()) == 0;
}

// What one line of the file holds.
struct IniLine {
  enum class Kind { Other, Section, Pair } kind = Kind::Other;
  std::u16string name;   // the section's or the key's name, trimmed
  std::u16string value;  // the pair's value, trimmed and unquoted
};

// Blank lines and lines starting with ";" are Other. "[" starts a Section named by the text up to
// the first "]", or the rest of the line without one: "[ Main ] x" gives "Main". A line with "="
// and a non-empty name is a Pair: key = "a b" gives the value a b.
IniLine ClassifyLine(const std::u16string& raw) {
  IniLine line;
  const std::u16string text = Trim(raw);
  if (text.empty() || text[0] == u';') return line;
  if (text[0] == u'[') {
    const size_t close = text.find(u']');
    line.kind = IniLine::Kind::Section;
    // close - 1 is the length between the brackets; close is never 0, because text[0] is "[".
    line.name = Trim(text.substr(1, close == std::u16string::npos ? std::u16string::npos : close - 1));
    return line;
  }
  const size_t equals = text.find(u'=');
  if (equals == std::u16string::npos) return line;
  line.name = Trim(text.substr(0, equals));
  if (line.name.empty()) return line;
  line.kind = IniLine::Kind::Pair;
  line.value = Trim(text.substr(equals + 1));
  // One pair of matching quotes is removed; a lone quote or mismatched quotes stay.
  if (line.value.size() >= 2 && line.value.front() == line.value.back() &&
      (line.value.front() == u'"' || line.value.front() == u'\'')) {
    line.value = line.value.substr(1, line.value.size() - 2);
  }
  return line;
}

// Index of the first section line with that name, or the line count.
size_t FindSection(const std::vector<std::u16string>& lines, const std::u16string& section) {
  for (size_t i = 0; i < lines.size(); ++i) {
    const IniLine line = ClassifyLine(lines[i]);
    if (line.kind == IniLine::Kind::Section && SameName(line.name, section)) return i;
  }
  return lines.size();
}

bool HasLineBreakOrNul(const std::u16string& text) {
  // The length 3 is given so the NUL is part of the set instead of ending the literal.
  return text.find_first_of(std::u16string(u"\r\n\0", 3)) != std::u16string::npos;
}

}  // namespace

CQorvIniStore::CQorvIniStore(const std::u16string& path, bool buffered)
    : m_path(path), m_buffered(buffered) {}

bool CQorvIniStore::Load() {
  struct stat info {};
  // Only a missing file counts as an empty one; any other stat failure is left to LoadFromFile.
  if (stat(ToNativePathBytes(m_path).c_str(), &info) != 0 && errno == ENOENT) {
    Parse({});
    return true;
  }
  CQorvStream stream;
  if (!stream.LoadFromFile(m_path)) return false;
  Parse(std::string(reinterpret_cast<const char*>(stream.data), stream.size));
  return true;
}

void CQorvIniStore::Parse(const std::string& bytes) {
  std::u16string text;
  m_encoding = Encoding::Utf8;
  // FF FE marks UTF-16; the bytes after it are copied as they are into 16-bit units, and an odd
  // last byte is dropped.
  if (bytes.size() >= 2 && bytes.compare(0, 2, "\xFF\xFE") == 0) {
    m_encoding = Encoding::Utf16WithMark;
    text.resize((bytes.size() - 2) / 2);
    std::memcpy(text.data(), bytes.data() + 2, text.size() * 2);
  } else {
    size_t start = 0;
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
      m_encoding = Encoding::Utf8WithMark;
      start = 3;
    }
    // Utf8ToString takes an int32_t length; larger content leaves text empty, and so the store
    // holds no lines.
    if (bytes.size() - start <= INT32_MAX) {
      CQorvStrings::Utf8ToString(bytes.data() + start, static_cast<int32_t>(bytes.size() - start), text);
    }
  }
  m_lines.clear();
  m_lineEnd = u"\n";
  // The line end is taken from the first break: CRLF when that break is CR followed by LF,
  // otherwise LF, which is also used when there is no break at all.
  const size_t firstBreak = text.find_first_of(u"\r\n");
  if (firstBreak != std::u16string::npos && text.compare(firstBreak, 2, u"\r\n") == 0) {
    m_lineEnd = u"\r\n";
  }
  size_t begin = 0;
  // Splits at CR, LF or a CRLF pair. "a\r\nb\n" gives {"a", "b"} with no empty last line, while
  // "a\n\nb" keeps its empty middle line.
  while (begin < text.size()) {
    size_t end = text.find_first_of(u"\r\n", begin);
    if (end == std::u16string::npos) end = text.size();
    m_lines.push_back(text.substr(begin, end - begin));
    if (end < text.size() && text[end] == u'\r' && end + 1 < text.size() && text[end + 1] == u'\n') ++end;
    begin = end + 1;
  }
}

std::string CQorvIniStore::Serialize() const {
  std::u16string text;
  // Every line, including the last, gets m_lineEnd, so the file ends with a break.
  for (const std::u16string& line : m_lines) text += line + m_lineEnd;
  if (m_encoding == Encoding::Utf16WithMark) {
    std::string bytes("\xFF\xFE", 2);
    bytes.append(reinterpret_cast<const char*>(text.data()), text.size() * 2);
    return bytes;
  }
  // Anything not UTF-16 goes back as UTF-8, with the mark only if the file had one; a new file
  // gets none.
  return (m_encoding == Encoding::Utf8WithMark ? "\xEF\xBB\xBF" : "") + ToUtf8(text);
}

bool CQorvIniStore::Refresh() {
  // An unbuffered store reloads the file before each access, so changes made on disk are seen; a
  // buffered one keeps using memory.
  return m_buffered || Load();
}

bool CQorvIniStore::ReadString(const std::u16string& section, const std::u16string& key,
                               std::u16string& value) {
  if (!Refresh()) return false;
  // A missing section gives the line count, so the loop never runs. Only the first section with
  // the name is searched, up to the next section line, and the first matching key wins.
  for (size_t i = FindSection(m_lines, section) + 1; i < m_lines.size(); ++i) {
    const IniLine line = ClassifyLine(m_lines[i]);
    if (line.kind == IniLine::Kind::Section) break;
    if (line.kind == IniLine::Kind::Pair && SameName(line.name, key)) {
      value = line.value;
      return true;
    }
  }
  return false;
}

bool CQorvIniStore::ReadSectionNames(std::vector<std::u16string>& names) {
  names.clear();
  if (!Refresh()) return false;
  for (const std::u16string& raw : m_lines) {
    const IniLine line = ClassifyLine(raw);
    if (line.kind != IniLine::Kind::Section) continue;
    bool known = false;
    // Names that differ only in case are listed once, in their first spelling.
    for (const std::u16string& name : names) known = known || SameName(name, line.name);
    if (!known) names.push_back(line.name);
  }
  return true;
}

bool CQorvIniStore::WriteString(const std::u16string& section, const std::u16string& key,
                                const std::u16string& value) {
  // Names and values that would read back as other lines, another section
  // or another key are refused rather than written.
  const std::u16string name = Trim(key);
  // Each refusal stops a line from reading back as something else: a "]" would end the section
  // name early, an "=" in the key would split it, and a key starting with "[" or ";" would read as
  // a section or a comment.
  if (Trim(section).empty() || name.empty() || HasLineBreakOrNul(section) ||
      HasLineBreakOrNul(key) || HasLineBreakOrNul(value) ||
      section.find(u']') != std::u16string::npos || name.find(u'=') != std::u16string::npos ||
      name[0] == u'[' || name[0] == u';') {
    return false;
  }
  if (!Refresh()) return false;
  const size_t sectionLine = FindSection(m_lines, section);
  if (sectionLine == m_lines.size()) {
    // A blank line separates the new section, unless the file is empty or already ends with a
    // blank line.
    if (!m_lines.empty() && !Trim(m_lines.back()).empty()) m_lines.emplace_back();
    m_lines.push_back(u"[" + Trim(section) + u"]");
    m_lines.push_back(name + u"=" + value);
  } else {
    size_t insertAt = sectionLine + 1;
    bool replaced = false;
    for (size_t i = sectionLine + 1; i < m_lines.size(); ++i) {
      const IniLine line = ClassifyLine(m_lines[i]);
      if (line.kind == IniLine::Kind::Section) break;
      if (line.kind == IniLine::Kind::Pair && SameName(line.name, name)) {
        // The line is rewritten with its existing spelling of the key, which can differ in case
        // from the one given.
        m_lines[i] = line.name + u"=" + value;
        replaced = true;
        break;
      }
      // insertAt follows the section's last non-blank line, so a new key goes before the blank
      // lines above the next section: in [a] / x=1 / blank / [b] it lands at index 2.
      if (!Trim(m_lines[i]).empty()) insertAt = i + 1;
    }
    if (!replaced) m_lines.insert(m_lines.begin() + static_cast<ptrdiff_t>(insertAt), name + u"=" + value);
  }
  return m_buffered || UpdateFile();
}

bool CQorvIniStore::UpdateFile() {
  const std::string bytes = Serialize();
  // The whole file is rewritten from m_lines.
  return WriteFileAtomically(m_path, bytes.data(), bytes.size());
}

// ---- CQorvIniFile ----

CQorvIniFile::CQorvIniFile(bool buffered) : m_buffered(buffered) {}

// Close writes out a buffered store's changes.
CQorvIniFile::~CQorvIniFile() {
  Close();
}

bool CQorvIniFile::Open(const std::u16string& path) {
  Close();
  m_modified = false;
  if (path.empty()) return false;
  // The path is made absolute once, so later reloads and writes do not depend on the current
  // directory.
  auto reader = std::make_unique<CQorvIniStore>(MakeAbsolutePath(path), m_buffered);
  // On a failed load no reader is kept, so ReadString gives its default and WriteString false
  // until a later Open succeeds.
  if (!reader->Load()) return false;
  m_reader = std::move(reader);
  return true;
}

std::u16string CQorvIniFile::ReadString(const std::u16string& section, const std::u16string& key,
                                        const std::u16string& defaultValue) {
  std::u16string value;
  // No reader, a failed reload and a missing key all give defaultValue.
  if (m_reader && m_reader->ReadString(section, key, value)) return value;
  return defaultValue;
}

bool CQorvIniFile::WriteString(const std::u16string& section, const std::u16string& key,
                               const std::u16string& value) {
  if (!m_reader || !m_reader->WriteString(section, key, value)) return false;
  m_modified = true;
  return true;
}

void CQorvIniFile::Close() {
  if (!m_reader) return;
  // Only a buffered store with a successful write since Open is written here; an unbuffered one
  // wrote at each change.
  if (m_buffered && m_modified) m_reader->UpdateFile();
  m_reader.reset();
  m_modified = false;
}
