// The Base64 "user:password" text of Basic and proxy authorization.
#pragma once

#include <string>

// The credentials field holds at most this many bytes with its NUL.
constexpr size_t kHttpCredentialsField = 512;

// Base64 of user name ":" password on one line (no line breaks). An empty
// user name gives empty credentials. False (out empty) when a text is null
// or the Base64 size of the text, line ends counted as the kernel library's
// encoder counts them, reaches the 512-byte field: a text longer than 372
// bytes.
bool MakeBasicCredentials(const char* userName, const char* password, std::string& out);
