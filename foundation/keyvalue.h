// CQorvKeyValueContainer: text keys to CQorvVariant values, loaded from
// (and saved to) UTF-8 files of key=value lines: SystemConfig.cfg,
// ContentTypes.txt, the similar-word lists and the translation tables.
//
// File format, line by line: a line ends at CR LF, LF or a lone CR and
// holds at most 8191 bytes (a longer one is cut and its rest read as the
// next line); a UTF-8 byte-order mark at the start is skipped; bytes that
// are not UTF-8 read as U+FFFD. Each line is trimmed of characters up to
// U+0020; a line beginning with ";;;" is a comment. The line is split at the
// first "=" outside /*...*/ comments and "..." strings (the comments stay
// part of the key or value); a line without one is skipped. The key keeps
// the blanks before the "="; the value is trimmed. A key or value of two or
// more characters in double quotes loses them and is unescaped (\r \n \\ \"
// \'); an unquoted one is taken literally. The last line of a key wins.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/containers.h"
#include "foundation/variant.h"

class CQorvStream;

class CQorvKeyValueContainer : public CQorvMap<CQorvVariant*> {
public:
  // The longest line the loader reads at once, line end included.
  static constexpr int32_t kLineBytes = 8192;

  CQorvKeyValueContainer() = default;
  ~CQorvKeyValueContainer() override = default;

  // Virtual operations after those of the map, in this order.
  // Without append the container is cleared first (also when the file is
  // missing). False for a missing or unreadable file; true when the whole
  // file was read.
  virtual bool LoadFromFile(bool append, const std::u16string& path);
  // Writes every entry with a non-empty key as "key"="value" CR LF in UTF-8
  // (nothing escaped) and replaces the file; false (the file untouched)
  // when a line cannot be made, else the result of the write.
  virtual bool SaveToFile(const std::u16string& path);

  // Reads the stream's lines from its start as LoadFromFile reads a file's
  // (without clearing); false only when the reading cannot go on.
  bool LoadFromStream(CQorvStream& stream);
  // Splits one line as the loader does; false for a comment or a line
  // without a separating "=".
  static bool ParseLine(const std::u16string& line, std::u16string& key, std::u16string& value);

  // Stores a copy of the value under the key, replacing an earlier one;
  // false only when memory runs out.
  bool SetValue(const std::u16string& key, const std::u16string& value);
  bool SetValue(const std::u16string& key, const CQorvVariant& value);
  // Copies the key's value; false (out untouched) when the key is missing.
  bool GetValue(const std::u16string& key, CQorvVariant& out) const;

  // One enumeration cursor, in the map's own order; a change of the
  // container's entries ends the enumeration.
  void First();
  void Next();
  bool IsEnd() const;
  // False when the cursor is at the end.
  bool GetCurrent(std::u16string& key, CQorvVariant& value) const;

private:
  QorvContainers::Cursor<Items::Table> m_cursor;
};
