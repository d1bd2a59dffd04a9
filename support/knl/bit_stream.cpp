/*
 * Packs and unpacks bit fields, most significant bit first. The writer gathers bits in m_bits,
 * moves each whole 32 bits into the 4096-byte m_pending buffer and writes that buffer to the
 * stream when it fills or on Flush. The reader takes bits from a byte range and refills four bytes
 * at a time. Attaching resets all state, and m_error stays set until the next attach.
 */
#include "support/knl/bit_stream.h"

void CQorvBitStream::Attach(CQorvStream* stream, bool writer) {
  if (stream != nullptr) {
    stream->position = 0;
  }
  // A writer, a null stream or one with no data gets an empty read range.
  bool reads = !writer && stream != nullptr && stream->data != nullptr;
  // AttachBytes clears m_stream and m_writer, so they must be set after it.
  AttachBytes(reads ? stream->data : nullptr, reads ? stream->size : 0);
  m_stream = stream;
  m_writer = writer;
}

void CQorvBitStream::AttachBytes(const uint8_t* bytes, uint32_t size) {
  m_stream = nullptr;
  m_writer = false;
  m_error = false;
  m_bits = 0;
  m_bitCount = 0;
  m_pendingCount = 0;
  m_in = bytes;
  m_inEnd = bytes != nullptr ? bytes + size : nullptr;
}

bool CQorvBitStream::WritePending() {
  if (m_pendingCount > 0) {
    // A short write sets the sticky error flag, and the held bytes are dropped rather than
    // retried.
    if (m_stream->Write(m_pending, m_pendingCount) != m_pendingCount) {
      m_error = true;
    }
    m_pendingCount = 0;
  }
  return !m_error;
}

bool CQorvBitStream::WriteBits(uint32_t value, int count) {
  if (m_error || !m_stream) {
    m_error = true;
    return false;
  }
  // Fewer than 32 bits are held before the call and count is at most 24, so at most 55 bits are
  // held and fit in 64.
  m_bits = (m_bits << count) | (value & ((1u << count) - 1u));
  m_bitCount += count;
  if (m_bitCount < 32) {
    return true;
  }
  // Four whole bytes at a time; fewer than 8 + 24 bits stay behind.
  if (m_pendingCount + 4 > sizeof(m_pending) && !WritePending()) {
    return false;
  }
  m_bitCount -= 32;
  // With 40 bits held, m_bitCount becomes 8, the word is the top 32 bits, and the mask below keeps
  // the low 8.
  uint32_t word = static_cast<uint32_t>(m_bits >> m_bitCount);
  uint8_t* out = m_pending + m_pendingCount;
  out[0] = static_cast<uint8_t>(word >> 24);
  out[1] = static_cast<uint8_t>(word >> 16);
  out[2] = static_cast<uint8_t>(word >> 8);
  out[3] = static_cast<uint8_t>(word);
  m_pendingCount += 4;
  m_bits &= (uint64_t{1} << m_bitCount) - 1u;
  return true;
}

bool CQorvBitStream::Flush() {
  if (m_error || !m_stream) {
    return false;
  }
  while (m_bitCount >= 8) {
    // A full buffer is written before each further byte goes in.
    if (m_pendingCount == sizeof(m_pending) && !WritePending()) {
      return false;
    }
    m_bitCount -= 8;
    m_pending[m_pendingCount++] = static_cast<uint8_t>(m_bits >> m_bitCount);
  }
  if (m_bitCount > 0) {
    if (m_pendingCount == sizeof(m_pending) && !WritePending()) {
      return false;
    }
    // The last byte is completed with zero bits.
    m_pending[m_pendingCount++] = static_cast<uint8_t>(m_bits << (8 - m_bitCount));
  }
  m_bits = 0;
  m_bitCount = 0;
  return WritePending();
}

int32_t CQorvBitStream::ReadBits(int count) {
  if (m_bitCount < count) {
    // Whole bytes while the word has room: at most 56 bits held.
    if (m_inEnd - m_in >= 4) {
      m_bits = (m_bits << 32) | (uint64_t{m_in[0]} << 24) | (uint64_t{m_in[1]} << 16) |
               (uint64_t{m_in[2]} << 8) | m_in[3];
      m_in += 4;
      m_bitCount += 32;
    } else {
      // Near the end the reader goes byte by byte; when it runs out it returns -1, and the bytes
      // already taken stay in m_bits.
      while (m_bitCount < count) {
        if (m_in == m_inEnd) {
          return -1;
        }
        m_bits = (m_bits << 8) | *m_in++;
        m_bitCount += 8;
      }
    }
  }
  m_bitCount -= count;
  int32_t value = static_cast<int32_t>((m_bits >> m_bitCount) & ((1u << count) - 1u));
  m_bits &= (uint64_t{1} << m_bitCount) - 1u;
  return value;
}
