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
#include <sys/stat.h>

#include "foundation/files.h"
#include "foundation/locale.h"
#include "foundation/log.h"
#include "webserver/http/web_server.h"

namespace {

// The real path of a path (links and dots resolved); empty when it does
// not exist.
std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) {
    return std::string();
  }
  return resolved;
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

std::u16string CQorvWebServer::ResolveStaticFile(const std::u16string& root,
                                                 const std::u16string& folder,
                                                 const std::u16string& name) {
  if (root.empty()) {
    return std::u16string();
  }
  std::u16string relative = folder + name;
  if (!IsPlainRelativePath(relative)) {
    return std::u16string();
  }
  std::string rootReal = RealPath(ToNativePathBytes(root));
  if (rootReal.empty()) {
    return std::u16string();
  }
  std::string candidate = rootReal;
  if (candidate.back() != '/') candidate.push_back('/');
  // The relative path joined as it is: backslashes are refused above, so
  // no conversion may turn one into a separator.
  std::string tail = ToUtf8(relative);
  size_t skip = tail.find_first_not_of('/');
  candidate += skip == std::string::npos ? std::string() : tail.substr(skip);
  std::string real = RealPath(candidate);
  if (real.empty()) {
    return std::u16string();
  }
  std::string inside = rootReal.back() == '/' ? rootReal : rootReal + "/";
  if (real.compare(0, inside.size(), inside) != 0) {
    return std::u16string();
  }
  struct stat info {};
  if (stat(real.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::u16string();
  }
  return FromUtf8(real);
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
  std::u16string path;
  if (!dynamicFolder.empty() && folder.compare(0, dynamicFolder.size(), dynamicFolder) == 0) {
    path = ResolveStaticFile(m_webRoot.GetText(), folder.substr(dynamicFolder.size()), name);
  } else {
    path = ResolveStaticFile(userRoot, folder == u"/" || folder == u"\\" ? u"" : folder, name);
  }
  if (path.empty()) {
    if (userRoot.empty()) {
      message = QorvTranslate(u"User root dir of web server can't be empty.");
      return false;
    }
    path = ResolveStaticFile(userRoot, folder, name);
  }
  if (path.empty()) {
    message = QorvFormatText(u"File %s not exist.", name);
    return OnPageNotFound(request, response, message);
  }
  bool loaded = GetFileSize64(path) > static_cast<uint64_t>(kStreamAboveBytes)
                    ? response.SetBodyFileName(path, message)
                    : response.LoadFile(false, path, message);
  if (!loaded) {
    return false;
  }
  response.m_cacheable = true;
  GetContentType(path, response);
  return true;
}
