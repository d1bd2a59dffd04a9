#include "dbserver/storage/database_password.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/files.h"
#include "foundation/keyvalue.h"
#include "foundation/locale.h"
#include "foundation/variant.h"

bool LoadDatabasePassword(const std::u16string& path, const std::u16string& dbFilename,
                          std::u16string& password, std::u16string& err) {
  password.clear();
  const std::string native = ToNativePathBytes(path);
  struct stat info {};
  if (::stat(native.c_str(), &info) != 0) {
    if (errno == ENOENT) {
      return true;  // no passwords kept: the knowledge base is not keyed
    }
    err = QorvFormatText(u"Can't read the database password file %s.", path);
    return false;
  }
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    err = QorvFormatText(
        u"The database password file %s must belong to the service's account and be readable by it alone.",
        path);
    return false;
  }
  CQorvKeyValueContainer values;
  if (!values.LoadFromFile(false, path)) {
    err = QorvFormatText(u"Can't read the database password file %s.", path);
    return false;
  }
  CQorvVariant value;
  if (values.GetValue(dbFilename, value)) {
    password = value.GetString();
  }
  return true;
}

bool LoadDatabasePasswordForProgram(const std::u16string& dbFilename, std::u16string& password,
                                    std::u16string& err) {
  return LoadDatabasePassword(JoinPath(GetExeDir(), kDatabasePasswordsFileName), dbFilename,
                              password, err);
}
