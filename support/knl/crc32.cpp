/*
 * Computes the reflected CRC-32 with polynomial 0xEDB88320 using a 256-entry table. Crc32Update
 * chains over pieces. Crc32Checksum starts from 0xFFFFFFFF and applies no final inversion.
 */
#include "support/knl/crc32.h"

namespace {

struct Crc32Table {
  uint32_t entries[256];
  Crc32Table() {
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) {
        c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      }
      entries[n] = c;
    }
  }
};

const Crc32Table& CrcTable() {
  // The function-local static builds the table once, on first use.
  static const Crc32Table table;
  return table;
}

}  // namespace

uint32_t Crc32Update(uint32_t crc, const void* data, size_t length) {
  const uint32_t* table = CrcTable().entries;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < length; ++i) {
    crc = table[(crc ^ bytes[i]) & 0xFFu] ^ (crc >> 8);
  }
  return crc;
}

uint32_t Crc32Checksum(const void* data, size_t length) {
  if (data == nullptr) {
    // Null data returns the start value and no bytes are read.
    return 0xFFFFFFFFu;
  }
  return Crc32Update(0xFFFFFFFFu, data, length);
}
