// Growable byte buffers with a read/write position.
//
// The layout of CQorvStream (the four public fields after the pointer to the
// virtual operations) and the order of its virtual operations are shared
// with the kernel library qorvknl, which receives these objects by pointer
// and works on them with its own build of this same declaration: it reads
// and writes the fields and grows or clears the buffer only through the
// object's own virtual operations, so a stream's memory always comes from
// and returns to the allocator of its own class. Do not reorder, add or
// remove fields or virtual operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class CQorvStream {
public:
  CQorvStream() = default;
  CQorvStream(const CQorvStream&) = delete;
  CQorvStream& operator=(const CQorvStream&) = delete;

  // Virtual operations, in this order (the order is part of the layout).
  // Allocator of the stream's buffer: the C run-time heap here, the process
  // heap in CQorvSerializationStream. Realloc and Alloc return null on
  // failure (the old block then stays allocated); Free ignores null.
  virtual void* Realloc(void* block, uint32_t bytes);
  virtual void* Alloc(uint32_t bytes);
  virtual void Free(void* block);
  virtual ~CQorvStream();
  // Frees the buffer through Free; data null, capacity, size and position 0.
  virtual void Clear();

  // Makes room for at least `extra` more bytes beyond the capacity: the first
  // buffer holds max(extra, 4096) bytes, later growth adds
  // max(extra, max(capacity / 3, 4096)). False, with nothing changed, when
  // the allocation fails or the capacity would pass 4 GiB - 1.
  bool Grow(uint32_t extra);
  // origin 0: from the start; 1: from the position; 2: counted back from the
  // last byte (size - offset - 1). A result past the size (or one that
  // wrapped below 0) becomes the size. False only for another origin.
  bool Seek(uint32_t offset, int32_t origin);

  // Copies count bytes to the position, growing the buffer as needed, and
  // advances the position; the size becomes max(size, position). Returns
  // count, or 0 when the buffer cannot grow (nothing changes then).
  uint32_t Write(const void* bytes, uint32_t count);
  // count -1: up to the first NUL. False for null bytes or a short write.
  bool WriteBytes(const char* bytes, int32_t count);
  // UTF-16 code units as 2 bytes each, little-endian, no terminator.
  bool WriteWide(const char16_t* text, int32_t count);
  bool WriteString(const std::u16string& text);
  // Converted to the ANSI code page / UTF-8 and written in one call.
  bool WriteWideAsAnsi(const char16_t* text, int32_t count);
  bool WriteStringAsAnsi(const std::u16string& text);
  bool WriteWideAsUtf8(const char16_t* text, int32_t count);
  bool WriteStringAsUtf8(const std::u16string& text);
  // Clear, then the other stream's whole content written.
  bool Assign(const CQorvStream& other);

  // Whole-file load (the position ends at the end) and save (binary).
  bool LoadFromFile(const std::u16string& path);
  bool SaveToFile(const std::u16string& path) const;

  // Replace the content by its UTF-16 form / by its form in the code page.
  bool ConvertToWide(uint32_t codePage);
  bool ConvertFromWide(uint32_t codePage);
  // The whole content decoded as UTF-8.
  bool GetUtf8Text(std::u16string& out) const;

  // Copies up to count bytes from the position and advances it; 0 at the end.
  uint32_t Read(void* destination, uint32_t count);
  // Reads one line's bytes. `destination` must hold maxBytes + 1 bytes: the
  // kept bytes, a NUL for each consumed line-end byte and a final NUL.
  // False, with an empty destination, at the end or when maxBytes is 0.
  bool ReadLineBytes(bool stopAtNul, char* destination, bool& holdsNul,
                     uint32_t& consumed, uint32_t maxBytes);
  // Reads one line of at most maxBytes - 1 bytes (a CR ends the line and
  // takes a following LF with it) and decodes it: UTF-8 (a byte-order mark
  // at offset 0 is dropped), or UTF-16 when the line holds a NUL and NUL
  // does not stop lines. False, with an empty text, at the end.
  bool ReadLine(bool stopAtNul, std::u16string& out, int32_t maxBytes);

  // Fields, in this order.
  uint8_t* data = nullptr;  // the buffer; null when none is allocated
  uint32_t capacity = 0;    // bytes allocated at data
  uint32_t size = 0;        // bytes of content
  uint32_t position = 0;    // offset of the next read or write
};

// The same stream with its buffer on the process heap: the kind handed to
// the support libraries and kept in records that cross module boundaries.
class CQorvSerializationStream : public CQorvStream {
public:
  CQorvSerializationStream() = default;
  void* Realloc(void* block, uint32_t bytes) override;
  void* Alloc(uint32_t bytes) override;
  void Free(void* block) override;
  // Clears through the process-heap slots before the base destructor runs
  // (by then the object would free through the C run-time slot).
  ~CQorvSerializationStream() override;
};

// Bytes the caller owns shown as a stream, in place, to a reader that only
// reads (the kernel library's unpacker, the packer's input): the view never
// grows or frees them (its allocator slots refuse, Free does nothing), and
// the bytes must outlive it and stay unchanged while it is read.
class CQorvStreamView : public CQorvStream {
public:
  CQorvStreamView(const void* bytes, uint32_t length) {
    data = static_cast<uint8_t*>(const_cast<void*>(bytes));
    capacity = bytes != nullptr ? length : 0;
    size = capacity;
  }
  ~CQorvStreamView() override {
    // The base destructor frees what data points to: nothing here.
    data = nullptr;
    capacity = size = position = 0;
  }
  void* Realloc(void* /*block*/, uint32_t /*bytes*/) override { return nullptr; }
  void* Alloc(uint32_t /*bytes*/) override { return nullptr; }
  void Free(void* /*block*/) override {}
};

// The layout on x86-64 (Itanium C++ ABI): pointer to the virtual operations,
// then the fields. Both sides of the contract with qorvknl compile these.
// g++ supports offsetof on this class (single inheritance, no virtual base).
static_assert(sizeof(void*) == 8, "the stream layout is fixed for 64-bit builds");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(CQorvStream, data) == 8);
static_assert(offsetof(CQorvStream, capacity) == 16);
static_assert(offsetof(CQorvStream, size) == 20);
static_assert(offsetof(CQorvStream, position) == 24);
#pragma GCC diagnostic pop
static_assert(sizeof(CQorvStream) == 32);
static_assert(sizeof(CQorvSerializationStream) == sizeof(CQorvStream));
