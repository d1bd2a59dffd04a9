// MD5 message digest (RFC 1321) and its lower-case hexadecimal text.
#pragma once

#include <cstddef>
#include <cstdint>

class Md5Context {
public:
  Md5Context();
  // Feeds bytes; ignored once the digest has been finalised.
  void Update(const void* data, size_t length);
  // Pads, appends the length and fixes the digest; later calls change nothing.
  void Final();
  const uint8_t* GetDigest() const { return m_digest; }
  // The digest as 32 lower-case hex digits and a NUL (33 bytes); finalises.
  void GetHexText(char out[33]);

private:
  void Transform(const uint8_t block[64]);

  uint32_t m_state[4];
  uint32_t m_bitCount[2];  // message length in bits, low half first
  uint8_t m_buffer[64];
  uint8_t m_digest[16];
  bool m_finalised = false;
};

// The hex digest of length bytes (null data or a length of 0 is the empty
// message) into out, 33 bytes with the NUL.
void Md5HexDigest(const void* data, size_t length, char out[33]);
