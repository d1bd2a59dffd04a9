// What the dictionary's markup made of a talk's content, kept while the
// dictionary stays as it was. The pages of the web site show a visitor's
// latest talks on every view and convert each one again; the markup of a
// text depends on nothing but the text and the dictionary words (with their
// hints and links), so the same text under the same dictionary gives the
// same result every time.
//
// The memo is tied to one dictionary version (CQorvSearchEngine::
// GetDictionaryVersion, moved on after every change of the words): a
// result made under an older version is not kept, and one made under a
// newer version empties the memo first, so nothing made before a change is
// handed out after it. Bounded by the characters it holds (contents and
// results); when a new entry would pass the bound the memo starts empty
// again. Safe from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <unordered_map>

class CRobotMarkupMemo {
public:
  // The characters kept by default: about 16 MiB of UTF-16.
  static constexpr size_t kDefaultMaxChars = 8u << 20;

  explicit CRobotMarkupMemo(size_t maxChars = kDefaultMaxChars) : m_maxChars(maxChars) {}
  CRobotMarkupMemo(const CRobotMarkupMemo&) = delete;
  CRobotMarkupMemo& operator=(const CRobotMarkupMemo&) = delete;

  // The conversion of content made under this dictionary version: true
  // with changed and, when changed, the result; false when none is kept.
  bool Find(uint64_t version, const std::u16string& content, bool& changed,
            std::u16string& result);
  // Keeps the conversion of content made under the version (result is
  // not kept when changed is false). One made under a version older than
  // the memo's is dropped; an entry larger than a sixteenth of the bound
  // is not kept.
  void Put(uint64_t version, const std::u16string& content, bool changed,
           const std::u16string& result);
  void Clear();
  size_t Count();

private:
  struct Entry {
    bool changed = false;
    std::u16string result;
  };

  std::shared_mutex m_lock;
  const size_t m_maxChars;
  uint64_t m_version = 0;
  size_t m_chars = 0;
  std::unordered_map<std::u16string, Entry> m_entries;
};
