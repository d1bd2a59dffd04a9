// What the database server adds to the shared classes: the user-name rules
// and purview sets of the users table, the administrator grant, copies of
// user lists, the item arrays of content documents, the packed-stream test,
// removing a file, and the counter raise of the longest word.
//
// Pieces the shared classes already carry are used from there:
// COptionItemEx::GetMustLoginBeforeAskQuestionLocked (the must-login option
// under the options' lock, serverlist/robot_options.h) and the CQorvVariant
// members (construction from an ANSI text and from a bool, SetText, AsBool;
// foundation/variant.h).
#pragma once

#include <cstdint>
#include <string>

#include "dbserver/storage/keyword_maps.h"
#include "foundation/array.h"
#include "foundation/content_items.h"
#include "serverlist/records.h"

class CQorvDllKnl;
class CQorvStream;

// ---- Users and purviews ----

// The longest user name, in UTF-16 code units.
inline constexpr int32_t kMaxUsernameLength = 30;
// The characters a user name may not hold, in the order the message lists
// them.
inline constexpr char16_t kUsernameForbiddenCharacters[] = u"%<>?*+~,\"'^&/\\";

// True when the text can be stored and found again exactly as given: no
// U+0000, no lone surrogate, no leading U+FEFF (byte-order mark). Otherwise
// err := "%s can't hold NUL, a lone surrogate or a leading byte-order mark."
// with the translated field name ("User name", "Title", "Word").
bool CheckStoredText(const std::u16string& text, const char16_t* field, std::u16string& err);

// A user name must be non-empty, pass CheckStoredText, at most maxLength UTF-16 units long, and
// hold none of kUsernameForbiddenCharacters. err := the reason (through the
// locale), or "" when the name passes.
bool CheckUsernameText(const std::u16string& name, int32_t maxLength, std::u16string& err);
bool CheckUsername(const std::u16string& name, int32_t maxLength, std::u16string& err);

// Appends to the user's purviews each of "$USR;", "$SYSINFO;", "$ART;",
// "$TLK;", "$SET;" (in this order) that the text lacks; nothing else
// changes ("$RBT;" is never granted).
void GrantAdminPurviews(CUserItem& user);

// The set becomes the ";"-separated codes of the purviews text.
void SplitPurviews(const std::u16string& purviews, CQorvSingleStringMap& set);

// The destination's records are destroyed, then it receives a copy (Assign)
// of every source record in order. False, with the destination emptied,
// when memory runs out.
bool CopyUserItemArray(const CQorvArray<CUserItem*>& source, CQorvArray<CUserItem*>& destination);

// ---- Content items ----

// One item of a content document.
struct CContentItem {
  static constexpr int32_t kTitle = 1;
  static constexpr int32_t kText = 2;
  static constexpr int32_t kLink = 3;
  static constexpr int32_t kHtml = 4;

  int32_t type = 0;  // 0 when the item has no "type"
  std::u16string title;
  std::u16string text;
};

using CContentItemArray = CQorvArray<CContentItem*>;

// Destroys every item and empties the array.
void FreeContentItemArray(CContentItemArray& items);

// A content document with the item-array operations of the database
// server: the answering engine reads a talk's content into an item array,
// rewrites the items' texts and writes the array back.
class CQorvContentItemsEx : public CQorvContentItems {
 public:
  using CContentItem = ::CContentItem;

  // type := the "type" attribute (0 when missing), title := the "title"
  // attribute, text := the element's text. True.
  static bool ReadItem(const tinyxml2::XMLElement* element, CContentItem& item);
  // The three fields onto the element; false for a null element.
  static bool WriteItem(const CContentItem& item, tinyxml2::XMLElement* element);

  // The array's items are destroyed first; then one item per child element
  // of the root element (whatever its name), in document order. No root:
  // true with the array empty. Out of memory: err "Memory not enough.",
  // the array emptied, false.
  bool ReadItemArray(CContentItemArray& items, std::u16string& err);
  // Replaces the whole document (declaration included) by a root "content"
  // with one "item" per array item. False when no element can be made
  // (err "Memory not enough." for an item).
  bool WriteItemArray(const CContentItemArray& items, std::u16string& err);

  // Appends an item of type 4 with the html as its text / of type 3 with
  // the title and the text. False without a document.
  bool AddHtmlItem(const std::u16string& html);
  bool AddLinkItem(const std::u16string& title, const std::u16string& text);

 private:
  bool AppendItem(const CContentItem& item);
};

// ---- Files, streams, numbers ----

// Whether the stream begins with the "LZWC01" header, by the kernel
// library's IsCompressedStream; false when that entry point is not bound.
bool KnlIsCompressedStream(const CQorvDllKnl& knl, CQorvStream* stream);

// File attributes of SetFileAttributesQuiet. Linux has no read-only flag
// of its own: read-only removes every write permission of the file,
// normal gives its owner write permission back.
inline constexpr uint32_t kQorvFileAttributeReadOnly = 0x01;
inline constexpr uint32_t kQorvFileAttributeNormal = 0x80;

// Sets the file's attributes; false when the file cannot be changed.
bool SetFileAttributesQuiet(const std::u16string& fileName, uint32_t attributes);
// True when no file of that name exists; else the file is made writable
// and the result is whether it was removed (a folder is not removed).
bool DeleteFileIfExists(const std::u16string& fileName);

// Raises the counter to the value when the value is larger, atomically, so
// that it ends at the largest value any thread offered.
void InterlockedRaiseTo(volatile int32_t* counter, int32_t value);

// The larger of the two.
int32_t MaxInt(int32_t a, int32_t b);
