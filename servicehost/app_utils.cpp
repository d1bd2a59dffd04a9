#include "servicehost/app_utils.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>

#include "foundation/app.h"
#include "foundation/files.h"
#include "foundation/strings.h"
#include "platform/process.h"

namespace {

std::mutex g_instanceMutex;
bool g_instanceCreated = false;
int g_instanceSocket = -1;  // kept open until the process ends

// The abstract socket name standing for the lock: the name itself when it
// fits, else its length and a hash of it.
std::string InstanceSocketName(const std::string& name) {
  const std::string prefix = "qorv-instance:" + std::to_string(geteuid()) + ":";
  constexpr size_t kRoom = sizeof(sockaddr_un::sun_path) - 2;
  if (prefix.size() + name.size() <= kRoom) {
    return prefix + name;
  }
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : name) {
    hash = (hash ^ c) * 1099511628211ull;
  }
  return prefix + "#" + std::to_string(name.size()) + ":" + std::to_string(hash) + ":" +
         name.substr(name.size() - 40);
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
  // An abstract socket name: held while the process lives, released by the
  // system when it ends, however it ends.
  const std::string socketName = InstanceSocketName(ToUtf8(name));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, socketName.data(), socketName.size());
  const socklen_t length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socketName.size());
  g_instanceSocket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (g_instanceSocket < 0) {
    return false;
  }
  if (bind(g_instanceSocket, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    const bool taken = errno == EADDRINUSE;
    close(g_instanceSocket);
    g_instanceSocket = -1;
    return taken;
  }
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
