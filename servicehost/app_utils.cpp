#include "servicehost/app_utils.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>

#include "foundation/app.h"
#include "foundation/files.h"
#include "foundation/strings.h"
#include "platform/private_folder.h"
#include "platform/process.h"

namespace {

std::mutex g_instanceMutex;
bool g_instanceCreated = false;
int g_instanceLock = -1;  // kept open (and locked) until the process ends

// The lock file of a name in the user's private runtime folder, named after
// a hash of the name (the name holds the program's whole path).
std::string InstanceLockPath(const std::string& folder, const std::string& name) {
  uint64_t hash = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : name) {
    hash = (hash ^ c) * 1099511628211ull;
  }
  char file[48];
  std::snprintf(file, sizeof file, "/instance-%016llx.lock", static_cast<unsigned long long>(hash));
  return folder + file;
}

}  // namespace

bool EnableSystemPrivileges() {
  return true;
}

bool IsWindowsNT() {
  return true;
}

bool IsAppAlreadyRunning() {
  std::u16string name = GetExeFileName();
  CQorvStrings::LowerCaseAscii(name);
  for (char16_t& c : name) {
    if (c == u'/' || c == u'\\') {
      c = u'_';
    }
  }
  return CreateInstanceMutex(name);
}

bool CreateInstanceMutex(const std::u16string& name) {
  std::lock_guard<std::mutex> hold(g_instanceMutex);
  if (g_instanceCreated) {
    return true;
  }
  g_instanceCreated = true;
  // A lock on a file in the user's private runtime folder: only this user
  // can make or open it there, and the system releases the lock when the
  // process ends, however it ends. Where no such folder can be had (another
  // user made it), no lock is taken: nobody else can then stop the start.
  const std::string folder = QorvPrivateRuntimeFolder();
  if (folder.empty()) {
    return false;
  }
  const std::string path = InstanceLockPath(folder, ToUtf8(name));
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool taken = errno == EWOULDBLOCK;
    close(fd);
    return taken;
  }
  g_instanceLock = fd;
  return false;
}

bool ShellOpen(const std::u16string& /*operation*/, const std::u16string& file,
               const std::u16string& /*parameters*/, const std::u16string& /*directory*/) {
  std::u16string lower = file;
  CQorvStrings::LowerCaseAscii(lower);
  const bool web = lower.rfind(u"http://", 0) == 0 || lower.rfind(u"https://", 0) == 0;
  if (!web && (file.empty() || file[0] != u'/' ||
               access(ToNativePathBytes(file).c_str(), F_OK) != 0)) {
    return false;
  }
  for (const char* folder : {"/usr/bin/xdg-open", "/bin/xdg-open", "/usr/local/bin/xdg-open"}) {
    if (access(folder, X_OK) == 0) {
      return SpawnProcess({folder, web ? ToUtf8(file) : ToNativePathBytes(file)}) != nullptr;
    }
  }
  return false;
}

int32_t ShowApplicationMessageBox(const std::u16string& text, uint32_t flags) {
  return ShowMessageBox(text, flags);
}

std::u16string GetLastErrorText() {
  const int code = errno;
  if (code == 0) {
    return u"";
  }
  char buffer[256] = {};
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return FromUtf8(text != nullptr ? text : "");
}

std::u16string UpperCaseAscii(std::u16string text) {
  for (char16_t& c : text) {
    if (c >= u'a' && c <= u'z') {
      c = static_cast<char16_t>(c - u'a' + u'A');
    }
  }
  return text;
}
