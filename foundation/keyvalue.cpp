#include "foundation/keyvalue.h"

#include <memory>
#include <new>

#include "foundation/files.h"
#include "foundation/stream.h"
#include "foundation/strings.h"

namespace {

// A text of two or more characters in double quotes loses them and is
// unescaped; any other text stays as it is.
std::u16string Unquoted(std::u16string text) {
  if (text.size() >= 2 && text.front() == u'"' && text.back() == u'"') {
    std::u16string inner = text.substr(1, text.size() - 2);
    CQorvStrings::Unescape(inner.c_str(), text);
  }
  return text;
}

}  // namespace

bool CQorvKeyValueContainer::ParseLine(const std::u16string& line, std::u16string& key,
                                       std::u16string& value) {
  std::u16string text = QorvTrimControls(line);
  // The line is read as a C text: it ends at a NUL character.
  text.resize(std::u16string_view(text.c_str()).size());
  if (text.compare(0, 3, u";;;") == 0) {
    return false;
  }
  const char16_t* equals = CQorvStrings::FindOutsideComments(text.c_str(), u"=");
  if (equals == nullptr) {
    return false;
  }
  size_t at = static_cast<size_t>(equals - text.c_str());
  key = Unquoted(text.substr(0, at));
  value = Unquoted(QorvTrimControls(std::u16string_view(text).substr(at + 1)));
  return true;
}

bool CQorvKeyValueContainer::LoadFromStream(CQorvStream& stream) {
  stream.position = 0;
  std::u16string line;
  std::u16string key;
  std::u16string value;
  // Every line is read, whatever it holds: the loop ends only at the end of
  // the data (ReadLine reports a line it cannot decode as false, yet it has
  // moved past it).
  while (stream.position < stream.size) {
    const uint32_t before = stream.position;
    const bool decoded = stream.ReadLine(false, line, kLineBytes);
    if (stream.position == before) {
      return false;  // no memory for the line: no progress possible
    }
    if (decoded && ParseLine(line, key, value)) {
      SetValue(key, value);  // a pair that finds no memory is dropped
    }
  }
  return true;
}

bool CQorvKeyValueContainer::LoadFromFile(bool append, const std::u16string& path) {
  if (!append) {
    Clear();
  }
  if (!CheckFileExists(path)) {
    return false;
  }
  CQorvStream stream;
  if (!stream.LoadFromFile(path)) {
    return false;
  }
  return LoadFromStream(stream);
}

bool CQorvKeyValueContainer::SaveToFile(const std::u16string& path) {
  CQorvStream stream;
  std::u16string key;
  CQorvVariant value;
  for (First(); !IsEnd(); Next()) {
    if (!GetCurrent(key, value)) {
      return false;
    }
    if (key.empty()) {
      continue;
    }
    std::u16string line;
    try {
      line = u"\"" + key + u"\"=\"" + value.GetString() + u"\"\r\n";
    } catch (const std::bad_alloc&) {
      return false;
    }
    if (!stream.WriteStringAsUtf8(line)) {
      return false;
    }
  }
  return stream.SaveToFile(path);
}

bool CQorvKeyValueContainer::SetValue(const std::u16string& key, const std::u16string& value) {
  std::unique_ptr<CQorvVariant> variant(new (std::nothrow) CQorvVariant());
  if (!variant) {
    return false;
  }
  try {
    variant->SetText(value);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!Set(key, variant.get())) {
    return false;
  }
  variant.release();
  return true;
}

bool CQorvKeyValueContainer::SetValue(const std::u16string& key, const CQorvVariant& value) {
  return SetValue(key, value.GetString());
}

bool CQorvKeyValueContainer::GetValue(const std::u16string& key, CQorvVariant& out) const {
  const CQorvVariant* found = Get(key);
  if (found == nullptr) {
    return false;
  }
  out = *found;
  return true;
}

void CQorvKeyValueContainer::First() { m_cursor.First(m_items.Entries(), m_items.Changes()); }

void CQorvKeyValueContainer::Next() { m_cursor.Next(m_items.Changes()); }

bool CQorvKeyValueContainer::IsEnd() const { return m_cursor.IsEnd(m_items.Changes()); }

bool CQorvKeyValueContainer::GetCurrent(std::u16string& key, CQorvVariant& value) const {
  if (IsEnd()) {
    return false;
  }
  const auto& entry = m_cursor.Current();
  key = entry.first;
  if (entry.second) {
    value = *entry.second;
  } else {
    value = CQorvVariant();
  }
  return true;
}
