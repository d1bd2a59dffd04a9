// Static files and content types: HandleFileRequest (a file from the web
// root or the user root folder), SendFile (a page template from the web
// root) and GetContentType (ContentTypes.txt).
//
// A static file is served only from inside its root: the decoded path may
// hold no "." or ".." segment, no backslash and no control character, and
// the file's real path (links resolved) must lie inside the root's real
// path and be a regular file.
#include <limits.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "foundation/files.h"
#include "foundation/locale.h"
#include "foundation/log.h"
#include "webserver/http/web_server.h"

namespace {

// The real path of a root folder (links and dots resolved); empty when it
// does not exist. Roots are few and change only when a server starts, so
// their real paths are kept.
std::string RealRoot(const std::u16string& root) {
  static std::mutex lock;
  static std::unordered_map<std::u16string, std::string> known;
  {
    std::lock_guard<std::mutex> hold(lock);
    auto found = known.find(root);
    if (found != known.end()) {
      return found->second;
    }
  }
  char resolved[PATH_MAX];
  if (realpath(ToNativePathBytes(root).c_str(), resolved) == nullptr) {
    return std::string();
  }
  std::string real = resolved;
  if (real.back() != '/') real.push_back('/');
  std::lock_guard<std::mutex> hold(lock);
  if (known.size() < 64) {
    known.emplace(root, real);
  }
  return real;
}

// Each segment of the decoded relative path is a plain name.
bool IsPlainRelativePath(const std::u16string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(u'/', start);
    if (end == std::u16string::npos) end = path.size();
    std::u16string_view segment = std::u16string_view(path).substr(start, end - start);
    if (segment == u"." || segment == u"..") {
      return false;
    }
    for (char16_t c : segment) {
      if (c < 32 || c == 127 || c == u'\\') {
        return false;
      }
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

std::shared_ptr<const CQorvStaticFileCache::Entry> CQorvWebServer::FindStaticFile(
    const std::u16string& root, const std::u16string& folder, const std::u16string& name) {
  std::u16string relative = folder + name;
  if (root.empty() || !IsPlainRelativePath(relative)) {
    return nullptr;
  }
  std::string rootReal = RealRoot(root);
  if (rootReal.empty()) {
    return nullptr;
  }
  // The relative path joined as it is: backslashes are refused above, so
  // no conversion may turn one into a separator.
  std::string tail = ToUtf8(relative);
  size_t skip = tail.find_first_not_of('/');
  std::string candidate = rootReal + (skip == std::string::npos ? std::string() : tail.substr(skip));
  if (std::shared_ptr<const CQorvStaticFileCache::Entry> known = m_fileCache->Find(candidate)) {
    return known;
  }
  // Opened without waiting (a FIFO would block), then the opened file
  // itself is examined: a regular file whose real path lies in the root.
  int fd = open(candidate.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return nullptr;
  }
  auto entry = std::make_shared<CQorvStaticFileCache::Entry>();
  char real[PATH_MAX];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t length = readlink(link.c_str(), real, sizeof real - 1);
  if (fstat(fd, &entry->info) != 0 || !S_ISREG(entry->info.st_mode) || length <= 0 ||
      static_cast<size_t>(length) <= rootReal.size() ||
      std::string_view(real, static_cast<size_t>(length)).substr(0, rootReal.size()) != rootReal) {
    close(fd);
    return nullptr;
  }
  entry->realPath = FromUtf8(std::string(real, static_cast<size_t>(length)));
  uint64_t size = static_cast<uint64_t>(entry->info.st_size);
  if (size <= CQorvStaticFileCache::kMaxFileBytes) {
    // The content, kept when the file did not change while it was read.
    std::string& bytes = entry->bytes;
    bytes.resize(size);
    uint64_t got = 0;
    while (got < size) {
      ssize_t n = pread(fd, bytes.data() + got, size - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<uint64_t>(n);
    }
    struct stat after {};
    entry->hasBytes = got == size && fstat(fd, &after) == 0 &&
                      CQorvStaticFileCache::SameFile(entry->info, after);
    if (!entry->hasBytes) {
      close(fd);
      return nullptr;
    }
  }
  close(fd);
  m_fileCache->Store(candidate, entry);
  return entry;
}

bool CQorvWebServer::GetContentType(const std::u16string& path, CQorvHttpResponse& response) {
  std::u16string extension = GetFileExtension(path);
  std::u16string type;
  {
    CQorvAutoLock hold(m_contentTypeLock);
    CQorvVariant* value = extension.empty() ? nullptr : m_contentTypes.Find(extension);
    if (value == nullptr) {
      value = m_contentTypes.Find(u".*");
    }
    if (value != nullptr) {
      type = value->GetString();
    }
  }
  if (type.empty()) {
    response.m_contentType = u"application/octet-stream";
    return false;
  }
  response.m_contentType = type;
  return true;
}

bool CQorvWebServer::SendFile(bool utf8, bool lastModifiedNow, std::u16string& message,
                              CQorvHttpResponse& response, const std::u16string& relativePath) {
  message.clear();
  std::u16string path = NormalizePath(m_webRoot.GetText() + relativePath);
  if (!response.LoadFile(utf8, path, message)) {
    if (g_QorvLog != nullptr) {
      g_QorvLog->WriteLine(message);
    }
    return false;
  }
  GetContentType(path, response);
  if (lastModifiedNow) {
    response.SetLastModifiedNow();
  }
  return true;
}

bool CQorvWebServer::HandleFileRequest(CQorvHttpRequest& request, CQorvHttpResponse& response,
                                       std::u16string& message) {
  message.clear();
  std::u16string folder;
  std::u16string name;
  request.GetUrlDir(folder);
  request.GetPageName(name);
  if (name.empty()) {
    name = u"index.html";
  }
  std::u16string dynamicFolder = m_dynamicPageFolder.GetText();
  std::u16string userRoot = m_userRootDir.GetText();
  std::shared_ptr<const CQorvStaticFileCache::Entry> file;
  if (!dynamicFolder.empty() && folder.compare(0, dynamicFolder.size(), dynamicFolder) == 0) {
    file = FindStaticFile(m_webRoot.GetText(), folder.substr(dynamicFolder.size()), name);
  } else {
    file = FindStaticFile(userRoot, folder == u"/" || folder == u"\\" ? u"" : folder, name);
  }
  if (!file) {
    if (userRoot.empty()) {
      message = QorvTranslate(u"User root dir of web server can't be empty.");
      return false;
    }
    file = FindStaticFile(userRoot, folder, name);
  }
  if (!file) {
    message = QorvFormatText(u"File %s not exist.", name);
    return OnPageNotFound(request, response, message);
  }
  if (file->info.st_size > kStreamAboveBytes || !file->hasBytes) {
    if (!response.SetBodyFileName(file->realPath, message)) {
      return false;
    }
  } else if (!response.LoadFileBytes(file->bytes, file->info, message)) {
    message = QorvFormatText(u"Load file %s failed.", file->realPath);
    return false;
  }
  response.m_cacheable = true;
  GetContentType(file->realPath, response);
  return true;
}
