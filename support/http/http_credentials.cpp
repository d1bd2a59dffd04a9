#include "support/http/http_credentials.h"

#include <cstdint>

#include "support/knl/base64.h"

bool MakeBasicCredentials(const char* userName, const char* password, std::string& out) {
  out.clear();
  if (userName == nullptr || password == nullptr) return false;
  if (userName[0] == '\0') return true;
  const std::string text = std::string(userName) + ":" + password;
  const int32_t room = Base64EncodeLength(static_cast<int64_t>(text.size()));
  if (room <= 0 || static_cast<size_t>(room) >= kHttpCredentialsField) return false;
  std::string encoded(static_cast<size_t>(room), '\0');
  encoded.resize(Base64EncodeBlock(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                   encoded.data()));
  for (char c : encoded) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return true;
}
