// Base64 with the standard alphabet of RFC 4648 and the system's line
// breaks: a CR LF after every 76 characters of complete groups (also at the
// very end), the padded tail after the last line end. Decoding skips every
// byte outside the alphabet and never rejects its input.
#pragma once

#include <cstddef>
#include <cstdint>

// Room for the encoding of length bytes with its line ends; 0 for a length
// of 0 or less, or one whose encoding would not fit a 32-bit signed count.
int32_t Base64EncodeLength(int64_t length);
// Room for the bytes decoded from length characters; 0 for 0 or less.
int32_t Base64DecodeLength(int64_t length);

// Encodes length bytes into out, which holds Base64EncodeLength(length)
// characters; returns the number written. No NUL is added.
size_t Base64EncodeBlock(const uint8_t* data, size_t length, char* out);
// Decodes length characters into out, which holds Base64DecodeLength(length)
// bytes; returns the number of bytes written.
size_t Base64DecodeBlock(const char* text, size_t length, uint8_t* out);

// A decoder that takes its text in pieces: the 6-bit values gathered so far
// carry over from one Feed to the next, and Finish turns a leftover of 3 or
// 2 characters into 2 or 1 bytes (1 is dropped).
class CQorvBase64Decoder {
public:
  // out must hold 3 * ((pending + length) / 4) bytes; returns bytes written.
  size_t Feed(const char* text, size_t length, uint8_t* out);
  // Writes at most 2 bytes and starts afresh.
  size_t Finish(uint8_t* out);

private:
  uint32_t m_bits = 0;
  int m_count = 0;
};
