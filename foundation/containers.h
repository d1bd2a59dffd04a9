// Keyed maps and the object pool of the foundation library.
//
// Every map is a hash table with one entry per distinct key; the order in
// which a table is enumerated is the table's own. Maps own what they hold:
// their key and text copies, and the objects stored in the object maps,
// which are destroyed through their (virtual) destructors. None of the maps
// locks; users that share one between threads hold a lock of their own.
// Only CQorvPool locks, with its own re-entrant lock.
//
// A map that a caller changes (inserts, removes, clears) while walking it
// with its cursor sees its cursor reach the end: the cursor never touches a
// table that moved under it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "foundation/array.h"
#include "foundation/locks.h"
#include "foundation/strings.h"

namespace QorvContainers {

// Hash and equality of text keys (code unit by code unit), usable with
// std::u16string, std::u16string_view and char16_t pointers alike so a
// lookup needs no copy of the key.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::u16string_view text) const {
    return std::hash<std::u16string_view>{}(text);
  }
};
struct TextEqual {
  using is_transparent = void;
  bool operator()(std::u16string_view a, std::u16string_view b) const { return a == b; }
};

template <typename V>
using TextTable = std::unordered_map<std::u16string, V, TextHash, TextEqual>;

// A null wide C text reads as the empty text.
inline std::u16string_view TextOf(const char16_t* text) {
  return text ? std::u16string_view(text) : std::u16string_view();
}

// An enumeration cursor over a table that counts its structural changes
// (insertions, removals, clearing): once the table changed, the cursor
// stands at the end.
template <typename Table>
class Cursor {
public:
  void First(const Table& table, uint64_t changes) {
    m_position = table.begin();
    m_end = table.end();
    m_changes = changes;
    m_valid = true;
  }
  bool IsEnd(uint64_t changes) const {
    return !m_valid || m_changes != changes || m_position == m_end;
  }
  void Next(uint64_t changes) {
    if (!IsEnd(changes)) {
      ++m_position;
    }
  }
  // The entry under the cursor; only when IsEnd is false.
  const typename Table::value_type& Current() const { return *m_position; }

private:
  typename Table::const_iterator m_position{};
  typename Table::const_iterator m_end{};
  uint64_t m_changes = 0;
  bool m_valid = false;
};

// A table from keys to owned objects (T is a pointer type). Replacing a
// value destroys the old object, unless the same object is stored again.
template <typename Key, typename T, typename Hash = std::hash<Key>,
          typename Equal = std::equal_to<Key>>
class OwnedTable {
  static_assert(std::is_pointer_v<T>, "maps own objects through pointers");

public:
  using Table = std::unordered_map<Key, T, Hash, Equal>;

  OwnedTable() = default;
  ~OwnedTable() { Clear(); }
  OwnedTable(const OwnedTable&) = delete;
  OwnedTable& operator=(const OwnedTable&) = delete;

  template <typename K>
  T Get(const K& key) const {
    auto found = m_table.find(key);
    return found == m_table.end() ? nullptr : found->second;
  }

  // False only when the key copy cannot be made; the value is then not
  // owned by the table.
  template <typename K>
  bool Set(const K& key, T value) {
    auto found = m_table.find(key);
    if (found != m_table.end()) {
      T old = found->second;
      if (old != value) {
        found->second = value;
        delete old;
      }
      return true;
    }
    try {
      m_table.emplace(Key(key), value);
    } catch (const std::bad_alloc&) {
      return false;
    }
    ++m_changes;
    return true;
  }

  // Removes the key's entry, destroying its object when asked; false when
  // the key is absent.
  template <typename K>
  bool Remove(const K& key, bool destroy = true) {
    auto found = m_table.find(key);
    if (found == m_table.end()) {
      return false;
    }
    T value = found->second;
    m_table.erase(found);
    ++m_changes;
    if (destroy) {
      delete value;
    }
    return true;
  }

  // Destroys every object; the table is then as new.
  void Clear() {
    Table old;
    old.swap(m_table);
    ++m_changes;
    for (auto& entry : old) {
      delete entry.second;
    }
  }

  bool IsEmpty() const { return m_table.empty(); }
  int32_t Count() const { return static_cast<int32_t>(m_table.size()); }
  const Table& Entries() const { return m_table; }
  uint64_t Changes() const { return m_changes; }

private:
  Table m_table;
  uint64_t m_changes = 0;
};

}  // namespace QorvContainers

// Removes characters up to U+0020 (blanks and control characters) at both
// ends.
std::u16string QorvTrimControls(std::u16string_view text);

// The name, "_$" and n in decimal: the name under which a repeated name is
// kept when names must stay unique.
std::u16string MakeUniqueName(const std::u16string& name, int32_t n);
void MakeUniqueName(const std::u16string& name, int32_t n, std::u16string& out);

// A pool of reusable objects in two arrays, busy (handed out) and free
// (ready for reuse, the last one handed out first), with an optional
// maximum count. The pool owns every object in either array. Giving a busy
// object back is the owner's operation (GiveBack).
template <typename T>
class CQorvPool {
  static_assert(std::is_pointer_v<T>, "the pool holds objects through pointers");

public:
  CQorvPool() = default;
  CQorvPool(const CQorvPool&) = delete;
  CQorvPool& operator=(const CQorvPool&) = delete;

  // Waits for every borrowed object to come back, then destroys all.
  ~CQorvPool() {
    DrainAndFree();
    {
      CQorvAutoLock hold(m_lock);
      m_busy.FreeAll();
      m_free.FreeAll();
    }
  }

  // Moves the last free object to busy and returns it; null when none is
  // free.
  T PopFree() {
    CQorvAutoLock hold(m_lock);
    int32_t last = m_free.Count() - 1;
    if (last < 0) {
      return nullptr;
    }
    T object = m_free.GetAt(last);
    if (!m_busy.Add(object)) {
      return nullptr;
    }
    m_free.Delete(last, false);
    return object;
  }

  // True when a maximum is set and busy plus free hold at least that many.
  bool IsFull() {
    int32_t maximum = GetMaxCount();
    if (maximum < 0) {
      return false;
    }
    CQorvAutoLock hold(m_lock);
    return m_busy.Count() + m_free.Count() >= maximum;
  }

  // Adds an object to busy or to free; false for null, when the pool is
  // full, or when the array cannot grow (the caller then still owns it).
  bool Put(T object, bool intoBusy) {
    if (object == nullptr) {
      return false;
    }
    CQorvAutoLock hold(m_lock);
    if (IsFull()) {
      return false;
    }
    bool added = intoBusy ? m_busy.Add(object) : m_free.Add(object);
    if (added && !intoBusy) {
      m_changed.notify_all();
    }
    return added;
  }

  // Moves a borrowed object from busy to the end of free and wakes a
  // waiting DrainAndFree. False (nothing changes) when the object is not
  // in busy.
  bool GiveBack(T object) {
    CQorvAutoLock hold(m_lock);
    int32_t index = m_busy.IndexOf(object);
    if (object == nullptr || index < 0 || !m_free.Add(object)) {
      return false;
    }
    m_busy.Delete(index, false);
    m_changed.notify_all();
    return true;
  }

  // Destroys the free objects one by one and waits, without spinning, for
  // each borrowed one to come back; returns when both arrays are empty.
  // Blocks for as long as an owner keeps an object.
  void DrainAndFree() {
    std::unique_lock<CQorvLock> hold(m_lock);
    for (;;) {
      if (m_busy.Count() == 0 && m_free.Count() == 0) {
        return;
      }
      int32_t last = m_free.Count() - 1;
      if (last >= 0) {
        T object = m_free.GetAt(last);
        m_free.Delete(last, false);
        hold.unlock();
        delete object;
        hold.lock();
        continue;
      }
      // An owner that moves an object without GiveBack is still noticed
      // at the next periodic look.
      m_changed.wait_for(hold, std::chrono::milliseconds(100));
    }
  }

  int32_t GetMaxCount() { return IntLockGet(&m_maxCount); }
  // -1 (the value after construction): no limit.
  void SetMaxCount(int32_t maximum) { IntLockSet(&m_maxCount, maximum); }

  int32_t BusyCount() {
    CQorvAutoLock hold(m_lock);
    return m_busy.Count();
  }
  int32_t FreeCount() {
    CQorvAutoLock hold(m_lock);
    return m_free.Count();
  }

protected:
  CQorvLock m_lock;  // guards both arrays
  volatile int32_t m_maxCount = -1;
  CQorvArray<T> m_busy;
  CQorvArray<T> m_free;
  std::condition_variable_any m_changed;  // an object reached free
};

// Text key (owned copy, compared exactly) to an owned object; T is a
// pointer. A null key reads as the empty key, which is allowed.
template <typename T>
class CQorvMap {
public:
  CQorvMap() = default;
  virtual ~CQorvMap() { CQorvMap::Clear(); }
  CQorvMap(const CQorvMap&) = delete;
  CQorvMap& operator=(const CQorvMap&) = delete;

  // Virtual operations, in this order.
  virtual void Remove(const std::u16string& key) { m_items.Remove(std::u16string_view(key)); }
  virtual void Clear() { m_items.Clear(); }
  virtual bool IsEmpty() const { return m_items.IsEmpty(); }
  virtual int32_t Count() const { return m_items.Count(); }

  // Stores the value under the key, destroying a different value stored
  // there before. False only when the key copy cannot be made (the value
  // is then not stored and the caller keeps it).
  bool Set(const std::u16string& key, T value) {
    return m_items.Set(std::u16string_view(key), value);
  }
  bool Set(const char16_t* key, T value) { return m_items.Set(QorvContainers::TextOf(key), value); }
  T Get(const std::u16string& key) const { return m_items.Get(std::u16string_view(key)); }
  T Find(const char16_t* key) const { return m_items.Get(QorvContainers::TextOf(key)); }
  T Find(const std::u16string& key) const { return m_items.Get(std::u16string_view(key)); }

protected:
  using Items = QorvContainers::OwnedTable<std::u16string, T, QorvContainers::TextHash,
                                           QorvContainers::TextEqual>;
  Items m_items;
};

namespace QorvContainers {

// What the object maps share: the table of owned objects, clearing,
// counting and enumeration in the table's order (the map must not change
// while it is walked). The one virtual operation is the destructor.
template <typename Key, typename T, typename Hash = std::hash<Key>,
          typename Equal = std::equal_to<Key>>
class ObjectMap {
public:
  ObjectMap() = default;
  virtual ~ObjectMap() { m_items.Clear(); }
  ObjectMap(const ObjectMap&) = delete;
  ObjectMap& operator=(const ObjectMap&) = delete;

  // Destroys every object; the map is then as new.
  void Clear() { m_items.Clear(); }
  bool IsEmpty() const { return m_items.IsEmpty(); }
  int32_t Count() const { return m_items.Count(); }
  auto begin() const { return m_items.Entries().begin(); }
  auto end() const { return m_items.Entries().end(); }

protected:
  OwnedTable<Key, T, Hash, Equal> m_items;
};

}  // namespace QorvContainers

// Name (owned copy) to an owned object. Empty names are refused. With
// IgnoreCase the names are kept with A-Z lower-cased and looked up the same
// way, so "CHS" and "chs" name one entry.
template <typename T, bool IgnoreCase>
class CQorvNameObjectMapBase
    : public QorvContainers::ObjectMap<std::u16string, T, QorvContainers::TextHash,
                                       QorvContainers::TextEqual> {
public:
  // False for a null or empty name, or when the name copy cannot be made
  // (the caller then keeps the value). A different value stored under the
  // name before is destroyed.
  bool Set(const char16_t* name, T value) {
    std::u16string storage;
    std::u16string_view key;
    if (!KeyOf(name, storage, key) || key.empty()) {
      return false;
    }
    return this->m_items.Set(key, value);
  }
  bool Set(const std::u16string& name, T value) { return Set(name.c_str(), value); }

  // The object stored under the name, or null.
  T Get(const char16_t* name) const {
    std::u16string storage;
    std::u16string_view key;
    return KeyOf(name, storage, key) ? this->m_items.Get(key) : nullptr;
  }
  T Get(const std::u16string& name) const { return Get(name.c_str()); }
  T Find(const char16_t* name) const { return Get(name); }
  T Find(const std::u16string& name) const { return Get(name.c_str()); }

  // Frees the name copy and destroys the object; nothing when absent.
  void Remove(const char16_t* name) {
    std::u16string storage;
    std::u16string_view key;
    if (KeyOf(name, storage, key)) {
      this->m_items.Remove(key);
    }
  }
  void Remove(const std::u16string& name) { Remove(name.c_str()); }

private:
  // The key a name is kept under: the name itself, or with IgnoreCase a
  // copy with A-Z lower-cased, made in `storage`; false when that copy
  // cannot be made.
  static bool KeyOf(const char16_t* name, std::u16string& storage, std::u16string_view& key) {
    key = QorvContainers::TextOf(name);
    if constexpr (IgnoreCase) {
      try {
        storage.assign(key);
      } catch (const std::bad_alloc&) {
        return false;
      }
      CQorvStrings::LowerCaseAscii(storage);
      key = storage;
    }
    return true;
  }
};

template <typename T>
class CQorvNameObjectMap : public CQorvNameObjectMapBase<T, false> {};

template <typename T>
class CQorvNameIgnoreCaseObjectMap : public CQorvNameObjectMapBase<T, true> {};

// Signed 64-bit id to an owned object.
template <typename T>
class CQorvIdObjectMap : public QorvContainers::ObjectMap<int64_t, T> {
public:
  // A different object stored under the id before is destroyed. False
  // only when the entry cannot be made (the caller then keeps the value).
  bool Set(int64_t id, T value) { return this->m_items.Set(id, value); }
  T Get(int64_t id) const { return this->m_items.Get(id); }
  // Removes the id; with destroy its object is destroyed, otherwise the
  // caller takes it over. False when the id is absent.
  bool Remove(int64_t id, bool destroy = true) { return this->m_items.Remove(id, destroy); }
  // Every listed id that is present is removed (its object destroyed when
  // asked).
  void RemoveIds(const CQorvArray<int64_t>& ids, bool destroy) {
    for (int64_t id : ids) {
      this->m_items.Remove(id, destroy);
    }
  }
};

// Text key to text value, both owned copies; empty keys are allowed. One
// enumeration cursor (one enumeration at a time).
class CQorvStringMap {
public:
  CQorvStringMap() = default;
  virtual ~CQorvStringMap() = default;
  CQorvStringMap(const CQorvStringMap&) = delete;
  CQorvStringMap& operator=(const CQorvStringMap&) = delete;

  // A present key gets the new value. False when a copy cannot be made
  // (the entry is then unchanged).
  bool Set(const std::u16string& key, const std::u16string& value);
  bool Set(const char16_t* key, const char16_t* value);
  // The key's value; false and an empty out when absent.
  bool Get(const std::u16string& key, std::u16string& out) const;
  void Clear();
  bool IsEmpty() const { return m_table.empty(); }
  int32_t Count() const { return static_cast<int32_t>(m_table.size()); }

  void First() { m_cursor.First(m_table, m_changes); }
  bool IsEnd() const { return m_cursor.IsEnd(m_changes); }
  void Next() { m_cursor.Next(m_changes); }
  // Key or value of the entry under the cursor; empty at the end.
  void CurrentKey(std::u16string& out) const;
  void CurrentValue(std::u16string& out) const;

private:
  using Table = QorvContainers::TextTable<std::u16string>;
  Table m_table;
  uint64_t m_changes = 0;
  QorvContainers::Cursor<Table> m_cursor;
};

// Name to text, both owned copies; names are never empty.
class CQorvNameValueMap {
public:
  using Table = QorvContainers::TextTable<std::u16string>;

  CQorvNameValueMap() = default;
  virtual ~CQorvNameValueMap() = default;
  CQorvNameValueMap(const CQorvNameValueMap&) = delete;
  CQorvNameValueMap& operator=(const CQorvNameValueMap&) = delete;

  // False for a null or empty name or when a copy cannot be made; a null
  // value counts as empty; a present name gets the new value.
  bool Set(const char16_t* name, const char16_t* value);
  bool Set(const std::u16string& name, const std::u16string& value);
  // The stored value (valid until the entry changes), or null.
  const char16_t* Find(const char16_t* name) const;
  const char16_t* Find(const std::u16string& name) const { return Find(name.c_str()); }
  // The stored value, empty when the name is absent.
  void Get(const char16_t* name, std::u16string& out) const;
  void Get(const std::u16string& name, std::u16string& out) const { Get(name.c_str(), out); }
  std::u16string Get(const std::u16string& name) const;
  void Remove(const char16_t* name);
  void Remove(const std::u16string& name) { Remove(name.c_str()); }
  void Clear();
  bool IsEmpty() const { return m_table.empty(); }
  int32_t Count() const { return static_cast<int32_t>(m_table.size()); }

  // Reads name=value pairs separated by ";" (see the .cpp); always true.
  // Without keep the map is cleared first; with uniqueNames a repeated name
  // is stored as MakeUniqueName(name, n) with the first free n from 1.
  bool Parse(bool keep, bool uniqueNames, const std::u16string& text);
  // The entries in the table's order: name, and when the value is not
  // empty the name-value separator and the value; entries separated by
  // entrySeparator.
  void Join(std::u16string& out, const std::u16string& nameValueSeparator,
            const std::u16string& entrySeparator) const;

  auto begin() const { return m_table.begin(); }
  auto end() const { return m_table.end(); }

private:
  Table m_table;
};

// A set of signed 64-bit ids (each id maps to itself).
class CQorvIdMap {
public:
  CQorvIdMap() = default;
  CQorvIdMap(const CQorvIdMap&) = delete;
  CQorvIdMap& operator=(const CQorvIdMap&) = delete;

  // Every id of the array not yet present is added.
  void AddIds(const CQorvArray<int64_t>& ids);
  // The array is cleared, then every id appended in the table's order.
  bool GetIds(CQorvArray<int64_t>& out) const;
  // Without append the set is emptied first; then every id of the other
  // set not yet present is added.
  bool Assign(bool append, const CQorvIdMap& other);
  bool Add(int64_t id);
  bool Contains(int64_t id) const { return m_table.count(id) != 0; }
  void Remove(int64_t id) { m_table.erase(id); }
  void Clear();
  bool IsEmpty() const { return m_table.empty(); }
  int32_t Count() const { return static_cast<int32_t>(m_table.size()); }

  auto begin() const { return m_table.begin(); }
  auto end() const { return m_table.end(); }

private:
  std::unordered_map<int64_t, int64_t> m_table;
};
