/*
 * Tests for the foundation containers and the variant text conversions. The four owning maps run
 * one typed suite through adapters that share a single Set, Get, Remove, Clear and Count shape.
 * Each stored value is a Counted, which adds one to an int owned by the test when it is destroyed,
 * so a test can count exactly when a map deletes an object. The remaining tests check the pool's
 * borrow and return cycle, the string map's cursor, name-value parsing and joining, the id set,
 * and variant parsing.
 */
#include "foundation/containers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "foundation/variant.h"

namespace {

// An object that counts its destructions, so a test sees each one happen
// exactly once (AddressSanitizer reports any second one).
struct Counted {
  // The counter must outlive the object, since the destructor writes through the pointer. Most
  // tests keep it as a local declared before the map, so the map's destructor can still update it.
  explicit Counted(int* destroyed, int tag = 0) : destroyed(destroyed), tag(tag) {}
  // Virtual, because the maps and the pool delete their objects through the stored pointer.
  virtual ~Counted() { ++*destroyed; }
  int* destroyed;
  int tag;
};

// Adapters that give the four owning maps one shape for typed tests.
struct TextMapAdapter {
  CQorvMap<Counted*> map;
  bool Set(const char16_t* key, Counted* value) { return map.Set(key, value); }
  // Find takes the char16_t pointer overload, so a null key would read as the empty key.
  Counted* Get(const char16_t* key) { return map.Find(key); }
  // CQorvMap::Remove has only a std::u16string overload, so the key is copied here.
  void Remove(const char16_t* key) { map.Remove(std::u16string(key)); }
  void Clear() { map.Clear(); }
  int32_t Count() { return map.Count(); }
};
struct NameMapAdapter {
  CQorvNameObjectMap<Counted*> map;
  bool Set(const char16_t* key, Counted* value) { return map.Set(key, value); }
  Counted* Get(const char16_t* key) { return map.Get(key); }
  void Remove(const char16_t* key) { map.Remove(key); }
  void Clear() { map.Clear(); }
  int32_t Count() { return map.Count(); }
};
struct IgnoreCaseMapAdapter {
  CQorvNameIgnoreCaseObjectMap<Counted*> map;
  bool Set(const char16_t* key, Counted* value) { return map.Set(key, value); }
  Counted* Get(const char16_t* key) { return map.Get(key); }
  void Remove(const char16_t* key) { map.Remove(key); }
  void Clear() { map.Clear(); }
  int32_t Count() { return map.Count(); }
};
struct IdMapAdapter {
  CQorvIdObjectMap<Counted*> map;
  // The id is the first code unit shifted past bit 32, so "a" (0x61) becomes 833223655424. Keys
  // that differ only after their first character collide, which is why every test uses one-letter
  // keys.
  static int64_t Id(const char16_t* key) { return static_cast<int64_t>(key[0]) << 33; }
  bool Set(const char16_t* key, Counted* value) { return map.Set(Id(key), value); }
  Counted* Get(const char16_t* key) { return map.Get(Id(key)); }
  void Remove(const char16_t* key) { map.Remove(Id(key)); }
  void Clear() { map.Clear(); }
  int32_t Count() { return map.Count(); }
};

template <typename Adapter>
class OwningMapTest : public ::testing::Test {};
using OwningMaps =
    ::testing::Types<TextMapAdapter, NameMapAdapter, IgnoreCaseMapAdapter, IdMapAdapter>;
// Each TYPED_TEST below runs once for each of the four adapters.
TYPED_TEST_SUITE(OwningMapTest, OwningMaps);

// The replaced object dies at the second Set. The survivor dies when the adapter goes out of scope
// and the map clears itself.
TYPED_TEST(OwningMapTest, ReplacingDestroysTheOldValueOnce) {
  int destroyed = 0;
  {
    TypeParam adapter;
    Counted* first = new Counted(&destroyed, 1);
    Counted* second = new Counted(&destroyed, 2);
    ASSERT_TRUE(adapter.Set(u"a", first));
    ASSERT_TRUE(adapter.Set(u"a", second));
    EXPECT_EQ(1, destroyed);
    EXPECT_EQ(1, adapter.Count());
    EXPECT_EQ(second, adapter.Get(u"a"));
  }
  EXPECT_EQ(2, destroyed);
}

// Setting the same pointer again skips the delete branch in OwnedTable::Set. The object is
// destroyed once, at scope end.
TYPED_TEST(OwningMapTest, SettingTheStoredObjectAgainKeepsIt) {
  int destroyed = 0;
  {
    TypeParam adapter;
    Counted* only = new Counted(&destroyed, 7);
    ASSERT_TRUE(adapter.Set(u"k", only));
    ASSERT_TRUE(adapter.Set(u"k", only));
    EXPECT_EQ(0, destroyed);
    ASSERT_EQ(only, adapter.Get(u"k"));
    EXPECT_EQ(7, adapter.Get(u"k")->tag);
  }
  EXPECT_EQ(1, destroyed);
}

TYPED_TEST(OwningMapTest, RemoveAndClearDestroyEverything) {
  int destroyed = 0;
  TypeParam adapter;
  adapter.Set(u"a", new Counted(&destroyed));
  adapter.Set(u"b", new Counted(&destroyed));
  adapter.Set(u"c", new Counted(&destroyed));
  // Only b's object is destroyed. Clear then destroys a and c, bringing the total to 3.
  adapter.Remove(u"b");
  EXPECT_EQ(1, destroyed);
  EXPECT_EQ(nullptr, adapter.Get(u"b"));
  adapter.Remove(u"b");  // absent: nothing
  EXPECT_EQ(1, destroyed);
  adapter.Clear();
  EXPECT_EQ(3, destroyed);
  EXPECT_EQ(0, adapter.Count());
  // Usable again after Clear.
  adapter.Set(u"a", new Counted(&destroyed));
  EXPECT_EQ(1, adapter.Count());
  adapter.Clear();
  EXPECT_EQ(4, destroyed);
}

TEST(NameObjectMapTest, EmptyNamesAreRefused) {
  int destroyed = 0;
  // The value lives on the stack. Each Set below must refuse it, or the map would later delete a
  // stack object.
  Counted value(&destroyed);
  CQorvNameObjectMap<Counted*> names;
  CQorvNameIgnoreCaseObjectMap<Counted*> blind;
  EXPECT_FALSE(names.Set(u"", &value));
  EXPECT_FALSE(names.Set(static_cast<const char16_t*>(nullptr), &value));
  EXPECT_FALSE(blind.Set(u"", &value));
  EXPECT_EQ(0, names.Count());
  EXPECT_EQ(0, blind.Count());
  // A null name reads as the empty key, which never holds an entry here, so the result is null.
  EXPECT_EQ(nullptr, names.Get(static_cast<const char16_t*>(nullptr)));
}

TEST(NameObjectMapTest, ExactNamesDifferByCase) {
  int destroyed = 0;
  CQorvNameObjectMap<Counted*> names;
  // Both objects stay owned by the map and are destroyed by its destructor at the end of the test.
  names.Set(u"Word", new Counted(&destroyed, 1));
  names.Set(u"word", new Counted(&destroyed, 2));
  EXPECT_EQ(2, names.Count());
  EXPECT_EQ(1, names.Get(u"Word")->tag);
  EXPECT_EQ(nullptr, names.Get(u"WORD"));
}

TEST(NameObjectMapTest, IgnoreCaseMapStoresLowerCasedNames) {
  int destroyed = 0;
  CQorvNameIgnoreCaseObjectMap<Counted*> map;
  ASSERT_TRUE(map.Set(u"chs", new Counted(&destroyed, 1)));
  for (const char16_t* name : {u"chs", u"CHS", u"Chs", u"cHs"}) {
    // Every spelling lower-cases to "chs" before lookup, so all of them find the one entry.
    ASSERT_NE(nullptr, map.Get(name)) << ToUtf8(name);
    EXPECT_EQ(1, map.Get(name)->tag);
  }
  // A name in another case replaces the one entry.
  ASSERT_TRUE(map.Set(u"CHS", new Counted(&destroyed, 2)));
  EXPECT_EQ(1, map.Count());
  EXPECT_EQ(1, destroyed);
  EXPECT_EQ(2, map.Get(u"chs")->tag);
  // Enumeration yields the stored key, which is lower-cased even though the last Set used "CHS".
  for (const auto& [key, value] : map) {
    EXPECT_EQ(u"chs", key);
  }
  // Only A-Z fold: other letters keep their case.
  map.Set(u"\u00C9t\u00E9", new Counted(&destroyed, 3));
  EXPECT_EQ(nullptr, map.Get(u"\u00E9t\u00E9"));
  // Lower-casing "ÉTé" changes only T, giving "Été", which is the stored key. "été" differs in its
  // first code unit and so misses.
  EXPECT_EQ(3, map.Get(u"\u00C9T\u00E9")->tag);
  // Remove lower-cases the name too, so "CHS" removes the "chs" entry.
  map.Remove(u"CHS");
  EXPECT_EQ(nullptr, map.Get(u"chs"));
}

TEST(TextMapTest, NullAndEmptyKeysAreTheSameKey) {
  int destroyed = 0;
  CQorvMap<Counted*> map;
  ASSERT_TRUE(map.Set(static_cast<const char16_t*>(nullptr), new Counted(&destroyed, 1)));
  EXPECT_EQ(1, map.Get(u"")->tag);
  // A bare nullptr picks the pointer overload, because converting to std::u16string would be
  // user-defined.
  EXPECT_EQ(1, map.Find(nullptr)->tag);
  EXPECT_FALSE(map.IsEmpty());
}

TEST(TextMapTest, FindTakesAProgramStringWhole) {
  int destroyed = 0;
  CQorvMap<Counted*> map;
  // A three-unit key with an embedded NUL, which only the std::u16string overloads keep whole.
  const std::u16string key(u"a\0b", 3);
  ASSERT_TRUE(map.Set(key, new Counted(&destroyed, 7)));
  ASSERT_NE(nullptr, map.Find(key));
  EXPECT_EQ(7, map.Find(key)->tag);
  // The C-text form ends the key at its NUL: another key.
  EXPECT_EQ(nullptr, map.Find(key.c_str()));
  EXPECT_EQ(nullptr, map.Find(std::u16string(u"ab")));
}

TEST(IdObjectMapTest, RemoveIdsDestroysOnlyWhenAsked) {
  int destroyed = 0;
  CQorvIdObjectMap<Counted*> map;
  // This object is removed without destroy, so the test deletes it itself, and that delete is the
  // first count.
  Counted* kept = new Counted(&destroyed);
  map.Set(1, kept);
  map.Set(2, new Counted(&destroyed));
  map.Set(-1, new Counted(&destroyed));
  // A key above 32 bits checks that ids keep their full width.
  map.Set(int64_t(1) << 40, new Counted(&destroyed));
  CQorvArray<int64_t> ids;
  ids.Add(1);
  ids.Add(99);  // absent: ignored
  map.RemoveIds(ids, false);
  EXPECT_EQ(0, destroyed);
  EXPECT_EQ(nullptr, map.Get(1));
  delete kept;
  ids.Clear();
  ids.Add(2);
  ids.Add(int64_t(1) << 40);
  map.RemoveIds(ids, true);
  // One count comes from the manual delete of kept, and two from the destroying RemoveIds for ids
  // 2 and 1 << 40.
  EXPECT_EQ(3, destroyed);
  EXPECT_EQ(1, map.Count());
  EXPECT_NE(nullptr, map.Get(-1));
}

// ---- CQorvArray ----

TEST(ArrayTest, DeleteAtCountChangesNothing) {
  CQorvArray<int64_t> ids;
  ids.Add(5);
  // This pins the current result: an index equal to Count reports true and leaves the single
  // element in place.
  EXPECT_TRUE(ids.Delete(ids.Count()));
  EXPECT_EQ(1, ids.Count());
}

TEST(ArrayTest, SixtyFourBitElementsKeepFullWidth) {
  CQorvArray<int64_t> ids;
  ids.Add(-1);
  ids.Add(int64_t(1) << 40);
  EXPECT_EQ(-1, ids.GetAt(0));
  EXPECT_EQ(int64_t(1) << 40, ids.GetAt(1));
}

// ---- CQorvPool ----

TEST(PoolTest, MaximumRefusesAndFreeObjectsComeBackLastFirst) {
  int destroyed = 0;
  {
    CQorvPool<Counted*> pool;
    // The maximum starts at -1, and IsFull treats a negative maximum as no limit.
    EXPECT_FALSE(pool.IsFull());  // no limit after construction
    pool.SetMaxCount(2);
    Counted* busy = new Counted(&destroyed, 1);
    Counted* spare = new Counted(&destroyed, 2);
    ASSERT_TRUE(pool.Put(busy, true));
    ASSERT_TRUE(pool.Put(spare, false));
    // One busy plus one free reaches the maximum of 2.
    EXPECT_TRUE(pool.IsFull());
    int thirdDestroyed = 0;
    Counted third(&thirdDestroyed, 3);
    // A refused object stays with the caller, so a stack object is used here.
    EXPECT_FALSE(pool.Put(&third, false));
    EXPECT_FALSE(pool.Put(nullptr, true));
    // The spare moves from free to busy, leaving free empty for the next PopFree.
    EXPECT_EQ(spare, pool.PopFree());
    EXPECT_EQ(nullptr, pool.PopFree());
    EXPECT_EQ(2, pool.BusyCount());
    EXPECT_EQ(0, pool.FreeCount());
    EXPECT_TRUE(pool.GiveBack(busy));
    EXPECT_TRUE(pool.GiveBack(spare));
    EXPECT_FALSE(pool.GiveBack(spare));  // no longer busy
    // GiveBack appends to the end of free, and PopFree takes the last entry, so spare, returned
    // after busy, comes out first.
    EXPECT_EQ(spare, pool.PopFree());    // the last given back comes first
    // Both objects end up in free, so the destructor's DrainAndFree deletes them without waiting.
    EXPECT_TRUE(pool.GiveBack(spare));
  }
  EXPECT_EQ(2, destroyed);  // the pool owned both; `third` was never taken
}

// DrainAndFree first deletes the free object, then waits on the condition variable until the
// owner's GiveBack moves lent into free. The next loop pass deletes lent. If GiveBack runs before
// the drain starts, the result is the same.
TEST(PoolTest, DrainWaitsForABorrowedObject) {
  int destroyed = 0;
  CQorvPool<Counted*> pool;
  Counted* lent = new Counted(&destroyed);
  ASSERT_TRUE(pool.Put(lent, true));
  ASSERT_TRUE(pool.Put(new Counted(&destroyed), false));
  std::atomic<bool> draining{false};
  std::atomic<bool> gaveBack{false};
  std::thread owner([&] {
    // The owner thread spins until the drain is about to start, so the return usually arrives
    // while the drain is waiting.
    while (!draining.load()) {
      std::this_thread::yield();
    }
    gaveBack = true;
    pool.GiveBack(lent);
  });
  draining = true;
  // This blocks until lent has come back and been deleted.
  pool.DrainAndFree();
  owner.join();
  EXPECT_TRUE(gaveBack.load());
  EXPECT_EQ(2, destroyed);
  EXPECT_EQ(0, pool.BusyCount());
  EXPECT_EQ(0, pool.FreeCount());
}

// ---- CQorvStringMap ----

TEST(StringMapTest, SetGetAndEnumerate) {
  CQorvStringMap map;
  EXPECT_TRUE(map.Set(u"<%a%>", u"1"));
  EXPECT_TRUE(map.Set(u"<%b%>", u"2"));
  EXPECT_TRUE(map.Set(u"<%a%>", u"3"));
  // A null key and a null value are stored as the empty key with an empty value.
  EXPECT_TRUE(map.Set(static_cast<const char16_t*>(nullptr), nullptr));
  std::u16string value;
  EXPECT_TRUE(map.Get(u"<%a%>", value));
  EXPECT_EQ(u"3", value);
  EXPECT_TRUE(map.Get(u"", value));
  EXPECT_EQ(u"", value);
  value = u"stale";
  // A lookup that misses also empties the out text, replacing "stale".
  EXPECT_FALSE(map.Get(u"<%c%>", value));
  EXPECT_EQ(u"", value);

  // Results are collected in a std::map because the table's own order is unspecified.
  std::map<std::u16string, std::u16string> seen;
  for (map.First(); !map.IsEnd(); map.Next()) {
    std::u16string key;
    map.CurrentKey(key);
    map.CurrentValue(value);
    seen[key] = value;
  }
  std::map<std::u16string, std::u16string> expected{{u"", u""}, {u"<%a%>", u"3"}, {u"<%b%>", u"2"}};
  EXPECT_EQ(expected, seen);
}

TEST(StringMapTest, ACursorEndsWhenTheMapChanges) {
  CQorvStringMap map;
  // A cursor that was never started is invalid and so stands at the end.
  EXPECT_TRUE(map.IsEnd());  // never started
  map.Set(u"a", u"1");
  map.First();
  ASSERT_FALSE(map.IsEnd());
  // Replacing a value does not count as a structural change, so the cursor survives.
  map.Set(u"a", u"2");  // a new value only: the cursor stays
  EXPECT_FALSE(map.IsEnd());
  // An insertion bumps the change count, which forces the cursor to the end.
  map.Set(u"b", u"1");  // a new entry may move the table
  EXPECT_TRUE(map.IsEnd());
  std::u16string key = u"x";
  map.CurrentKey(key);
  EXPECT_EQ(u"", key);
  map.First();
  // Clear also bumps the change count.
  map.Clear();
  EXPECT_TRUE(map.IsEnd());
  // Next checks IsEnd first and does not advance past the end.
  map.Next();  // harmless
  EXPECT_EQ(0, map.Count());
}

// ---- CQorvNameValueMap ----

std::map<std::u16string, std::u16string> Entries(const CQorvNameValueMap& map) {
  std::map<std::u16string, std::u16string> out;
  for (const auto& [name, value] : map) {
    out[name] = value;
  }
  return out;
}

// In the first two cases, "c" without "=" and "=5" with an empty name leave no entry, and blanks
// around names and values are trimmed. Without unique names, a=3 overwrites a; with them, it
// becomes a_$1. In case five, s=3 skips n=1 and n=2, both taken, and lands on s_$3. "x==y" splits
// at the first "=".
TEST(NameValueMapTest, ParseTable) {
  using Entries_t = std::map<std::u16string, std::u16string>;
  struct Case {
    bool unique;
    const char16_t* text;
    Entries_t expected;
  };
  const Case cases[] = {
      {false, u"a=1; b = 2 ;c;=5;a=3", {{u"a", u"3"}, {u"b", u"2"}}},
      {true, u"a=1; b = 2 ;c;=5;a=3", {{u"a", u"1"}, {u"b", u"2"}, {u"a_$1", u"3"}}},
      {false, u"", {}},
      {false, u"x==y;\t k \r= \n v v ;", {{u"x", u"=y"}, {u"k", u"v v"}}},
      {true, u"s=1;s=2;s_$2=x;s=3", {{u"s", u"1"}, {u"s_$1", u"2"}, {u"s_$2", u"x"}, {u"s_$3", u"3"}}},
      {false, u"e=", {{u"e", u""}}},
  };
  for (const Case& c : cases) {
    CQorvNameValueMap map;
    // Parse without keep clears the map first, so "old" must never appear in the results.
    map.Set(u"old", u"gone");
    EXPECT_TRUE(map.Parse(false, c.unique, c.text));
    EXPECT_EQ(c.expected, Entries(map)) << ToUtf8(c.text);
  }
}

// With keep, the existing id=0 stays. Each repeated id takes the first free n, so value i lands
// under id_$i, giving 100 entries in all.
TEST(NameValueMapTest, ParseKeepsAndMakesManyNamesUnique) {
  CQorvNameValueMap map;
  map.Set(u"id", u"0");
  std::u16string text;
  for (int i = 1; i < 100; ++i) {
    text += u"id=" + FromUtf8(std::to_string(i)) + u";";
  }
  EXPECT_TRUE(map.Parse(true, true, text));
  EXPECT_EQ(100, map.Count());
  EXPECT_EQ(u"0", map.Get(std::u16string(u"id")));
  EXPECT_EQ(u"1", map.Get(std::u16string(u"id_$1")));
  EXPECT_EQ(u"99", map.Get(std::u16string(u"id_$99")));
}

TEST(NameValueMapTest, SetFindRemoveAndJoin) {
  CQorvNameValueMap map;
  // Empty and null names are both refused.
  EXPECT_FALSE(map.Set(u"", u"x"));
  EXPECT_FALSE(map.Set(static_cast<const char16_t*>(nullptr), u"x"));
  EXPECT_TRUE(map.Set(u"a", u"1"));
  // A null value is stored as empty text, so Find returns a non-null pointer to an empty string.
  EXPECT_TRUE(map.Set(u"b", static_cast<const char16_t*>(nullptr)));
  ASSERT_NE(nullptr, map.Find(u"b"));
  EXPECT_EQ(u"", std::u16string(map.Find(u"b")));
  EXPECT_EQ(nullptr, map.Find(u"c"));

  std::u16string joined;
  map.Join(joined, u"=", u"&");
  // Either order is accepted because Join follows table order. b has an empty value, so it is
  // written without a separator.
  EXPECT_TRUE(joined == u"a=1&b" || joined == u"b&a=1") << ToUtf8(joined);

  map.Remove(u"a");
  map.Remove(u"zzz");
  map.Join(joined, u": ", u"\r\n");
  // With only one entry, no entry separator is written.
  EXPECT_EQ(u"b", joined);
  map.Clear();
  map.Join(joined, u"=", u";");
  EXPECT_EQ(u"", joined);
}

TEST(NameValueMapTest, MakeUniqueName) {
  EXPECT_EQ(u"__QORV_SID_$1", MakeUniqueName(u"__QORV_SID", 1));
  std::u16string out;
  MakeUniqueName(u"a", 12, out);
  EXPECT_EQ(u"a_$12", out);
}

// ---- CQorvIdMap ----

TEST(IdMapTest, AddGetAndAssign) {
  CQorvArray<int64_t> ids;
  // The duplicate 3 is added once, so the set ends with three ids.
  for (int64_t id : {int64_t(3), int64_t(-1), int64_t(3), int64_t(1) << 40}) {
    ids.Add(id);
  }
  CQorvIdMap set;
  set.AddIds(ids);
  EXPECT_EQ(3, set.Count());

  CQorvArray<int64_t> out;
  // The pre-filled 77 checks that GetIds clears the array before appending.
  out.Add(77);
  EXPECT_TRUE(set.GetIds(out));
  std::set<int64_t> got(out.begin(), out.end());
  EXPECT_EQ((std::set<int64_t>{-1, 3, int64_t(1) << 40}), got);
  EXPECT_EQ(3, out.Count());

  CQorvIdMap other;
  other.Add(3);
  other.Add(8);
  // Appending adds only 8, since 3 is already present, bringing the count to 4.
  EXPECT_TRUE(set.Assign(true, other));
  EXPECT_EQ(4, set.Count());
  EXPECT_TRUE(set.Contains(8));
  // Without append the set is emptied first, leaving just 3 and 8.
  EXPECT_TRUE(set.Assign(false, other));
  EXPECT_EQ(2, set.Count());
  EXPECT_FALSE(set.Contains(-1));
}

// ---- CQorvVariant ----

TEST(VariantTest, StrToBoolAndStrToInt) {
  struct BoolCase {
    const char16_t* text;
    bool expected;
  };
  // The cases pin the current rules: any case of "true" and non-zero whole integers read as true,
  // while "12abc" reads as false.
  const BoolCase bools[] = {{u"TRUE", true}, {u"1", true},  {u"7", true},   {u"true", true},
                            {u"-2", true},   {u"False", false}, {u"0", false}, {u"abc", false},
                            {u"", false},    {u"12abc", false}};
  for (const BoolCase& c : bools) {
    EXPECT_EQ(c.expected, CQorvVariant::StrToBool(c.text)) << ToUtf8(c.text);
  }
  struct IntCase {
    const char16_t* text;
    int32_t expected;
  };
  // Trailing characters ("12abc", "8 ") and values outside the int32 range give 0. A leading blank
  // or sign is accepted.
  const IntCase ints[] = {{u"12abc", 0},  {u"42", 42}, {u"-17", -17}, {u"+5", 5},
                          {u" 8", 8},     {u"", 0},    {u"-", 0},     {u"2147483647", 2147483647},
                          {u"-2147483648", INT32_MIN}, {u"2147483648", 0}, {u"99999999999999999999", 0},
                          {u"8 ", 0}};
  for (const IntCase& c : ints) {
    EXPECT_EQ(c.expected, CQorvVariant::StrToInt(c.text)) << ToUtf8(c.text);
  }
  EXPECT_EQ(u"true", CQorvVariant::BoolToStr(true));
  EXPECT_EQ(u"false", CQorvVariant::BoolToStr(false));
}

TEST(VariantTest, Constructors) {
  EXPECT_EQ(u"", CQorvVariant().GetString());
  EXPECT_EQ(u"", CQorvVariant(static_cast<const char16_t*>(nullptr)).GetString());
  EXPECT_EQ(u"x", CQorvVariant(u"x").GetString());
  EXPECT_EQ(u"true", CQorvVariant(true).GetString());
  // Narrow text is read as UTF-8, as the expected é shows.
  EXPECT_EQ(u"\u00e9", CQorvVariant("\xc3\xa9").GetString());
  CQorvVariant v(std::u16string(u"TRUE"));
  EXPECT_TRUE(v.AsBool());
  // SetText replaces the held text, which AsInt then reads back as 12.
  v.SetText(u"12");
  EXPECT_EQ(12, v.AsInt());
  std::u16string out;
  v.GetString(out);
  EXPECT_EQ(u"12", out);
}

}  // namespace
