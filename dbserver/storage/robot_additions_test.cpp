/*
 * Unit tests for the storage helpers: user-name and stored-text checks, purview granting and
 * splitting, deep copies of user arrays, reading and writing content items as XML, the
 * compressed-stream hook, file attribute changes and deletion, and the lock-free raise of a shared
 * counter. Most tests run a table of cases through the function and compare results as UTF-8 so
 * failures print readably. The compressed-stream test shares g_compressedAnswer with
 * FakeIsCompressed, so the global must be set before each call it should affect.
 */
#include "dbserver/storage/robot_additions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <random>
#include <thread>
#include <vector>

#include "foundation/dll_knl.h"
#include "foundation/stream.h"
#include "foundation/test_temp_folder.h"

namespace {

// Expected error for every name that holds one of the forbidden characters; one case per character
// is built from kUsernameForbiddenCharacters below.
const std::u16string kForbiddenMessage =
    u"User name can't include character(s) involved in [%<>?*+~,\"'^&/\\].";

TEST(RobotAdditions, CheckUsername) {
  struct Case {
    std::u16string name;
    int32_t maxLength;
    bool ok;
    std::u16string err;
  };
  // Length counts UTF-16 units against maxLength inclusive: 30 units pass at 30, 31 fail; 29
  // letters plus an emoji make 31 units and fail, 28 plus the emoji make exactly 30 and pass.
  std::vector<Case> cases = {
      {u"", 30, false, u"User name can't be empty."},
      {std::u16string(30, u'a'), 30, true, u""},
      {std::u16string(31, u'a'), 30, false, u"User name character size must less than 30."},
      {std::u16string(5, u'a'), 4, false, u"User name character size must less than 4."},
      {u"with blank", 30, true, u""},
      {u"\u00e9l\u00e8ve", 30, true, u""},
      // A character outside the basic plane counts two units.
      {std::u16string(29, u'a') + u"\U0001F600", 30, false,
       u"User name character size must less than 30."},
      {std::u16string(28, u'a') + u"\U0001F600", 30, true, u""},
  };
  // Each forbidden character goes in the middle ("ab" + c + "cd"), so a check that only looked at
  // the ends would fail here.
  for (char16_t c : std::u16string(kUsernameForbiddenCharacters)) {
    cases.push_back({std::u16string(u"ab") + c + u"cd", 30, false, kForbiddenMessage});
  }
  // Pins the count of forbidden characters, so adding or dropping one must be deliberate.
  EXPECT_EQ(std::u16string(kUsernameForbiddenCharacters).size(), 14u);
  for (const Case& c : cases) {
    // Starts non-empty so that an accepted name proves CheckUsername clears err rather than
    // leaving it.
    std::u16string err = u"stale";
    EXPECT_EQ(CheckUsername(c.name, c.maxLength, err), c.ok) << ToUtf8(c.name);
    EXPECT_EQ(ToUtf8(err), ToUtf8(c.err)) << ToUtf8(c.name);
    // CheckUsernameText must agree with CheckUsername in both its result and its message.
    std::u16string textErr;
    EXPECT_EQ(CheckUsernameText(c.name, c.maxLength, textErr), c.ok);
    EXPECT_EQ(textErr, err);
  }
}

// Texts the storage layer would change (cut at a NUL, drop a leading
// byte-order mark, merge a lone surrogate with its neighbour) are refused.
TEST(RobotAdditions, CheckStoredText) {
  const std::u16string message =
      u"Title can't hold NUL, a lone surrogate or a leading byte-order mark.";
  struct Case {
    std::u16string text;
    bool ok;
  };
  // Only a leading byte-order mark is refused; one inside the text is kept. Surrogates must come
  // as high-then-low pairs: a high one at the end, one followed by a letter, a low one first, or a
  // reversed pair are all refused.
  const Case cases[] = {
      {u"", true},
      {u"plain", true},
      {u"\U0001F600 pair", true},
      {u"inner\uFEFFmark", true},
      {std::u16string(u"before\0after", 12), false},
      {std::u16string(1, u'\0'), false},
      {u"\uFEFFadmin", false},
      {std::u16string(u"a") + char16_t(0xD83D), false},
      {std::u16string(u"a") + char16_t(0xD83D) + u"b", false},
      {std::u16string(1, char16_t(0xDE00)) + u"b", false},
      {std::u16string(1, char16_t(0xDE00)) + char16_t(0xD83D), false},
  };
  for (const Case& c : cases) {
    // Unlike CheckUsername, an accepted text leaves err as it was, so "stale" must survive.
    std::u16string err = u"stale";
    EXPECT_EQ(CheckStoredText(c.text, u"Title", err), c.ok) << ToUtf8(c.text);
    EXPECT_EQ(ToUtf8(err), ToUtf8(c.ok ? u"stale" : message)) << ToUtf8(c.text);
  }
  std::u16string err;
  // CheckUsername runs the same stored-text check, naming the field "User name" in the message.
  EXPECT_FALSE(CheckUsername(u"\uFEFFadmin", 30, err));
  EXPECT_EQ(err, u"User name can't hold NUL, a lone surrogate or a leading byte-order mark.");
}

TEST(RobotAdditions, GrantAdminPurviews) {
  struct Case {
    std::u16string before;
    std::u16string after;
  };
  // Missing codes of $USR;$SYSINFO;$ART;$TLK;$SET; are appended in that order and held ones kept
  // in place: "$RBT;$ART;" gains $USR;$SYSINFO;$TLK;$SET; with $ART skipped.
  const Case cases[] = {
      {u"$RBT;$ART;", u"$RBT;$ART;$USR;$SYSINFO;$TLK;$SET;"},
      {u"", u"$USR;$SYSINFO;$ART;$TLK;$SET;"},
      {u"$SET;$USR;", u"$SET;$USR;$SYSINFO;$ART;$TLK;"},
      // A code without its ";" does not count as held.
      {u"$USR", u"$USR$USR;$SYSINFO;$ART;$TLK;$SET;"},
  };
  for (const Case& c : cases) {
    CUserItem user;
    user.SetStringPurviews(c.before);
    GrantAdminPurviews(user);
    EXPECT_EQ(ToUtf8(user.GetStringPurviews()), ToUtf8(c.after));
    // A second grant must change nothing.
    GrantAdminPurviews(user);
    EXPECT_EQ(ToUtf8(user.GetStringPurviews()), ToUtf8(c.after)) << "granted twice";
  }
}

TEST(RobotAdditions, SplitPurviews) {
  CQorvSingleStringMap set;
  set.Add(u"stale");
  // The set is emptied first ("stale" goes) and a repeated code is kept once, so three codes give
  // a count of 2.
  SplitPurviews(u"$RBT;$USR;$RBT;", set);
  EXPECT_EQ(set.Count(), 2);
  EXPECT_TRUE(set.Contains(u"$RBT"));
  EXPECT_TRUE(set.Contains(u"$USR"));
  SplitPurviews(u"", set);
  EXPECT_EQ(set.Count(), 0);
}

TEST(RobotAdditions, CopyUserItemArray) {
  CQorvArray<CUserItem*> source;
  for (int64_t id : {4, 9}) {
    auto* user = new CUserItem();
    user->SetId(id);
    user->SetUsername(u"user" + FromUtf8(std::to_string(id)));
    source.Add(user);
  }
  CQorvArray<CUserItem*> destination;
  // A prior element proves the copy replaces the destination's contents instead of appending.
  destination.Add(new CUserItem());
  ASSERT_TRUE(CopyUserItemArray(source, destination));
  ASSERT_EQ(destination.Count(), 2);
  for (int32_t i = 0; i < 2; ++i) {
    // Deep copy: each element is a new object with the same id and user name.
    EXPECT_NE(destination.GetAt(i), source.GetAt(i));
    EXPECT_EQ(destination.GetAt(i)->GetId(), source.GetAt(i)->GetId());
    EXPECT_EQ(destination.GetAt(i)->GetUsername(), source.GetAt(i)->GetUsername());
  }
  CQorvArray<CUserItem*> empty;
  // An empty source leaves the destination empty.
  ASSERT_TRUE(CopyUserItemArray(empty, destination));
  EXPECT_EQ(destination.Count(), 0);
  source.FreeAll();
}

// ---- Content items ----

std::u16string Describe(const CContentItemArray& items) {
  // Renders each item as type[title|text] so a whole array compares as one string.
  std::u16string out;
  for (const CContentItem* item : items) {
    out += FromUtf8(std::to_string(item->type)) + u"[" + item->title + u"|" + item->text + u"]";
  }
  return out;
}

// A document with no XML set reads as zero items; the array's old item and err are both cleared.
TEST(RobotAdditionsContent, EmptyDocumentGivesNoItems) {
  CQorvContentItemsEx doc;
  CContentItemArray items;
  items.Add(new CContentItem());
  std::u16string err = u"stale";
  ASSERT_TRUE(doc.ReadItemArray(items, err));
  EXPECT_EQ(items.Count(), 0);
  EXPECT_EQ(err, u"");
}

// Every child of the root is read, whatever the element or root name; a missing type reads as 0
// and entities are decoded.
TEST(RobotAdditionsContent, ReadsEveryChildOfTheRoot) {
  CQorvContentItemsEx doc;
  ASSERT_TRUE(doc.SetXmlText(
      u"<other><item title=\"t\">x</item><item type=\"3\" title=\"a &amp; b\">v</item>"
      u"<thing type=\"4\"/></other>"));
  CContentItemArray items;
  std::u16string err;
  ASSERT_TRUE(doc.ReadItemArray(items, err));
  EXPECT_EQ(ToUtf8(Describe(items)), "0[t|x]3[a & b|v]4[|]");
  FreeContentItemArray(items);
  EXPECT_EQ(items.Count(), 0);
}

TEST(RobotAdditionsContent, WrittenItemsReadBack) {
  CContentItemArray items;
  items.Add(new CContentItem{CContentItem::kTitle, u"Title <1>", u""});
  items.Add(new CContentItem{CContentItem::kHtml, u"", u"<b>bold</b> & \"q\""});
  CQorvContentItemsEx doc;
  // Writing replaces the old item but keeps the root element, checked by its name after a round
  // trip through XML text.
  ASSERT_TRUE(doc.SetXmlText(u"<content><item type=\"2\">old</item></content>"));
  std::u16string err = u"stale";
  ASSERT_TRUE(doc.WriteItemArray(items, err));
  EXPECT_EQ(err, u"");
  std::u16string xml;
  ASSERT_TRUE(doc.GetXmlText(xml));

  CQorvContentItemsEx copy;
  ASSERT_TRUE(copy.SetXmlText(xml)) << ToUtf8(xml);
  CContentItemArray readBack;
  ASSERT_TRUE(copy.ReadItemArray(readBack, err));
  EXPECT_EQ(ToUtf8(Describe(readBack)), ToUtf8(Describe(items)));
  EXPECT_EQ(copy.GetRootElement()->Name(), std::string("content"));
  FreeContentItemArray(items);
  FreeContentItemArray(readBack);
}

TEST(RobotAdditionsContent, AddsHtmlAndLinkItems) {
  CQorvContentItemsEx doc;
  ASSERT_TRUE(doc.AddTitleItem(u"Q"));
  ASSERT_TRUE(doc.AddHtmlItem(u"<i>h</i>"));
  ASSERT_TRUE(doc.AddLinkItem(u"Article", u"17"));
  CContentItemArray items;
  std::u16string err;
  ASSERT_TRUE(doc.ReadItemArray(items, err));
  // Title items are type 1 with the text as title, html items type 4 with it as text, link items
  // type 3 with caption as title and target as text.
  EXPECT_EQ(ToUtf8(Describe(items)), "1[Q|]4[|<i>h</i>]3[Article|17]");
  FreeContentItemArray(items);
}

// ---- Streams, files, numbers ----

int g_compressedAnswer = 0;
// Stands in for the library's function and answers whatever the test last put in
// g_compressedAnswer.
int FakeIsCompressed(CQorvStream*) { return g_compressedAnswer; }

TEST(RobotAdditions, KnlIsCompressedStream) {
  CQorvDllKnl knl;
  CQorvSerializationStream stream;
  // With no function pointer loaded the answer is false, not a crash.
  EXPECT_FALSE(KnlIsCompressedStream(knl, &stream));
  knl.m_IsCompressedStream = &FakeIsCompressed;
  g_compressedAnswer = 1;
  EXPECT_TRUE(KnlIsCompressedStream(knl, &stream));
  g_compressedAnswer = 0;
  EXPECT_FALSE(KnlIsCompressedStream(knl, &stream));
  knl.m_IsCompressedStream = nullptr;
}

// Returns only the permission bits and fails the test if the path cannot be stat'ed.
mode_t ModeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

TEST(RobotAdditions, FileAttributesAndDeletion) {
  TestTempFolder folder;
  ASSERT_TRUE(folder.IsValid());
  const std::string file = folder.Bytes("kb.rbtdb");
  // A file that does not exist counts as deleted, while setting its attributes fails.
  EXPECT_TRUE(DeleteFileIfExists(folder.Text("missing.rbtdb")));
  EXPECT_FALSE(SetFileAttributesQuiet(folder.Text("missing.rbtdb"), kQorvFileAttributeNormal));

  WriteFileBytes(file, "x");
  ASSERT_TRUE(SetFileAttributesQuiet(folder.Text("kb.rbtdb"), kQorvFileAttributeReadOnly));
  // Read-only clears every write bit; Normal gives the owner write access back.
  EXPECT_EQ(ModeOf(file) & 0222, 0u);
  ASSERT_TRUE(SetFileAttributesQuiet(folder.Text("kb.rbtdb"), kQorvFileAttributeNormal));
  EXPECT_NE(ModeOf(file) & S_IWUSR, 0u);

  // Deletion must succeed even though the file is read-only.
  ASSERT_EQ(::chmod(file.c_str(), 0400), 0);
  EXPECT_TRUE(DeleteFileIfExists(folder.Text("kb.rbtdb")));
  struct stat info {};
  EXPECT_NE(::stat(file.c_str(), &info), 0);

  // A folder is not a file: left in place.
  const std::string sub = folder.Bytes("sub");
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  // A folder is refused and must still exist afterwards.
  EXPECT_FALSE(DeleteFileIfExists(folder.Text("sub")));
  EXPECT_EQ(::stat(sub.c_str(), &info), 0);
}

// The counter only rises: 7 and INT_MIN, both below it, leave it unchanged.
TEST(RobotAdditions, InterlockedRaiseTo) {
  volatile int32_t counter = 10;
  InterlockedRaiseTo(&counter, 7);
  EXPECT_EQ(counter, 10);
  InterlockedRaiseTo(&counter, 12);
  EXPECT_EQ(counter, 12);
  InterlockedRaiseTo(&counter, INT_MIN);
  EXPECT_EQ(counter, 12);
}

// Eight threads each offer 2000 values below 1,000,000; any lost update between a read and its
// write would leave the counter below the largest offer.
TEST(RobotAdditions, InterlockedRaiseToFromManyThreads) {
  volatile int32_t counter = 0;
  std::vector<std::vector<int32_t>> offers(8);
  int32_t largest = 0;
  // A fixed seed makes the offered values the same on every run.
  std::mt19937 random(20240611);
  for (auto& list : offers) {
    for (int i = 0; i < 2000; ++i) {
      list.push_back(static_cast<int32_t>(random() % 1000000));
      largest = std::max(largest, list.back());
    }
  }
  std::vector<std::thread> threads;
  for (const auto& list : offers) {
    threads.emplace_back([&counter, &list]() {
      for (int32_t value : list) {
        InterlockedRaiseTo(&counter, value);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(counter, largest);
}

TEST(RobotAdditions, MaxInt) {
  struct Case {
    int32_t a, b, larger;
  };
  // Includes equal inputs and the extremes INT_MIN and INT_MAX.
  const Case cases[] = {{1, 2, 2}, {2, 1, 2}, {-5, -7, -5}, {3, 3, 3}, {INT_MIN, INT_MAX, INT_MAX}};
  for (const Case& c : cases) {
    EXPECT_EQ(MaxInt(c.a, c.b), c.larger);
  }
}

}  // namespace
