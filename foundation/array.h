// CQorvArray<T>: an ordered list of pointer-sized elements (object pointers
// or 64-bit ids). It destroys elements only in FreeAll and in Delete when
// asked to.
#pragma once

#include <cstdint>
#include <new>
#include <type_traits>
#include <vector>

template <typename T>
class CQorvArray {
  static_assert(sizeof(T) <= sizeof(int64_t), "CQorvArray holds pointer-sized elements");

public:
  CQorvArray() = default;
  ~CQorvArray() = default;
  CQorvArray(const CQorvArray&) = delete;
  CQorvArray& operator=(const CQorvArray&) = delete;

  int32_t Count() const { return static_cast<int32_t>(m_list.size()); }

  T GetAt(int32_t index) const {
    if (index < 0 || index >= Count()) {
      return T{};
    }
    return m_list[static_cast<size_t>(index)];
  }

  bool Add(T value) {
    try {
      m_list.push_back(value);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  bool Insert(int32_t index, T value) {
    if (index < 0 || index > Count()) {
      return false;
    }
    try {
      m_list.insert(m_list.begin() + index, value);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  void Clear() { m_list.clear(); }

  // Removes the element at index (an index outside the array does nothing);
  // with destroy the element is deleted first.
  bool Delete(int32_t index, bool destroy = false) {
    if (index < 0 || index >= Count()) {
      return true;
    }
    if constexpr (std::is_pointer_v<T>) {
      if (destroy) {
        delete m_list[static_cast<size_t>(index)];
      }
    } else {
      (void)destroy;
    }
    m_list.erase(m_list.begin() + index);
    return true;
  }

  // Destroys every element (null ones skipped), then clears the list.
  void FreeAll() {
    if constexpr (std::is_pointer_v<T>) {
      for (T element : m_list) {
        delete element;
      }
    }
    Clear();
  }

  bool Assign(const CQorvArray& other) {
    if (&other == this) {
      return true;
    }
    try {
      m_list = other.m_list;
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  // Position of the first element equal to value, or -1.
  int32_t IndexOf(T value) const {
    for (size_t i = 0; i < m_list.size(); ++i) {
      if (m_list[i] == value) {
        return static_cast<int32_t>(i);
      }
    }
    return -1;
  }

  // Iteration for range-for loops.
  auto begin() const { return m_list.begin(); }
  auto end() const { return m_list.end(); }

private:
  std::vector<T> m_list;
};
