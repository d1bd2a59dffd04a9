#include "foundation/log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/datetime.h"
#include "foundation/files.h"
#include "foundation/strings.h"

namespace {

// Text-mode translation is done in pieces of this many bytes, so an entry
// costs one system call and a full buffer a few.
constexpr size_t kTranslateChunk = 16384;

// Holds an exclusive lock on a folder while a rotation inspects and renames
// a file in it, so two processes that share a log never both rename it.
class FolderLock {
public:
  explicit FolderLock(const std::u16string& folder) {
    std::string path = folder.empty() ? std::string(".") : ToNativePathBytes(folder);
    m_fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_fd >= 0) {
      while (flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FolderLock() {
    if (m_fd >= 0) {
      close(m_fd);  // releases the lock
    }
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

private:
  int m_fd = -1;
};

// Renames without ever replacing an existing file: false with EEXIST when
// the target exists.
bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return false;
  }
  // A file system without the flag: check, then rename (the folder lock
  // keeps the other processes of this system out meanwhile).
  struct stat existing {};
  if (lstat(to.c_str(), &existing) == 0) {
    errno = EEXIST;
    return false;
  }
  return rename(from.c_str(), to.c_str()) == 0;
}

// Control characters of an entry become visible escapes, so a text that
// holds line breaks (a visitor's question, a URL) cannot forge entries.
std::u16string EscapeEntryText(const std::u16string& text) {
  std::u16string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    if (c == u'\r') {
      out += u"\\r";
    } else if (c == u'\n') {
      out += u"\\n";
    } else if (c < 0x20 && c != u'\t') {
      static const char16_t kHex[] = u"0123456789ABCDEF";
      out += u"\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

CQorvLog::CQorvLog() : m_fields(u"date time message") {}

CQorvLog::~CQorvLog() {
  CQorvAutoLock lock(m_lock);
  CloseNoLock();
  std::free(m_buffer);
  m_buffer = nullptr;
  m_bufferUsed = 0;
  m_bufferCapacity = 0;
}

void CQorvLog::SetSoftware(const std::u16string& text) {
  CQorvAutoLock lock(m_lock);
  m_software = text;
}

void CQorvLog::SetVersion(const std::u16string& text) {
  CQorvAutoLock lock(m_lock);
  m_version = text;
}

void CQorvLog::SetFields(const std::u16string& text) {
  CQorvAutoLock lock(m_lock);
  m_fields = text;
}

std::u16string CQorvLog::GetPath() {
  CQorvAutoLock lock(m_lock);
  return m_path;
}

void CQorvLog::GetTimeText(std::u16string& out) {
  out = FormatDateTimeText(Now());
}

bool CQorvLog::WriteHeader() {
  std::u16string date;
  GetTimeText(date);
  static const char kBom[] = "\xEF\xBB\xBF";
  std::u16string lines[4];
  {
    CQorvAutoLock lock(m_lock);
    lines[0] = u"#Software: " + m_software + u"\n";
    lines[1] = u"#Version: " + m_version + u"\n";
    lines[2] = u"#Date: " + date + u"\n";
    lines[3] = u"#Fields: " + m_fields + u"\n";
  }
  if (!Write(kBom, 3)) {
    return false;
  }
  for (const std::u16string& line : lines) {
    if (!WriteText(line)) {
      return false;
    }
  }
  Flush();
  return true;
}

bool CQorvLog::Open(const std::u16string& path) {
  CQorvAutoLock lock(m_lock);
  return OpenNoLock(path);
}

bool CQorvLog::OpenNoLock(const std::u16string& path) {
  CloseNoLock();
  std::string native = ToNativePathBytes(path);
  int file = open(native.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (file < 0) {
    return false;
  }
  m_file = file;
  m_path = path;
  struct stat info {};
  if (lseek(m_file, 0, SEEK_END) < 0 || fstat(m_file, &info) != 0) {
    CloseNoLock();
    return false;
  }
  if (info.st_size == 0) {
    m_fileSize.Set(0);
    // Entries buffered while no file was open follow the header, so the
    // byte-order mark stays first.
    std::string pending(m_buffer != nullptr ? m_buffer : "", static_cast<size_t>(m_bufferUsed));
    m_bufferUsed = 0;
    // The header of a new file never rotates it, however small the maximum.
    m_writingHeader = true;
    bool written = WriteHeader();
    m_writingHeader = false;
    if (!pending.empty()) {
      Write(pending.data(), static_cast<int32_t>(pending.size()));
    }
    if (!written) {
      CloseNoLock();
      return false;
    }
  }
  m_fileSize.Add(info.st_size);
  return true;
}

bool CQorvLog::OpenDefault(const std::u16string& name) {
  std::u16string title = name.empty() ? GetFileTitle(GetExeFileName()) : name;
  std::u16string path = MakeAbsolutePath(GetExeDir() + u"../logs/" + title + u".log");
  ForceDirectoryPath(GetFileDirectory(path));
  return Open(path);
}

bool CQorvLog::Close() {
  CQorvAutoLock lock(m_lock);
  return CloseNoLock();
}

bool CQorvLog::CloseNoLock() {
  if (m_file >= 0) {
    FlushNoLock();
    close(m_file);
    m_file = -1;
    m_path.clear();
    m_fileSize.Set(0);
  }
  return true;
}

bool CQorvLog::WriteLine(const std::u16string& text) {
  std::u16string line;
  GetTimeText(line);
  line += u' ';
  line += EscapeEntryText(text);
  line += u'\n';
  return WriteText(line);
}

bool CQorvLog::WriteText(const std::u16string& text) {
  std::string bytes;
  if (!CQorvStrings::StringToUtf8(text, bytes) || bytes.size() > INT32_MAX) {
    return false;
  }
  return Write(bytes.data(), static_cast<int32_t>(bytes.size()));
}

bool CQorvLog::Write(const void* bytes, int32_t count) {
  if (count < 0 || (count > 0 && bytes == nullptr)) {
    return false;
  }
  const char* data = static_cast<const char*>(bytes);
  CQorvAutoLock lock(m_lock);
  if (m_bufferCapacity <= 0 || m_buffer == nullptr) {
    return WriteToFile(data, count);
  }
  if (static_cast<int64_t>(m_bufferUsed) + count > m_bufferCapacity) {
    if (!FlushNoLock()) {
      return false;
    }
    return WriteToFile(data, count);
  }
  if (count > 0) {
    std::memcpy(m_buffer + m_bufferUsed, data, static_cast<size_t>(count));
    m_bufferUsed += count;
  }
  return true;
}

bool CQorvLog::WriteToFile(const char* bytes, int32_t count) {
  if (count == 0) {
    return true;
  }
  if (m_file < 0) {
    return false;
  }
  int64_t maximum = MaxSize.Get();
  if (!m_writingHeader && maximum > 0 && m_fileSize.Get() >= maximum) {
    if (!Rotate()) {
      return false;
    }
  }
  int32_t written = WriteTranslated(bytes, count);
  m_fileSize.Add(written);
  return written == count;
}

int32_t CQorvLog::WriteTranslated(const char* bytes, int32_t count) {
  char chunk[kTranslateChunk + 1];
  int32_t done = 0;  // source bytes that reached the file
  while (done < count) {
    // Translate as many source bytes as fit into the chunk.
    size_t used = 0;
    int32_t taken = 0;
    while (done + taken < count && used < kTranslateChunk) {
      char c = bytes[done + taken];
      if (c == '\n') {
        chunk[used++] = '\r';
      }
      chunk[used++] = c;
      ++taken;
    }
    size_t sent = 0;
    while (sent < used) {
      ssize_t n = ::write(m_file, chunk + sent, used - sent);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      sent += static_cast<size_t>(n);
    }
    if (sent == used) {
      done += taken;
      continue;
    }
    // A short write: count the source bytes whose translation got out
    // whole (an LF counts only with both of its bytes).
    size_t position = 0;
    for (int32_t i = 0; i < taken; ++i) {
      size_t width = bytes[done + i] == '\n' ? 2 : 1;
      if (position + width > sent) {
        break;
      }
      position += width;
      ++done;
    }
    break;
  }
  return done;
}

bool CQorvLog::Flush() {
  CQorvAutoLock lock(m_lock);
  return FlushNoLock();
}

bool CQorvLog::FlushNoLock() {
  if (m_bufferUsed == 0) {
    return true;
  }
  if (m_file < 0) {
    return false;
  }
  int32_t written = WriteTranslated(m_buffer, m_bufferUsed);
  m_fileSize.Add(written);
  if (written < m_bufferUsed) {
    std::memmove(m_buffer, m_buffer + written, static_cast<size_t>(m_bufferUsed - written));
    m_bufferUsed -= written;
    return false;
  }
  m_bufferUsed = 0;
  return true;
}

bool CQorvLog::SetBufferSize(int32_t bytes) {
  CQorvAutoLock lock(m_lock);
  if (!FlushNoLock()) {
    return false;
  }
  std::free(m_buffer);
  m_buffer = nullptr;
  m_bufferUsed = 0;
  m_bufferCapacity = 0;
  if (bytes > 0) {
    m_buffer = static_cast<char*>(std::malloc(static_cast<size_t>(bytes)));
    if (m_buffer == nullptr) {
      return false;
    }
    m_bufferCapacity = bytes;
  }
  return true;
}

bool CQorvLog::Rotate() {
  std::u16string path = m_path;
  std::u16string folder = GetFileDirectory(path);
  std::u16string stem = folder + GetFileTitle(path) + u"_" + FormatDateDigits(Now());
  std::u16string extension = GetFileExtension(path);

  FolderLock folderLock(folder);
  // Rename only the file this log writes: when the path names another file
  // (another process rotated it already), reopening the path is enough.
  struct stat written {};
  struct stat named {};
  std::string native = ToNativePathBytes(path);
  bool sameFile = fstat(m_file, &written) == 0 && stat(native.c_str(), &named) == 0 &&
                  written.st_dev == named.st_dev && written.st_ino == named.st_ino;
  CloseNoLock();
  if (sameFile) {
    for (int32_t n = 0; n < 1000000; ++n) {
      std::u16string candidate = stem;
      if (n > 0) {
        candidate += u"_" + CQorvStrings::Utf8ToStringText(std::to_string(n));
      }
      candidate += extension;
      if (RenameNoReplace(native, ToNativePathBytes(candidate)) || errno != EEXIST) {
        break;  // renamed, or a failure that is ignored
      }
    }
  }
  return OpenNoLock(path);
}

CQorvLog* g_QorvLog = nullptr;

void QorvLogStart() {
  if (g_QorvLog == nullptr) {
    g_QorvLog = new CQorvLog;
  }
}

void QorvLogEnd() {
  delete g_QorvLog;
  g_QorvLog = nullptr;
}
