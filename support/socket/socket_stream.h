// The socket-stream record and its wire frame.
//
// CQorvSocketStream travels in one frame: a version, two 32-bit values and
// two length-counted blocks of bytes. Programs build it and hand it to the
// TCP libraries' WriteStream; the libraries' ReadStream refills it from the
// wire. The record is passed by pointer between modules, each compiling this
// one declaration, so its layout is fixed (see the static_asserts below): do
// not reorder, add or remove fields, and keep it free of virtual operations.
//
// The two blocks belong to the record. They are allocated and freed only
// through the record's hooks (plain C functions), or the process heap when a
// hook is not set, so memory never moves between the run-time heaps of two
// modules. A block holds its length plus one NUL byte; an empty block is a
// null pointer with length 0.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

extern "C" {
// Allocates a block of the given number of bytes, or returns null.
typedef void* (*QorvSocketStreamAllocHook)(size_t bytes);
// Releases a block from the matching allocation hook; null is not passed.
typedef void (*QorvSocketStreamFreeHook)(void* block);
}

class CQorvSocketStream {
public:
  // Version 1, both values 0, both data parts empty; null hooks fall back to
  // the process heap.
  explicit CQorvSocketStream(QorvSocketStreamAllocHook alloc = nullptr,
                             QorvSocketStreamFreeHook free = nullptr);
  ~CQorvSocketStream();
  CQorvSocketStream(const CQorvSocketStream&) = delete;
  CQorvSocketStream& operator=(const CQorvSocketStream&) = delete;

  // A block through the allocation hook (else the process heap); null when
  // allocation fails.
  void* Alloc(size_t size);
  // Releases a block through the free hook (else the process heap); null is
  // ignored.
  void Free(void* block);
  // Free the block of a data part; its pointer becomes null, its length 0.
  void FreeData1();
  void FreeData2();
  // FreeData1, then a block of `size` bytes as data 1 with the given length;
  // null (and length 0) when allocation fails.
  uint8_t* AllocData1(size_t size, uint32_t length);
  uint8_t* AllocData2(size_t size, uint32_t length);
  // Replaces data 1 (data 2) with a copy of the bytes and a NUL after them.
  // Null bytes or length 0 leave the part empty and succeed; false when
  // allocation fails (the part is then empty).
  bool SetData1(const void* bytes, uint32_t length);
  bool SetData2(const void* bytes, uint32_t length);

  // Fields, in this order.
  int32_t version;        // 1 from construction; a frame of another version is refused
  int32_t valueA;         // free for the protocol
  int32_t valueB;         // free for the protocol
  uint32_t data1Length;   // bytes in data1 (the NUL not counted)
  uint8_t* data1;         // data1Length + 1 bytes, the last one NUL; null when empty
  uint32_t data2Length;
  uint8_t* data2;
  QorvSocketStreamAllocHook allocHook;
  QorvSocketStreamFreeHook freeHook;
};

static_assert(sizeof(void*) == 8, "the record layout is fixed for 64-bit builds");
static_assert(std::is_standard_layout_v<CQorvSocketStream>);
static_assert(offsetof(CQorvSocketStream, version) == 0);
static_assert(offsetof(CQorvSocketStream, valueA) == 4);
static_assert(offsetof(CQorvSocketStream, valueB) == 8);
static_assert(offsetof(CQorvSocketStream, data1Length) == 12);
static_assert(offsetof(CQorvSocketStream, data1) == 16);
static_assert(offsetof(CQorvSocketStream, data2Length) == 24);
static_assert(offsetof(CQorvSocketStream, data2) == 32);
static_assert(offsetof(CQorvSocketStream, allocHook) == 40);
static_assert(offsetof(CQorvSocketStream, freeHook) == 48);
static_assert(sizeof(CQorvSocketStream) == 56);

// The head of a socket-stream frame as it goes on the wire: five 32-bit
// little-endian integers, followed by data 1, then data 2's length (4 bytes)
// and data 2. No terminator, padding or checksum.
//   size         bytes that follow the size field: 20 + L1 + L2 from a writer
//   version ... data1Length   the record's first four fields, in record order
struct QorvSocketStreamFrameHead {
  uint32_t size;
  int32_t version;
  int32_t valueA;
  int32_t valueB;
  uint32_t data1Length;
};

static_assert(std::endian::native == std::endian::little,
              "the frame is little-endian and is copied as it lies in memory");
static_assert(std::is_standard_layout_v<QorvSocketStreamFrameHead>);
static_assert(sizeof(QorvSocketStreamFrameHead) == 20);
// After the size field, the head repeats the record's leading fields at the
// same distances, so one declaration orders both.
static_assert(offsetof(QorvSocketStreamFrameHead, version) - 4 ==
              offsetof(CQorvSocketStream, version));
static_assert(offsetof(QorvSocketStreamFrameHead, valueA) - 4 ==
              offsetof(CQorvSocketStream, valueA));
static_assert(offsetof(QorvSocketStreamFrameHead, valueB) - 4 ==
              offsetof(CQorvSocketStream, valueB));
static_assert(offsetof(QorvSocketStreamFrameHead, data1Length) - 4 ==
              offsetof(CQorvSocketStream, data1Length));

// Frame constants.
constexpr int32_t kQorvSocketStreamVersion = 1;
// Bytes of the frame after its size field when both data parts are empty:
// version, two values, L1 and L2.
constexpr uint32_t kQorvSocketStreamEmptyBody = 20;
// The shortest frame body a reader accepts: version and two values.
constexpr uint32_t kQorvSocketStreamMinimumBody = 12;

// Fills the head that announces the record; false when the two data parts
// together do not fit a 32-bit frame size, or a part has a length but no
// block.
bool BuildSocketStreamFrameHead(const CQorvSocketStream& record,
                                QorvSocketStreamFrameHead& head);

// The pieces the record's frame is sent as, in order: the head, data 1,
// the length of data 2 and data 2 (a piece of no bytes left out). The
// pieces point into this object and the record: neither may move while
// they are used.
struct CQorvSocketStreamFramePieces {
  QorvSocketStreamFrameHead head{};
  uint32_t length2 = 0;
  const void* data[4] = {};
  uint32_t size[4] = {};
  int count = 0;
  uint64_t total = 0;  // the frame's bytes

  CQorvSocketStreamFramePieces() = default;
  CQorvSocketStreamFramePieces(const CQorvSocketStreamFramePieces&) = delete;
  CQorvSocketStreamFramePieces& operator=(const CQorvSocketStreamFramePieces&) = delete;
  // False as BuildSocketStreamFrameHead.
  bool Build(const CQorvSocketStream& record);
};

// Refills the record from a frame body (the frame without its size field,
// `size` bytes). Both data parts are freed first. False for a body shorter
// than 12 bytes, a version other than 1 (the version field then holds it),
// data parts that run past the body, or an allocation failure; the record
// then holds no data parts. Bytes after data 2 are ignored.
bool ParseFrame(CQorvSocketStream& record, const uint8_t* bytes, uint32_t size);
