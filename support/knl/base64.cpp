#include "support/knl/base64.h"

#include <climits>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kGroupsPerLine = 19;  // 76 characters

struct DecodeTable {
  int8_t values[256];
  DecodeTable() {
    for (int i = 0; i < 256; ++i) {
      values[i] = -1;
    }
    for (int i = 0; i < 64; ++i) {
      values[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    }
  }
};

const DecodeTable& Table() {
  static const DecodeTable table;
  return table;
}

}  // namespace

int32_t Base64EncodeLength(int64_t length) {
  if (length <= 0) {
    return 0;
  }
  int64_t characters = 4 * ((length + 2) / 3);
  int64_t total = characters + 2 * (characters / 76);
  return total > INT32_MAX ? 0 : static_cast<int32_t>(total);
}

int32_t Base64DecodeLength(int64_t length) {
  if (length <= 0) {
    return 0;
  }
  return static_cast<int32_t>((length + 3) / 4 * 3);
}

size_t Base64EncodeBlock(const uint8_t* data, size_t length, char* out) {
  size_t written = 0;
  size_t groups = length / 3;
  for (size_t g = 0; g < groups; ++g) {
    const uint8_t* p = data + 3 * g;
    uint32_t v = (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
    out[written++] = kAlphabet[(v >> 18) & 63];
    out[written++] = kAlphabet[(v >> 12) & 63];
    out[written++] = kAlphabet[(v >> 6) & 63];
    out[written++] = kAlphabet[v & 63];
    if ((g + 1) % kGroupsPerLine == 0) {
      out[written++] = '\r';
      out[written++] = '\n';
    }
  }
  size_t tail = length - 3 * groups;
  if (tail > 0) {
    const uint8_t* p = data + 3 * groups;
    uint32_t v = static_cast<uint32_t>(p[0]) << 16;
    if (tail == 2) {
      v |= static_cast<uint32_t>(p[1]) << 8;
    }
    out[written++] = kAlphabet[(v >> 18) & 63];
    out[written++] = kAlphabet[(v >> 12) & 63];
    out[written++] = tail == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[written++] = '=';
  }
  return written;
}

size_t CQorvBase64Decoder::Feed(const char* text, size_t length, uint8_t* out) {
  const int8_t* values = Table().values;
  size_t written = 0;
  for (size_t i = 0; i < length; ++i) {
    int8_t v = values[static_cast<uint8_t>(text[i])];
    if (v < 0) {
      continue;
    }
    m_bits = (m_bits << 6) | static_cast<uint32_t>(v);
    if (++m_count == 4) {
      out[written++] = static_cast<uint8_t>(m_bits >> 16);
      out[written++] = static_cast<uint8_t>(m_bits >> 8);
      out[written++] = static_cast<uint8_t>(m_bits);
      m_bits = 0;
      m_count = 0;
    }
  }
  return written;
}

size_t CQorvBase64Decoder::Finish(uint8_t* out) {
  size_t written = 0;
  if (m_count == 3) {
    out[written++] = static_cast<uint8_t>(m_bits >> 10);
    out[written++] = static_cast<uint8_t>(m_bits >> 2);
  } else if (m_count == 2) {
    out[written++] = static_cast<uint8_t>(m_bits >> 4);
  }
  m_bits = 0;
  m_count = 0;
  return written;
}

size_t Base64DecodeBlock(const char* text, size_t length, uint8_t* out) {
  CQorvBase64Decoder decoder;
  size_t written = decoder.Feed(text, length, out);
  return written + decoder.Finish(out + written);
}
