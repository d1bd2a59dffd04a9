// Static files and content types: HandleFileRequest (a file from the web
// root or the user root folder), SendFile (a page template from the web
// root, kept in memory while its file is unchanged) and GetContentType
// (ContentTypes.txt).
//
// Static files and page templates are opened the same way (OpenStaticEntry),
// only from inside their root: the decoded path may hold no "." or ".."
// segment, no backslash and no control character; it is opened once, name
// by name from the root's own descriptor, without the system following any
// link, and what was opened must be a regular file, read to exactly the
// length its status gave. A link met on the way is read and followed here
// only while it stays inside the root (a relative link that does not climb
// above the root, or an absolute one naming the root's real path); any
// other refuses the request. A file too large to keep is sent from that
// same descriptor.
// No answer names a path of the server: messages name the requested file.
#include <limits.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/files.h"
#include "foundation/locale.h"
#include "foundation/log.h"
#include "webserver/http/web_server.h"

namespace {

// The real path of a root folder (links and dots resolved), ending in a
// slash; empty when it does not exist. Roots are few and change only when
// a server starts, so their real paths are kept.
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

// Links followed at most on the way to one file (the system's own bound).
constexpr int kMaxStaticLinks = 40;

// Puts the names of a path on the stack of names still to walk, the first
// name last (so that it is taken first); empty names and "." are dropped.
void PushPathNames(std::vector<std::string>& pending, std::string_view path) {
  std::vector<std::string_view> names;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(start, end - start);
    if (!name.empty() && name != ".") {
      names.push_back(name);
    }
    start = end + 1;
  }
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    pending.emplace_back(*name);
  }
}

// The folders walked so far below a root, each held open, the root first.
class StaticFolderWalk {
public:
  ~StaticFolderWalk() {
    for (int folder : m_folders) close(folder);
  }
  bool OpenRoot(const std::string& rootReal) {
    int root = open(rootReal.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return false;
    m_folders.push_back(root);
    return true;
  }
  int Current() const { return m_folders.back(); }
  void Enter(int folder, const std::string& name) {
    m_folders.push_back(folder);
    m_names.push_back(name);
  }
  // Back to the folder above; false at the root.
  bool Leave() {
    if (m_folders.size() < 2) return false;
    close(m_folders.back());
    m_folders.pop_back();
    m_names.pop_back();
    return true;
  }
  void BackToRoot() {
    while (Leave()) {
    }
  }
  // The path below the root of the folder reached, with the name after it.
  std::string PathOf(const std::string& name) const {
    std::string path;
    for (const std::string& folder : m_names) path += folder + "/";
    return path + name;
  }

private:
  std::vector<int> m_folders;
  std::vector<std::string> m_names;
};

// Opens the relative path below the root without letting the system follow
// any link: each name is opened by itself, relative to the folder reached
// so far, with O_NOFOLLOW. A link met on the way is read and its target
// walked in its place, while it stays inside the root: ".." never climbs
// above the root, and an absolute target must name the root's real path.
// The last name is opened to read without waiting (a FIFO would block).
// Returns the descriptor, or -1; `resolved` gets the path below the root
// that was opened.
int OpenBelowRoot(const std::string& rootReal, const std::string& relative,
                  std::string& resolved) {
  StaticFolderWalk walk;
  if (!walk.OpenRoot(rootReal)) {
    return -1;
  }
  std::vector<std::string> pending;
  PushPathNames(pending, relative);
  int links = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == "..") {
      if (!walk.Leave()) return -1;  // above the root
      continue;
    }
    const bool last = pending.empty();
    const int flags = O_NOFOLLOW | O_CLOEXEC |
                      (last ? O_RDONLY | O_NONBLOCK | O_NOCTTY : O_PATH | O_DIRECTORY);
    int opened = openat(walk.Current(), name.c_str(), flags);
    if (opened >= 0) {
      if (last) {
        resolved = walk.PathOf(name);
        return opened;
      }
      walk.Enter(opened, name);
      continue;
    }
    // A link (O_NOFOLLOW refuses it), or a name that is no folder.
    if (errno != ELOOP && errno != ENOTDIR) {
      return -1;
    }
    char target[PATH_MAX];
    ssize_t length = readlinkat(walk.Current(), name.c_str(), target, sizeof target);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof target || ++links > kMaxStaticLinks) {
      return -1;
    }
    std::string_view to(target, static_cast<size_t>(length));
    if (to.front() == '/') {
      // Absolute: walked again from the root when it names a place in it.
      std::string_view rootPath(rootReal.data(), rootReal.size() - 1);  // no last slash
      if (to == rootPath) {
        to = std::string_view();
      } else if (to.substr(0, rootReal.size()) == rootReal) {
        to.remove_prefix(rootReal.size());
      } else {
        return -1;
      }
      walk.BackToRoot();
    }
    PushPathNames(pending, to);
  }
  return -1;  // the path ended at a folder (a link to one)
}

// The root's real path and the relative path below it as they are opened
// (every segment a plain name, leading slashes dropped); false when the
// path is refused or the root does not exist.
bool PathBelowRoot(const std::u16string& root, const std::u16string& relative,
                   std::string& rootReal, std::string& tail) {
  if (root.empty() || !IsPlainRelativePath(relative)) {
    return false;
  }
  rootReal = RealRoot(root);
  if (rootReal.empty()) {
    return false;
  }
  // The relative path joined as it is: backslashes are refused above, so
  // no conversion may turn one into a separator.
  tail = ToUtf8(relative);
  size_t skip = tail.find_first_not_of('/');
  tail = skip == std::string::npos ? std::string() : tail.substr(skip);
  return true;
}

// The one way static files and page templates are opened: the file of the
// path below the root, opened by OpenBelowRoot, a regular file, its status
// taken from the descriptor. A file of at most keepBytes is read whole,
// exactly the length that status gives, and `unchanged` says whether its
// status was the same after the read; a larger one is not read and comes
// with the descriptor in `file` (else -1), which the caller closes. Null
// when there is no such file or it could not be read to its length.
std::shared_ptr<CQorvStaticFileCache::Entry> OpenStaticEntry(const std::string& rootReal,
                                                             const std::string& tail,
                                                             uint64_t keepBytes, int& file,
                                                             bool& unchanged) {
  file = -1;
  unchanged = false;
  std::string resolved;
  int fd = OpenBelowRoot(rootReal, tail, resolved);
  if (fd < 0) {
    return nullptr;
  }
  std::shared_ptr<CQorvStaticFileCache::Entry> entry;
  try {
    entry = std::make_shared<CQorvStaticFileCache::Entry>();
    if (fstat(fd, &entry->info) != 0 || !S_ISREG(entry->info.st_mode)) {
      close(fd);
      return nullptr;
    }
    entry->realPath = FromUtf8(rootReal + resolved);
    const uint64_t size = static_cast<uint64_t>(entry->info.st_size);
    if (size > keepBytes) {
      file = fd;
      return entry;
    }
    entry->bytes.resize(size);
  } catch (const std::bad_alloc&) {
    close(fd);
    return nullptr;
  }
  std::string& bytes = entry->bytes;
  const uint64_t size = bytes.size();
  uint64_t got = 0;
  while (got < size) {
    ssize_t n = pread(fd, bytes.data() + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<uint64_t>(n);
  }
  struct stat after {};
  unchanged = got == size && fstat(fd, &after) == 0 &&
              CQorvStaticFileCache::SameFile(entry->info, after);
  close(fd);
  return got == size ? entry : nullptr;
}

// A page template as the response's body, opened as static files are
// (OpenStaticEntry: no link that leaves the root is followed): from the
// cache while the file the path names is the kept one, unchanged; else
// read from the file, and kept when it did not change while it was read.
// Only text read as UTF-8 is kept, converted. False with status 404 when
// there is no such file below the root.
bool LoadPageTemplate(CQorvStaticFileCache& cache, bool utf8, const std::u16string& root,
                      const std::u16string& relativePath, CQorvHttpResponse& response,
                      std::u16string& message) {
  std::string rootReal;
  std::string tail;
  std::shared_ptr<CQorvStaticFileCache::Entry> read;
  int file = -1;
  bool unchanged = false;
  if (PathBelowRoot(root, relativePath, rootReal, tail)) {
    if (utf8) {
      if (std::shared_ptr<const CQorvStaticFileCache::Entry> known = cache.Find(rootReal + tail)) {
        return response.LoadFileText(known->bytes, known->info, message);
      }
    }
    // Read whole, as far as a body can hold it.
    read = OpenStaticEntry(rootReal, tail, UINT32_MAX - 1u, file, unchanged);
    if (file >= 0) {
      close(file);
      read.reset();
    }
  }
  if (!read) {
    response.SetStatus(404);
    message = QorvFormatText(u"File %s not exist.", root + relativePath);
    return false;
  }
  if (!response.LoadFileBytes(read->bytes, read->info, message) ||
      (utf8 && !response.TakeBody(true, message))) {
    message = QorvFormatText(u"Load file %s failed.", root + relativePath);
    return false;
  }
  const uint32_t size = static_cast<uint32_t>(response.GetBodySize());
  if (!utf8 || !unchanged || size > CQorvStaticFileCache::kMaxFileBytes) {
    return true;
  }
  auto entry = std::make_shared<CQorvStaticFileCache::Entry>();
  entry->info = read->info;
  entry->realPath = read->realPath;
  if (size > 0) {
    entry->bytes.assign(reinterpret_cast<const char*>(response.GetBodyData()), size);
  }
  cache.Store(rootReal + tail, std::move(entry));
  return true;
}

}  // namespace

std::shared_ptr<const CQorvStaticFileCache::Entry> CQorvWebServer::FindStaticFile(
    const std::u16string& root, const std::u16string& folder, const std::u16string& name,
    int& file) {
  file = -1;
  std::string rootReal;
  std::string tail;
  if (!PathBelowRoot(root, folder + name, rootReal, tail)) {
    return nullptr;
  }
  std::string candidate = rootReal + tail;
  if (std::shared_ptr<const CQorvStaticFileCache::Entry> known = m_fileCache->Find(candidate)) {
    return known;
  }
  bool unchanged = false;
  std::shared_ptr<CQorvStaticFileCache::Entry> entry =
      OpenStaticEntry(rootReal, tail, CQorvStaticFileCache::kMaxFileBytes, file, unchanged);
  if (file >= 0) {
    return entry;  // sent from this descriptor; not kept
  }
  // Kept when the file did not change while it was read.
  if (!entry || !unchanged) {
    return nullptr;
  }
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
  if (!LoadPageTemplate(*m_templateCache, utf8, m_webRoot.GetText(), relativePath, response,
                        message)) {
    // The log names the path; the page the visitor sees names only the
    // template.
    if (g_QorvLog != nullptr) {
      g_QorvLog->WriteLine(message);
    }
    message = response.GetStatus() == 404 ? QorvFormatText(u"File %s not exist.", relativePath)
                                          : QorvFormatText(u"Load file %s failed.", relativePath);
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
  int opened = -1;  // the descriptor of a file too large to keep
  if (!dynamicFolder.empty() && folder.compare(0, dynamicFolder.size(), dynamicFolder) == 0) {
    file = FindStaticFile(m_webRoot.GetText(), folder.substr(dynamicFolder.size()), name, opened);
  } else {
    file = FindStaticFile(userRoot, folder == u"/" || folder == u"\\" ? u"" : folder, name,
                          opened);
  }
  if (!file) {
    if (userRoot.empty()) {
      message = QorvTranslate(u"User root dir of web server can't be empty.");
      return false;
    }
    file = FindStaticFile(userRoot, folder, name, opened);
  }
  if (!file) {
    message = QorvFormatText(u"File %s not exist.", name);
    return OnPageNotFound(request, response, message);
  }
  if (opened >= 0) {
    // Sent from the descriptor it was opened and checked on.
    response.SetBodyFile(opened, file->info, file->realPath);
    if (!response.m_bodyIsFile) {
      message = QorvTranslate(u"Memory not enough.");
      return false;
    }
  } else if (!response.LoadFileBytes(file->bytes, file->info, message)) {
    message = QorvFormatText(u"Load file %s failed.", name);
    return false;
  }
  response.m_cacheable = true;
  GetContentType(file->realPath, response);
  return true;
}
