/*
 * A path counts as private only when lstat finds a real directory owned by the effective user with
 * no group or other permission bits. Making a folder creates one level with mode 0700 and then
 * re-checks it, so a folder that already exists but fails the check is refused.
 */
#include "platform/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

bool QorvIsPrivateFolder(const std::string& path) {
  struct stat info {};
  // Because lstat does not follow links, a link to a directory fails S_ISDIR.
  return !path.empty() && lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         info.st_uid == geteuid() && (info.st_mode & 077) == 0;
}

bool QorvMakePrivateFolder(const std::string& path) {
  // EEXIST is accepted here, and the check below then decides whether the existing folder may be
  // used.
  if (path.empty() || (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)) {
    return false;
  }
  return QorvIsPrivateFolder(path);
}

std::string QorvPrivateRuntimeFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // XDG_RUNTIME_DIR is used only when it is absolute and itself private. Otherwise the folder is,
  // for example, /tmp/qorv-1000 for effective user 1000.
  const std::string folder = runtime != nullptr && runtime[0] == '/' && QorvIsPrivateFolder(runtime)
                                 ? std::string(runtime) + "/tamsel"
                                 : "/tmp/qorv-" + std::to_string(geteuid());
  // An empty string means no private folder could be had.
  return QorvMakePrivateFolder(folder) ? folder : std::string();
}
