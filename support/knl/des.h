// DES (FIPS 46-3) block cipher, used in ECB mode by the packed format's
// enciphered mode. Blocks and keys are 8 bytes; bit 1 of a block or key is
// the most significant bit of its first byte. The key's parity bits (the
// lowest bit of each byte) are ignored, as the standard says.
#pragma once

#include <cstddef>
#include <cstdint>

class CQorvDes {
public:
  explicit CQorvDes(const uint8_t key[8]);

  void EncryptBlock(const uint8_t in[8], uint8_t out[8]) const;
  void DecryptBlock(const uint8_t in[8], uint8_t out[8]) const;

  // ECB over `blocks` consecutive 8-byte blocks, in place.
  void EncryptEcb(uint8_t* data, size_t blocks) const;
  void DecryptEcb(uint8_t* data, size_t blocks) const;

  // Whether this processor has the sixteen-blocks-at-once ECB (AVX-512),
  // which ECB then takes for every stretch of two blocks or more.
  // UseVectorPath(false) keeps every block to the scalar code (for the
  // tests, which hold both paths to the reference); true takes the vector
  // path again where there is one.
  static bool VectorPathAvailable();
  static void UseVectorPath(bool use);

private:
  static uint64_t Crypt(uint64_t block, const uint32_t (*keys)[2]);
  static void CryptEcb(uint8_t* data, size_t blocks, const uint32_t (*keys)[2]);

  // The round keys K1..K16 (and in reverse order for deciphering), each as
  // two words of four 6-bit fields in the order the rounds use them.
  uint32_t m_encryptKeys[16][2];
  uint32_t m_decryptKeys[16][2];
};
