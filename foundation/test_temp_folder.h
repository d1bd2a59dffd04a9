// Test helpers for files: a temporary folder, removed with everything in it
// at the end, and whole-file reads and writes.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "foundation/strings.h"

class TestTempFolder {
public:
  TestTempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qorv-test-XXXXXX").string();
    if (mkdtemp(pattern.data())) m_path = pattern;
  }
  ~TestTempFolder() {
    std::error_code ignored;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
  }
  TestTempFolder(const TestTempFolder&) = delete;
  TestTempFolder& operator=(const TestTempFolder&) = delete;

  bool IsValid() const { return !m_path.empty(); }
  // The folder's path (no trailing separator), and a name inside it.
  const std::string& Path() const { return m_path; }
  std::string Bytes(const std::string& name) const { return m_path + "/" + name; }
  std::u16string Text(const std::string& name) const { return FromUtf8(Bytes(name)); }

private:
  std::string m_path;
};

inline std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
