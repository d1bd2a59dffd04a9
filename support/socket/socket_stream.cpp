/*
 * Keeps the socket-stream record's two data parts and turns the record into its frame and back.
 * Every block goes in and out through the record's Alloc and Free, so each part sits with the
 * hooks that made it. AllocPart and SetPart free a part before filling it again, and a part that
 * gets no block is left null with length 0. BuildSocketStreamFrameHead and
 * CQorvSocketStreamFramePieces::Build describe an outgoing frame as up to four pieces without
 * copying, and ParseFrame checks each length in an incoming body against the bytes left before it
 * copies that part.
 */
#include "support/socket/socket_stream.h"

#include <cstring>

#include "foundation/heap.h"

CQorvSocketStream::CQorvSocketStream(QorvSocketStreamAllocHook alloc,
                                     QorvSocketStreamFreeHook free)
    : version(kQorvSocketStreamVersion),
      valueA(0),
      valueB(0),
      data1Length(0),
      data1(nullptr),
      data2Length(0),
      data2(nullptr),
      allocHook(alloc),
      freeHook(free) {}

// Both blocks are released through the hooks stored in the record, so whatever allocHook and
// freeHook hold at this point must match the blocks.
CQorvSocketStream::~CQorvSocketStream() {
  FreeData1();
  FreeData2();
}

void* CQorvSocketStream::Alloc(size_t size) {
  return allocHook ? allocHook(size) : ProcessHeapAlloc(size);
}

void CQorvSocketStream::Free(void* block) {
  // Empty parts reach here with a null pointer, and the free hook is never given null.
  if (!block) {
    return;
  }
  if (freeHook) {
    freeHook(block);
  } else {
    ProcessHeapFree(block);
  }
}

namespace {

// The shared body of the per-part operations: a part is its pointer and
// length, and both parts behave alike.
void FreePart(CQorvSocketStream& record, uint8_t*& data, uint32_t& length) {
  // Clearing the pointer and length stops a later free, such as the destructor's, from releasing
  // the same block twice.
  record.Free(data);
  data = nullptr;
  length = 0;
}

uint8_t* AllocPart(CQorvSocketStream& record, uint8_t*& data, uint32_t& length,
                   size_t size, uint32_t newLength) {
  // The old block goes back before the new one is taken, so a refill never holds both blocks at
  // once.
  FreePart(record, data, length);
  data = static_cast<uint8_t*>(record.Alloc(size));
  // The length is kept only when a block came, so a nonzero length always has a block behind it.
  length = data ? newLength : 0;
  return data;
}

bool SetPart(CQorvSocketStream& record, uint8_t*& data, uint32_t& length, const void* bytes,
             uint32_t newLength) {
  FreePart(record, data, length);
  if (newLength == 0 || !bytes) {
    return true;
  }
  // The size is widened before the NUL's byte is added, so a length of 0xFFFFFFFF asks for
  // 0x100000000 bytes instead of wrapping to 0.
  uint8_t* block = AllocPart(record, data, length, size_t{newLength} + 1, newLength);
  if (!block) {
    return false;
  }
  std::memcpy(block, bytes, newLength);
  block[newLength] = 0;
  return true;
}

}  // namespace

void CQorvSocketStream::FreeData1() {
  FreePart(*this, data1, data1Length);
}

void CQorvSocketStream::FreeData2() {
  FreePart(*this, data2, data2Length);
}

uint8_t* CQorvSocketStream::AllocData1(size_t size, uint32_t length) {
  return AllocPart(*this, data1, data1Length, size, length);
}

uint8_t* CQorvSocketStream::AllocData2(size_t size, uint32_t length) {
  return AllocPart(*this, data2, data2Length, size, length);
}

bool CQorvSocketStream::SetData1(const void* bytes, uint32_t length) {
  return SetPart(*this, data1, data1Length, bytes, length);
}

bool CQorvSocketStream::SetData2(const void* bytes, uint32_t length) {
  return SetPart(*this, data2, data2Length, bytes, length);
}

bool BuildSocketStreamFrameHead(const CQorvSocketStream& record,
                                QorvSocketStreamFrameHead& head) {
  // A length with no block would make Build point a piece at null.
  if ((record.data1Length > 0 && !record.data1) || (record.data2Length > 0 && !record.data2)) {
    return false;
  }
  // The sum is taken in 64 bits: 20 + 0xFFFFFFF0 + 0x20 gives 0x100000030, which is over
  // UINT32_MAX and is refused instead of wrapping.
  uint64_t size = uint64_t{kQorvSocketStreamEmptyBody} + record.data1Length + record.data2Length;
  if (size > UINT32_MAX) {
    return false;
  }
  head.size = static_cast<uint32_t>(size);
  head.version = record.version;
  head.valueA = record.valueA;
  head.valueB = record.valueB;
  head.data1Length = record.data1Length;
  return true;
}

bool CQorvSocketStreamFramePieces::Build(const CQorvSocketStream& record) {
  // These are cleared first, so a refused record leaves no pieces from an earlier build.
  count = 0;
  total = 0;
  if (!BuildSocketStreamFrameHead(record, head)) {
    return false;
  }
  // The length is copied into this object, so the third piece points at a value that lies here
  // next to the head.
  length2 = record.data2Length;
  auto add = [&](const void* bytes, uint32_t bytesCount) {
    if (bytesCount > 0) {
      data[count] = bytes;
      size[count] = bytesCount;
      ++count;
      total += bytesCount;
    }
  };
  // Data 1 "abc" with an empty data 2 gives three pieces of 20, 3 and 4 bytes, 27 in all. The
  // head's size is 23, which is every byte after the size field. The data 2 length piece is always
  // four bytes, so it is never left out.
  add(&head, sizeof head);
  add(record.data1, record.data1Length);
  add(&length2, sizeof length2);
  add(record.data2, length2);
  return true;
}

namespace {

uint32_t ReadUint32(const uint8_t* bytes) {
  uint32_t value;
  // memcpy reads the integer from any alignment, because a field can start at any byte of the
  // body.
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

int32_t ReadInt32(const uint8_t* bytes) {
  int32_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

// Copies `length` bytes at `bytes` into a new data part with a NUL after it.
bool CopyPart(CQorvSocketStream& record, bool first, const uint8_t* bytes, uint32_t length) {
  // The extra byte holds the NUL. It is counted in size_t, so the largest 32-bit length does not
  // wrap.
  uint8_t* block = first ? record.AllocData1(size_t{length} + 1, length)
                         : record.AllocData2(size_t{length} + 1, length);
  if (!block) {
    return false;
  }
  std::memcpy(block, bytes, length);
  block[length] = 0;
  return true;
}

}  // namespace

// The body is laid out as version at 0, valueA at 4, valueB at 8, L1 at 12 and data 1 at 16, then
// L2 at 16 + L1 and data 2 at 20 + L1.
bool ParseFrame(CQorvSocketStream& record, const uint8_t* bytes, uint32_t size) {
  // Both parts are freed first, so every refusal below leaves the record with no data parts.
  record.FreeData1();
  record.FreeData2();
  if (!bytes || size < kQorvSocketStreamMinimumBody) {
    return false;
  }
  record.version = ReadInt32(bytes);
  // The version read is left in the record even when it is refused.
  if (record.version != kQorvSocketStreamVersion) {
    return false;
  }
  record.valueA = ReadInt32(bytes + 4);
  record.valueB = ReadInt32(bytes + 8);
  // A body of just version and the two values is a whole frame with no data.
  if (size == kQorvSocketStreamMinimumBody) {
    return true;
  }
  // Bodies of 13 to 15 bytes hold part of an L1 field and are refused.
  if (size < 16) {
    return false;
  }
  // Every length is checked against the bytes that are really there before
  // anything is allocated for it.
  uint32_t left = size - 16;
  uint32_t length1 = ReadUint32(bytes + 12);
  // Comparing with what is left, not 16 + length1 with size, cannot overflow. An L1 of 0xFFFFFFFF
  // with 8 bytes left is refused here.
  if (length1 > left) {
    return false;
  }
  if (length1 > 0 && !CopyPart(record, true, bytes + 16, length1)) {
    return false;
  }
  left -= length1;
  // A body that ends right after data 1 means data 2 is empty.
  if (left == 0) {
    return true;
  }
  // One to three bytes after data 1 are a cut-off L2 field. Data 1 is freed so that the refusal
  // leaves nothing behind.
  if (left < 4) {
    record.FreeData1();
    return false;
  }
  left -= 4;
  uint32_t length2 = ReadUint32(bytes + 16 + length1);
  // With L2 of 0, any bytes that follow are not looked at.
  if (length2 == 0) {
    return true;
  }
  // L1 of 1 followed by "a", an L2 of 5 and "bc" leaves 2 bytes after the L2 field, and 5 > 2 is
  // refused.
  if (length2 > left || !CopyPart(record, false, bytes + 20 + length1, length2)) {
    record.FreeData1();
    return false;
  }
  return true;
}
