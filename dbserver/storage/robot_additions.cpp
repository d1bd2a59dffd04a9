/*
 * Implements the database server's additions: text and user-name validation, purview grants,
 * copies of user records, content items read from and written to child elements of an XML
 * document, and small file and counter helpers built on POSIX calls and GCC atomics. Validators
 * set err through the locale functions and clear it on success. The array helpers own their
 * pointers and empty the destination on failure.
 */
#include "dbserver/storage/robot_additions.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "foundation/dll_knl.h"
#include "foundation/files.h"
#include "foundation/locale.h"
#include "foundation/xml.h"

using tinyxml2::XMLElement;

// ---- Users and purviews ----

bool CheckStoredText(const std::u16string& text, const char16_t* field, std::u16string& err) {
  bool sound = text.empty() || text.front() != u'\uFEFF';
  for (size_t i = 0; sound && i < text.size(); ++i) {
    char16_t unit = text[i];
    if (unit == 0) {
      sound = false;
    } else if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate needs a low one right after it.
      sound = i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF;
      // Skips the low surrogate just checked, so it is not seen again as a lone one.
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      sound = false;
    }
  }
  if (!sound) {
    err = QorvFormatText(u"%s can't hold NUL, a lone surrogate or a leading byte-order mark.",
                         QorvTranslate(field));
  }
  return sound;
}

bool CheckUsernameText(const std::u16string& name, int32_t maxLength, std::u16string& err) {
  if (name.empty()) {
    err = QorvTranslate(u"User name can't be empty.");
    return false;
  }
  if (!CheckStoredText(name, u"User name", err)) {
    return false;
  }
  // A negative maxLength counts as 0, so every non-empty name fails here.
  if (name.size() > static_cast<size_t>(maxLength < 0 ? 0 : maxLength)) {
    err = QorvFormatText(u"User name character size must less than %d.", maxLength);
    return false;
  }
  if (name.find_first_of(kUsernameForbiddenCharacters) != std::u16string::npos) {
    err = QorvFormatText(u"User name can't include character(s) involved in [%s].",
                         kUsernameForbiddenCharacters);
    return false;
  }
  err.clear();
  return true;
}

bool CheckUsername(const std::u16string& name, int32_t maxLength, std::u16string& err) {
  return CheckUsernameText(name, maxLength, err);
}

void GrantAdminPurviews(CUserItem& user) {
  static const char16_t* const kAdminCodes[] = {kPurviewUsers, kPurviewSystemInfo, kPurviewArticles,
                                                kPurviewTalks, kPurviewSettings};
  std::u16string purviews = user.GetStringPurviews();
  for (const char16_t* code : kAdminCodes) {
    std::u16string entry = std::u16string(code) + u";";
    // This is a plain substring search, so a code already present anywhere in the text is not
    // appended again.
    if (purviews.find(entry) == std::u16string::npos) {
      purviews += entry;
    }
  }
  user.SetStringPurviews(purviews);
}

void SplitPurviews(const std::u16string& purviews, CQorvSingleStringMap& set) {
  set.AddSplit(purviews, false);
}

bool CopyUserItemArray(const CQorvArray<CUserItem*>& source, CQorvArray<CUserItem*>& destination) {
  destination.FreeAll();
  for (const CUserItem* record : source) {
    CUserItem* copy = new (std::nothrow) CUserItem();
    // Any failure frees the copy not yet added and every copy made so far, leaving the destination
    // empty. Deleting a null copy does nothing.
    if (copy == nullptr || !copy->Assign(*record) || !destination.Add(copy)) {
      delete copy;
      destination.FreeAll();
      return false;
    }
  }
  return true;
}

// ---- Content items ----

void FreeContentItemArray(CContentItemArray& items) { items.FreeAll(); }

bool CQorvContentItemsEx::ReadItem(const XMLElement* element, CContentItem& item) {
  ReadItemType(element, item.type);
  ReadItemTitle(element, item.title);
  ReadItemText(element, item.text);
  return true;
}

bool CQorvContentItemsEx::WriteItem(const CContentItem& item, XMLElement* element) {
  return element != nullptr && WriteItemType(item.type, element) &&
         WriteItemTitle(item.title, element) && WriteItemText(item.text, element);
}

bool CQorvContentItemsEx::ReadItemArray(CContentItemArray& items, std::u16string& err) {
  FreeContentItemArray(items);
  err.clear();
  const XMLElement* root = GetRootElement();
  if (root == nullptr) {
    return true;
  }
  for (const XMLElement* element = root->FirstChildElement(); element != nullptr;
       element = element->NextSiblingElement()) {
    // The unique_ptr frees the new item if anything fails. The release below hands ownership to
    // the array only after Add has stored the item.
    auto item = std::unique_ptr<CContentItem>(new (std::nothrow) CContentItem());
    // ReadItem always returns true, so the memory message stands for a failed allocation or a
    // failed Add.
    if (!item || !ReadItem(element, *item) || !items.Add(item.get())) {
      err = QorvTranslate(u"Memory not enough.");
      FreeContentItemArray(items);
      return false;
    }
    item.release();
  }
  return true;
}

bool CQorvContentItemsEx::AppendItem(const CContentItem& item) {
  XMLElement* root = nullptr;
  XMLElement* element = nullptr;
  return GetContentRoot(root) && XmlAddChild(root, u"item", element) && WriteItem(item, element);
}

bool CQorvContentItemsEx::WriteItemArray(const CContentItemArray& items, std::u16string& err) {
  err.clear();
  // Clear empties the document before GetContentRoot makes the root, so old items are dropped. An
  // item failing midway leaves the earlier items written.
  Clear();
  XMLElement* root = nullptr;
  if (!GetContentRoot(root)) {
    return false;
  }
  for (const CContentItem* item : items) {
    if (!AppendItem(*item)) {
      err = QorvTranslate(u"Memory not enough.");
      return false;
    }
  }
  return true;
}

bool CQorvContentItemsEx::AddHtmlItem(const std::u16string& html) {
  return AppendItem(CContentItem{CContentItem::kHtml, std::u16string(), html});
}

bool CQorvContentItemsEx::AddLinkItem(const std::u16string& title, const std::u16string& text) {
  return AppendItem(CContentItem{CContentItem::kLink, title, text});
}

// ---- Files, streams, numbers ----

bool KnlIsCompressedStream(const CQorvDllKnl& knl, CQorvStream* stream) {
  return knl.IsCompressedStream(stream);
}

bool SetFileAttributesQuiet(const std::u16string& fileName, uint32_t attributes) {
  const std::string path = ToNativePathBytes(fileName);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return false;
  }
  // Masking with 07777 drops the file-type bits. Read-only on 0664 gives 0444, while normal on
  // 0444 gives 0644, adding only owner write.
  mode_t mode = info.st_mode & 07777;
  if ((attributes & kQorvFileAttributeReadOnly) != 0) {
    mode &= static_cast<mode_t>(~0222);
  } else {
    mode |= S_IWUSR;
  }
  return ::chmod(path.c_str(), mode) == 0;
}

bool DeleteFileIfExists(const std::u16string& fileName) {
  const std::string path = ToNativePathBytes(fileName);
  struct stat info {};
  // lstat examines a link itself, not its target. A missing name counts as success, and any other
  // stat error counts as failure.
  if (::lstat(path.c_str(), &info) != 0) {
    return errno == ENOENT;
  }
  if (S_ISDIR(info.st_mode)) {
    return false;
  }
  // Removing needs only the folder's permission; the file is made writable
  // anyway, as a read-only file would be on other systems.
  if (!S_ISLNK(info.st_mode)) {
    // chmod would follow a link and change its target, so links skip this step. The result of the
    // change is ignored, and only unlink decides the outcome.
    SetFileAttributesQuiet(fileName, kQorvFileAttributeNormal);
  }
  return ::unlink(path.c_str()) == 0;
}

void InterlockedRaiseTo(volatile int32_t* counter, int32_t value) {
  int32_t current = __atomic_load_n(counter, __ATOMIC_SEQ_CST);
  // When the exchange fails, current receives the counter's latest value, so the loop stops once
  // the counter is at least value. For example, a counter of 5 offered 8 becomes 8. If another
  // thread stored 10 first, current becomes 10 and the offer of 8 is dropped.
  while (value > current && !__atomic_compare_exchange_n(counter, &current, value, false,
                                                         __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
  }
}

int32_t MaxInt(int32_t a, int32_t b) { return a > b ? a : b; }
