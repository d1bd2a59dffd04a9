/*
 * Keeps string-keyed tables and an id set behind small classes whose setters share SetText, which
 * turns an out-of-memory failure into a false result with the table left unchanged. CQorvStringMap
 * counts its changes in m_changes and reads its current entry through m_cursor. CQorvNameValueMap
 * parses "name=value" parts split on ';' and can rename repeated names with a "_$n" suffix.
 * CQorvIdMap holds each id once.
 */
#include "foundation/containers.h"

#include <utility>
#include <vector>

namespace {

// Stores a copy of value under key, replacing a present key's value; false
// (the table unchanged) when a copy cannot be made. Counts a new entry in
// `changes` when given.
bool SetText(QorvContainers::TextTable<std::u16string>& table, std::u16string_view key,
             std::u16string_view value, uint64_t* changes) {
  // The lookup comes first so that a present key has its value assigned in place rather than a
  // second entry made.
  try {
    auto found = table.find(key);
    if (found != table.end()) {
      found->second.assign(value);
      // Returning here skips the counter, so only a new key counts as a change, not a replaced
      // value.
      return true;
    }
    table.emplace(std::u16string(key), std::u16string(value));
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (changes) {
    ++*changes;
  }
  return true;
}

}  // namespace

std::u16string QorvTrimControls(std::u16string_view text) {
  size_t first = 0;
  size_t last = text.size();
  // Every unit up to and including the space is trimmed, so control characters go too: u"\t a \n"
  // gives u"a", and a wholly blank text gives an empty string.
  while (first < last && text[first] <= u' ') {
    ++first;
  }
  while (last > first && text[last - 1] <= u' ') {
    --last;
  }
  return std::u16string(text.substr(first, last - first));
}

void MakeUniqueName(const std::u16string& name, int32_t n, std::u16string& out) {
  // For name u"key" and n 2 the result is u"key_$2".
  std::string digits = std::to_string(n);
  out = name;
  out += u"_$";
  out.append(digits.begin(), digits.end());
}

std::u16string MakeUniqueName(const std::u16string& name, int32_t n) {
  std::u16string out;
  MakeUniqueName(name, n, out);
  return out;
}

// ---- CQorvStringMap ----

bool CQorvStringMap::Set(const std::u16string& key, const std::u16string& value) {
  return SetText(m_table, key, value, &m_changes);
}

bool CQorvStringMap::Set(const char16_t* key, const char16_t* value) {
  return SetText(m_table, QorvContainers::TextOf(key), QorvContainers::TextOf(value), &m_changes);
}

bool CQorvStringMap::Get(const std::u16string& key, std::u16string& out) const {
  auto found = m_table.find(std::u16string_view(key));
  if (found == m_table.end()) {
    out.clear();
    return false;
  }
  out = found->second;
  return true;
}

void CQorvStringMap::Clear() {
  // Swapping with an empty table gives up its storage as well as its entries, and a clear counts
  // as one change.
  Table().swap(m_table);
  ++m_changes;
}

void CQorvStringMap::CurrentKey(std::u16string& out) const {
  // At the end of the cursor the out string is emptied rather than left holding its old text.
  if (IsEnd()) {
    out.clear();
    return;
  }
  out = m_cursor.Current().first;
}

void CQorvStringMap::CurrentValue(std::u16string& out) const {
  if (IsEnd()) {
    out.clear();
    return;
  }
  out = m_cursor.Current().second;
}

// ---- CQorvNameValueMap ----

bool CQorvNameValueMap::Set(const char16_t* name, const char16_t* value) {
  std::u16string_view key = QorvContainers::TextOf(name);
  // An empty name is refused; nullptr is passed for the counter, so this map keeps no count of
  // changes.
  if (key.empty()) {
    return false;
  }
  return SetText(m_table, key, QorvContainers::TextOf(value), nullptr);
}

bool CQorvNameValueMap::Set(const std::u16string& name, const std::u16string& value) {
  if (name.empty()) {
    return false;
  }
  return SetText(m_table, name, value, nullptr);
}

const char16_t* CQorvNameValueMap::Find(const char16_t* name) const {
  auto found = m_table.find(QorvContainers::TextOf(name));
  // The pointer is into the stored value and lasts only until that entry is set again or removed,
  // or the table is cleared.
  return found == m_table.end() ? nullptr : found->second.c_str();
}

void CQorvNameValueMap::Get(const char16_t* name, std::u16string& out) const {
  auto found = m_table.find(QorvContainers::TextOf(name));
  if (found == m_table.end()) {
    out.clear();
  } else {
    out = found->second;
  }
}

std::u16string CQorvNameValueMap::Get(const std::u16string& name) const {
  std::u16string out;
  Get(name.c_str(), out);
  return out;
}

void CQorvNameValueMap::Remove(const char16_t* name) {
  auto found = m_table.find(QorvContainers::TextOf(name));
  if (found != m_table.end()) {
    m_table.erase(found);
  }
}

void CQorvNameValueMap::Clear() { Table().swap(m_table); }

bool CQorvNameValueMap::Parse(bool keep, bool uniqueNames, const std::u16string& text) {
  // With keep false the earlier entries go; with keep true parsed names are added to them or
  // replace their values.
  if (!keep) {
    Clear();
  }
  if (text.empty()) {
    return true;
  }
  std::vector<std::u16string> parts;
  CQorvStrings::Split(text, {u";"}, parts);
  // For each repeated name, the last suffix number found taken: names are
  // only added while parsing, so every number up to it stays taken and the
  // search for a free one goes on from there (linear, not quadratic, in the
  // count of repeats).
  QorvContainers::TextTable<int32_t> lastTaken;
  for (const std::u16string& part : parts) {
    // Only the first '=' splits, so "a=b=c" gives name "a" and value "b=c"; a part with no '=' is
    // skipped.
    size_t equals = part.find(u'=');
    if (equals == std::u16string::npos) {
      continue;
    }
    std::u16string name = QorvTrimControls(std::u16string_view(part).substr(0, equals));
    std::u16string value = QorvTrimControls(std::u16string_view(part).substr(equals + 1));
    // For "a=1;a=2;a=3" the second part finds "a", tries n 1 and stores "a_$1"; the third starts
    // at n 2 from lastTaken and stores "a_$2".
    if (uniqueNames && !name.empty() && Find(name.c_str()) != nullptr) {
      int32_t n = 1;
      auto known = lastTaken.find(std::u16string_view(name));
      if (known != lastTaken.end()) {
        n = known->second + 1;
      }
      std::u16string unique = MakeUniqueName(name, n);
      while (Find(unique.c_str()) != nullptr) {
        MakeUniqueName(name, ++n, unique);
      }
      try {
        lastTaken[name] = n;
      } catch (const std::bad_alloc&) {
        // Only a shortcut is lost.
      }
      name = std::move(unique);
    }
    // A part whose trimmed name is empty is refused by Set, yet Parse still returns true.
    Set(name, value);
  }
  return true;
}

void CQorvNameValueMap::Join(std::u16string& out, const std::u16string& nameValueSeparator,
                             const std::u16string& entrySeparator) const {
  out.clear();
  // The order of the entries is the table's iteration order, and a name with an empty value is
  // written without the separator.
  for (const auto& [name, value] : m_table) {
    if (!out.empty()) {
      out += entrySeparator;
    }
    out += name;
    if (!value.empty()) {
      out += nameValueSeparator;
      out += value;
    }
  }
}

// ---- CQorvIdMap ----

bool CQorvIdMap::Add(int64_t id) {
  try {
    // emplace leaves a present id as it is, so a repeated id adds nothing and still returns true.
    m_table.emplace(id, id);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void CQorvIdMap::AddIds(const CQorvArray<int64_t>& ids) {
  for (int64_t id : ids) {
    Add(id);
  }
}

bool CQorvIdMap::GetIds(CQorvArray<int64_t>& out) const {
  out.Clear();
  for (const auto& entry : m_table) {
    out.Add(entry.first);
  }
  return true;
}

bool CQorvIdMap::Assign(bool append, const CQorvIdMap& other) {
  // Without this early return, Clear would also empty the source before its ids could be copied.
  if (&other == this) {
    return true;
  }
  if (!append) {
    Clear();
  }
  for (const auto& entry : other.m_table) {
    Add(entry.first);
  }
  return true;
}

void CQorvIdMap::Clear() { std::unordered_map<int64_t, int64_t>().swap(m_table); }
