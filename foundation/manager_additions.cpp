/*
 * Formats a duration and a byte count as text, turns a path back into its {appdir} or {pf} macro
 * form, and adds a filtered section list and a change-only write to the ini file and a file save
 * to the XML document. The path code checks the program folder before the program-files folder, so
 * a program folder lying inside the program-files folder gets {appdir}. The ini members read
 * through the file's store, and the XML save goes through an in-memory stream before touching the
 * file.
 */
#include "foundation/manager_additions.h"

#include "foundation/files.h"
#include "foundation/ini.h"
#include "foundation/locale.h"
#include "foundation/numbers.h"
#include "foundation/strings.h"
#include "foundation/stream.h"
#include "foundation/xml.h"

namespace CQorvStrings {

// Each part takes what the larger parts leave: 90061 seconds give 1 day, then 3661 left give 1
// hour, then 61 left give 1 minute, and 1 second remains.
std::u16string FormatDuration(uint64_t seconds) {
  const uint64_t days = seconds / 86400;
  const uint64_t hours = (seconds - days * 86400) / 3600;
  const uint64_t minutes = (seconds - days * 86400 - hours * 3600) / 60;
  const uint64_t rest = seconds % 60;
  const std::pair<uint64_t, const char16_t*> parts[] = {
      {days, u"CQorvStrings->%d Days"},
      {hours, u"CQorvStrings->%d Hours"},
      {minutes, u"CQorvStrings->%d Minutes"},
      {rest, u"CQorvStrings->%d Seconds"}};
  std::u16string text;
  // Zero parts are skipped, so 0 seconds give an empty text and 3600 give only the hours part.
  for (const auto& [value, key] : parts) {
    if (value == 0) {
      continue;
    }
    if (!text.empty()) {
      text += u' ';
    }
    text += QorvFormatText(key, static_cast<int64_t>(value));
  }
  return text;
}

}  // namespace CQorvStrings

std::u16string FormatMegabytes(int32_t decimals, uint64_t bytes) {
  // 1572864 bytes are 1572864 / 1048576 = 1.5 megabytes, printed as "1.50" with two decimals.
  return FloatToText(decimals, static_cast<long double>(bytes) / 1048576.0L);
}

namespace {

// The rest of the path after the folder, when the folder is its whole
// leading part (letter case counts: file names are case-sensitive here);
// false otherwise. A folder without a trailing separator must be followed
// by one or end the path.
bool AfterLeadingFolder(const std::u16string& path, const std::u16string& folder,
                        std::u16string& rest) {
  // The comparison is exact, so "/OPT" never matches a folder "/opt". An empty folder matches
  // nothing.
  if (folder.empty() || path.compare(0, folder.size(), folder) != 0) {
    return false;
  }
  // With folder "/opt", the path "/optimal/x" fails because 'i' follows the folder. The path
  // "/opt" itself passes because nothing follows.
  if (folder.back() != u'/' && path.size() > folder.size() && path[folder.size()] != u'/') {
    return false;
  }
  rest = path.substr(folder.size());
  return true;
}

}  // namespace

std::u16string CollapsePathMacros(const std::u16string& path) {
  std::u16string rest;
  // The rest keeps whatever follows the folder, so expanding "{appdir}" back gives the same path.
  if (AfterLeadingFolder(path, GetFileDirectory(GetExeFileName()), rest)) {
    return u"{appdir}" + rest;
  }
  // The root as the program-files folder would stand for every path.
  const std::u16string programFiles = GetProgramFilesDir();
  // An empty program-files folder is already turned down by AfterLeadingFolder.
  if (programFiles != u"/" && AfterLeadingFolder(path, programFiles, rest)) {
    return u"{pf}" + rest;
  }
  return path;
}

// When no file is open, the list is left untouched. Otherwise it is cleared first, so a failed
// read of the section names leaves it empty. An empty key keeps every section; any other key keeps
// a section only when ReadString finds that key in it (the value read is thrown away).
void CQorvIniFile::ReadSectionsWithKey(std::vector<std::u16string>& list,
                                       const std::u16string& key) {
  if (!IsOpen()) {
    return;
  }
  list.clear();
  std::vector<std::u16string> sections;
  if (!GetStore()->ReadSectionNames(sections)) {
    return;
  }
  for (const std::u16string& section : sections) {
    std::u16string value;
    if (key.empty() || GetStore()->ReadString(section, key, value)) {
      list.push_back(section);
    }
  }
}

void CQorvIniFile::WriteStringIfChanged(const std::u16string& section, const std::u16string& key,
                                        const std::u16string& value) {
  if (!IsOpen()) {
    return;
  }
  // A missing key reads back as this marker instead of a default that could equal the new value,
  // so a missing key is always written. An equal stored value writes nothing, and the comparison
  // is case-sensitive.
  static const std::u16string kMissing = u"!<NULL>!";
  const std::u16string stored = ReadString(section, key, kMissing);
  if (stored == kMissing || stored != value) {
    WriteString(section, key, value);  // sets the modified flag; errors swallowed
  }
}

// The document is serialised into memory first, so a failed serialisation never creates or
// truncates the file. Only a failed file write replaces `error` with the translated message.
bool CQorvTinyXmlDoc::SaveToFile(const std::u16string& path, std::u16string& error) {
  CQorvStream stream;
  if (!SaveToStream(stream, error)) {
    return false;
  }
  if (!stream.SaveToFile(path)) {
    error = QorvTranslate(u"CQorvTinyXmlDoc->Save XML to file failed.");
    return false;
  }
  return true;
}
