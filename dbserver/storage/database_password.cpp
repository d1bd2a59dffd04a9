/*
 * Reads a key-value file of database passwords and returns the one stored under the given database
 * file name. A missing file succeeds with an empty password. A file that exists must pass
 * ownership and permission checks, and must read and parse completely, or the call fails with a
 * message naming the path. The raw bytes read are zeroed before returning.
 */
#include "dbserver/storage/database_password.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/files.h"
#include "foundation/keyvalue.h"
#include "foundation/locale.h"
#include "foundation/stream.h"
#include "foundation/variant.h"

bool LoadDatabasePassword(const std::u16string& path, const std::u16string& dbFilename,
                          std::u16string& password, std::u16string& err) {
  password.clear();
  const std::string native = ToNativePathBytes(path);
  // The checks look at the file that was opened, so the name cannot be
  // pointed at another file between the check and the read.
  int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  // O_NONBLOCK keeps the open from blocking on a FIFO or device before the regular-file check
  // below refuses it.
  if (fd < 0) {
    if (errno == ENOENT) {
      return true;  // no passwords kept: the knowledge base is not keyed
    }
    err = QorvFormatText(u"Can't read the database password file %s.", path);
    return false;
  }
  struct stat info {};
  // Any group or other permission bit fails the mask; for example, mode 0640 leaves 040, so it is
  // refused.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & 077) != 0) {
    ::close(fd);
    err = QorvFormatText(
        u"The database password file %s must belong to the service's account and be readable by it alone.",
        path);
    return false;
  }
  CQorvStream content;
  bool read = true;
  char buffer[4096];
  // Reads until end of file (0). EINTR is retried, while any other negative result or a short
  // buffer write marks the read failed.
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      read = got == 0;
      break;
    }
    if (content.Write(buffer, static_cast<uint32_t>(got)) != static_cast<uint32_t>(got)) {
      read = false;
      break;
    }
  }
  ::close(fd);
  CQorvKeyValueContainer values;
  bool loaded = read && values.LoadFromStream(content);
  if (content.data != nullptr && content.size > 0) {
    // The file holds passwords: leave no copy behind.
    volatile uint8_t* bytes = content.data;
    for (uint32_t i = 0; i < content.size; ++i) {
      bytes[i] = 0;
    }
  }
  if (!loaded) {
    err = QorvFormatText(u"Can't read the database password file %s.", path);
    return false;
  }
  CQorvVariant value;
  // A database not named in the file keeps the empty password, and the call still succeeds.
  if (values.GetValue(dbFilename, value)) {
    password = value.GetString();
  }
  return true;
}

bool LoadDatabasePasswordForProgram(const std::u16string& dbFilename, std::u16string& password,
                                    std::u16string& err) {
  // The file is looked for in the program's own folder.
  return LoadDatabasePassword(JoinPath(GetExeDir(), kDatabasePasswordsFileName), dbFilename,
                              password, err);
}
