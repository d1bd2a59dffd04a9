#include "support/knl/bit_stream.h"

void CQorvBitStream::Attach(CQorvStream* stream, bool writer) {
  m_stream = stream;
  m_writer = writer;
  m_error = false;
  m_bits = 0;
  m_bitCount = 0;
  m_pendingCount = 0;
  if (m_stream) {
    m_stream->position = 0;
  }
}

bool CQorvBitStream::WritePending() {
  if (m_pendingCount > 0) {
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
  m_bits = (m_bits << count) | (value & ((1u << count) - 1u));
  m_bitCount += count;
  while (m_bitCount >= 8) {
    m_bitCount -= 8;
    m_pending[m_pendingCount++] = static_cast<uint8_t>(m_bits >> m_bitCount);
    if (m_pendingCount == sizeof(m_pending) && !WritePending()) {
      return false;
    }
  }
  m_bits &= (1u << m_bitCount) - 1u;
  return true;
}

bool CQorvBitStream::Flush() {
  if (m_error || !m_stream) {
    return false;
  }
  if (m_bitCount > 0) {
    // The last byte is completed with zero bits.
    m_pending[m_pendingCount++] = static_cast<uint8_t>(m_bits << (8 - m_bitCount));
    m_bits = 0;
    m_bitCount = 0;
  }
  return WritePending();
}

int32_t CQorvBitStream::ReadBits(int count) {
  if (!m_stream) {
    return -1;
  }
  while (m_bitCount < count) {
    uint8_t byte;
    if (m_stream->Read(&byte, 1) != 1) {
      return -1;
    }
    m_bits = (m_bits << 8) | byte;
    m_bitCount += 8;
  }
  m_bitCount -= count;
  int32_t value = static_cast<int32_t>((m_bits >> m_bitCount) & ((1u << count) - 1u));
  m_bits &= (1u << m_bitCount) - 1u;
  return value;
}
