// The user words of the engine object: the words of "tbl_words" kept in
// the user-word map (for extraction, found ignoring ASCII case) and in the
// dictionary (for markup, by exact letters), both in step with storage.
#include <mutex>
#include <new>

#include "dbserver/engine/robot_lib.h"
#include "foundation/locale.h"
#include "foundation/strings.h"

namespace {

// Whether two words are equal ignoring the case of A-Z.
bool EqualFolded(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i] >= u'A' && a[i] <= u'Z' ? static_cast<char16_t>(a[i] + 32) : a[i];
    char16_t y = b[i] >= u'A' && b[i] <= u'Z' ? static_cast<char16_t>(b[i] + 32) : b[i];
    if (x != y) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool CRobotLib::LoadUserWords(std::u16string& err) {
  err.clear();
  {
    std::unique_lock<std::shared_mutex> hold(m_userWordsLock);
    if (!Db().LoadAllWords(m_userWords, err)) {
      return false;
    }
    m_userWords.UpdateMaxWeight();
    RebuildUserWordFilterLocked();
  }
  {
    CQorvAutoLock hold(m_dictionaryLock);
    m_dictionary.Clear();
    const bool loaded = Db().LoadWordItems(m_dictionary, err);
    MarkDictionaryChanged();
    if (!loaded) {
      return false;
    }
  }
  UpdateLongestWordLength();
  return true;
}

bool CRobotLib::AddWord(CQorvWordItem& word, bool& duplicated, std::u16string& err) {
  err.clear();
  duplicated = false;
  if (word.GetWord().empty()) {
    err = QorvTranslate(u"The word can't be empty.");
    return false;
  }
  if (!Db().AddWord(true, word, duplicated, err)) {
    return false;
  }
  CQorvWordItem* copy = new (std::nothrow) CQorvWordItem();
  if (copy == nullptr) {
    err = QorvTranslate(u"Memory not enough.");
    return false;
  }
  copy->Assign(word);
  {
    std::unique_lock<std::shared_mutex> hold(m_userWordsLock);
    m_userWords.Add(word.GetWord(), false, static_cast<double>(word.GetWord().size()), 0);
    m_userWords.UpdateMaxWeight();
    RebuildUserWordFilterLocked();
  }
  CQorvAutoLock hold(m_dictionaryLock);
  if (!m_dictionary.Set(word.GetWord(), copy)) {
    delete copy;
  }
  UpdateLongestWordLength();
  return true;
}

bool CRobotLib::ReadWord(CQorvWordItem& word, std::u16string& err, int64_t id) {
  return Db().ReadWord(word, id, err);
}

// After OLD left the dictionary: OLD leaves the user words too unless
// another dictionary word is the same but for letter case (the user-word
// map holds one entry for both).
void CRobotLib::ForgetUserWord(const std::u16string& oldWord) {
  bool stillUsed = false;
  {
    CQorvAutoLock hold(m_dictionaryLock);
    for (const auto& entry : m_dictionary) {
      if (EqualFolded(entry.first, oldWord)) {
        stillUsed = true;
        break;
      }
    }
  }
  if (!stillUsed) {
    std::unique_lock<std::shared_mutex> hold(m_userWordsLock);
    m_userWords.Remove(oldWord);
    RebuildUserWordFilterLocked();
  }
}

bool CRobotLib::UpdateWord(CQorvWordItem& word, std::u16string& err) {
  err.clear();
  if (word.GetWord().empty()) {
    err = QorvTranslate(u"The word can't be empty.");
    return false;
  }
  CQorvWordItem stored;
  if (!Db().ReadWord(stored, word.GetId(), err) || !Db().UpdateWord(true, word, err)) {
    return false;
  }
  const std::u16string oldWord = stored.GetWord();
  const std::u16string& newWord = word.GetWord();
  CQorvWordItem* copy = new (std::nothrow) CQorvWordItem();
  if (copy == nullptr) {
    err = QorvTranslate(u"Memory not enough.");
    return false;
  }
  copy->Assign(word);
  {
    CQorvAutoLock hold(m_dictionaryLock);
    m_dictionary.Remove(oldWord);
    if (!m_dictionary.Set(newWord, copy)) {
      delete copy;
    }
    MarkDictionaryChanged();
  }
  ForgetUserWord(oldWord);
  {
    std::unique_lock<std::shared_mutex> hold(m_userWordsLock);
    m_userWords.Add(newWord, false, static_cast<double>(newWord.size()), 0);
    // A longer word must widen the extraction window at once.
    m_userWords.UpdateMaxWeight();
    RebuildUserWordFilterLocked();
  }
  if (oldWord.size() != newWord.size()) {
    UpdateLongestWordLength();
  }
  return true;
}

bool CRobotLib::DeleteWords(const CQorvArray<int64_t>& ids, std::u16string& err) {
  err.clear();
  CQorvArray<CQorvWordItem*> deleted;
  for (int64_t id : ids) {
    CQorvWordItem* item = new (std::nothrow) CQorvWordItem();
    std::u16string readErr;
    if (item == nullptr) {
      deleted.FreeAll();
      err = QorvTranslate(u"Memory not enough.");
      return false;
    }
    // An id without a row has nothing to forget.
    if (!Db().ReadWord(*item, id, readErr) || !deleted.Add(item)) {
      delete item;
    }
  }
  if (!Db().DeleteWords(true, ids, err)) {
    deleted.FreeAll();
    return false;
  }
  for (const CQorvWordItem* item : deleted) {
    {
      CQorvAutoLock hold(m_dictionaryLock);
      m_dictionary.Remove(item->GetWord());
      MarkDictionaryChanged();
    }
    ForgetUserWord(item->GetWord());
  }
  deleted.FreeAll();
  UpdateLongestWordLength();
  return true;
}
