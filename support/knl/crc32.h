// The system's CRC-32: the reflected IEEE 802.3 table (polynomial
// 0xEDB88320), register started at 0xFFFFFFFF and returned without the
// final inversion, so the result is the complement of the common CRC-32.
#pragma once

#include <cstddef>
#include <cstdint>

// Runs the register over length bytes and returns it.
uint32_t Crc32Update(uint32_t crc, const void* data, size_t length);
// Crc32Update from 0xFFFFFFFF; an empty input gives 0xFFFFFFFF.
uint32_t Crc32Checksum(const void* data, size_t length);
