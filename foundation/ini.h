// Ini files: sections in square brackets and key=value lines (lang.cfg, the
// manager's language list).
//
// Reading rules: the file is UTF-8 (with or without a byte-order mark; bad
// bytes are read leniently) or UTF-16 little-endian with a byte-order mark.
// Lines are trimmed of blanks and tabs; a line starting with ';' is a
// comment; "[name]" starts a section; "key=value" is split at the first
// '=', with key and value trimmed and a value in matching single or double
// quotes losing them. Section and key names are compared ignoring case
// (A-Z); the first matching section and the first matching key win. Lines
// before the first section belong to none and are never found.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The ini object over one file. Buffered, the file is read once by Load and
// written by UpdateFile; unbuffered, every read reads the file again and
// every write rewrites it at once. Writes keep the file's other lines, its
// encoding and its line ends, and go to disk atomically.
class CQorvIniStore {
public:
  CQorvIniStore(const std::u16string& path, bool buffered);

  // Reads the file: true for a readable file and for a missing one (an
  // empty document); false when it exists but cannot be read.
  bool Load();
  const std::u16string& GetPath() const { return m_path; }

  // True and the value when the key is present in the section.
  bool ReadString(const std::u16string& section, const std::u16string& key,
                  std::u16string& value);
  // Section names in file order.
  bool ReadSectionNames(std::vector<std::u16string>& names);
  // Sets the key's value (the first matching section and key), adding the
  // key or the section when missing. Unbuffered, the file is written now.
  bool WriteString(const std::u16string& section, const std::u16string& key,
                   const std::u16string& value);
  // Writes the document to the file (atomically).
  bool UpdateFile();

  // The file's bytes as they would be written.
  std::string Serialize() const;
  // Replaces the document by the one in these bytes.
  void Parse(const std::string& bytes);

private:
  enum class Encoding { Utf8, Utf8WithMark, Utf16WithMark };
  bool Refresh();

  std::u16string m_path;
  bool m_buffered;
  Encoding m_encoding = Encoding::Utf8;
  std::u16string m_lineEnd = u"\n";
  std::vector<std::u16string> m_lines;
};

class CQorvIniFile {
public:
  explicit CQorvIniFile(bool buffered);
  ~CQorvIniFile();
  CQorvIniFile(const CQorvIniFile&) = delete;
  CQorvIniFile& operator=(const CQorvIniFile&) = delete;

  // Closes a file already open, then opens this one (the path made
  // absolute). False, with no file open, when the ini object cannot be
  // made: the path is empty or names something that cannot be read. A
  // missing file opens as an empty one.
  bool Open(const std::u16string& path);
  // The key's value; the default when no file is open, the key is missing
  // or the read fails.
  std::u16string ReadString(const std::u16string& section, const std::u16string& key,
                            const std::u16string& defaultValue);
  // Writes through the ini object and sets the modified flag; false when no
  // file is open or the write fails.
  bool WriteString(const std::u16string& section, const std::u16string& key,
                   const std::u16string& value);
  // Writes a buffered, modified file back (a failure is ignored), then
  // releases it; nothing when no file is open.
  void Close();
  // The sections, in file order, that hold the key (all of them for an
  // empty key); nothing when no file is open (manager_additions.cpp).
  void ReadSectionsWithKey(std::vector<std::u16string>& list, const std::u16string& key);
  // Writes the value only when the key is missing or holds another text
  // (compared case-sensitively), so an unchanged file stays untouched.
  void WriteStringIfChanged(const std::u16string& section, const std::u16string& key,
                            const std::u16string& value);

  bool IsOpen() const { return m_reader != nullptr; }
  bool IsModified() const { return m_modified; }
  CQorvIniStore* GetStore() { return m_reader.get(); }

private:
  bool m_buffered;
  std::unique_ptr<CQorvIniStore> m_reader;
  bool m_modified = false;
};
