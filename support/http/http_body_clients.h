// The two body sinks of the HTTP library's exports: memory (Get and its
// page-jump form) and a file (GetFile and its page-jump form).
#pragma once

#include <cstdio>
#include <string>

#include "foundation/stream.h"
#include "support/http/http_client.h"

// The body in a stream of the library's own heap.
class CQorvStreamHttpClient : public CQorvHttpClient {
public:
  CQorvStreamHttpClient(CQorvHttpTransport& connection, const CQorvHttpLimits& limits);
  bool BeginBody() override;                                 // clears the stream
  bool BodyData(const char* data, int32_t length) override;  // appends
  std::u16string GetText() override;  // the bytes read in the ANSI code page
  ~CQorvStreamHttpClient() override;
  const uint8_t* Data() override;     // the stream's bytes, null when none

private:
  CQorvStream m_stream;
};

// The body in a file, created (or emptied) when the body starts.
class CQorvFileHttpClient : public CQorvHttpClient {
public:
  // The longest path taken, in UTF-16 units.
  static constexpr size_t kMaxPathLength = 4095;

  CQorvFileHttpClient(CQorvHttpTransport& connection, const CQorvHttpLimits& limits,
                      const std::u16string& path);
  // Closes an open file and creates the file for writing in binary mode.
  bool BeginBody() override;
  // One write of the whole piece; false when it did not all go to the file.
  bool BodyData(const char* data, int32_t length) override;
  // Closes the file; false when the last bytes could not be written.
  bool EndBody() override;
  // The file's text (a byte-order mark selects UTF-8 or UTF-16, else the
  // ANSI code page), only when the whole announced body came and the file
  // exists; else empty.
  std::u16string GetText() override;
  ~CQorvFileHttpClient() override;

private:
  bool CloseFile();

  std::u16string m_path;
  FILE* m_file = nullptr;
};

// Text of a file's bytes: UTF-8 after EF BB BF, UTF-16 little-endian after
// FF FE, big-endian after FE FF, else the ANSI code page.
std::u16string DecodeTextWithByteOrderMark(const uint8_t* bytes, size_t count);
