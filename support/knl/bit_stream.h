// Bits over a byte stream, most significant bit of each byte first.
#pragma once

#include <cstdint>

#include "foundation/stream.h"

class CQorvBitStream {
public:
  // Attaching sets the stream's position to 0. A writer appends whole bytes
  // at the position; a reader takes the stream's bytes from the first one
  // (the stream must not change while it is read).
  void Attach(CQorvStream* stream, bool writer);
  // A reader over `size` bytes at `bytes`, which must stay unchanged while
  // they are read.
  void AttachBytes(const uint8_t* bytes, uint32_t size);

  // Writes the low `count` bits of value (at most 24), bit count - 1 first.
  // False once a byte could not be written (the error flag stays set).
  bool WriteBits(uint32_t value, int count);
  // Writes the byte in progress, its unused low bits zero, and everything
  // held back. False when a write failed.
  bool Flush();
  bool HasError() const { return m_error; }

  // Reads `count` bits (at most 24); -1 when the stream has no byte left.
  int32_t ReadBits(int count);

private:
  bool WritePending();

  CQorvStream* m_stream = nullptr;
  bool m_writer = false;
  bool m_error = false;
  // Bits not yet in a whole byte (writer) or not yet handed out (reader),
  // the oldest highest.
  uint64_t m_bits = 0;
  int m_bitCount = 0;
  // The reader's next byte and its end.
  const uint8_t* m_in = nullptr;
  const uint8_t* m_inEnd = nullptr;
  // Completed bytes held back so the stream is written in pieces.
  uint8_t m_pending[4096];
  uint32_t m_pendingCount = 0;
};
