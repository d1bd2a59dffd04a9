/*
 * Path helpers that accept both '/' and '\' and hand the file system '/' paths in UTF-8, plus a
 * few file operations built on POSIX calls. SplitPath backs every splitting function.
 * ToNativePathBytes is the step every call into the file system goes through. The program-files
 * folder is a process-wide value behind a mutex, read lazily by GetProgramFilesDir and overwritten
 * by SetProgramFilesDir. Both atomic writers share WriteBesideAndPlace and differ only in how the
 * temporary file takes the final name.
 */
#include "foundation/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "foundation/strings.h"

namespace {

// Both separators count everywhere in splitting, so paths still written with '\' split the same as
// native ones.
bool IsSeparator(char16_t c) {
  return c == u'/' || c == u'\\';
}

// The parts of a path as the C run-time splits it.
struct PathParts {
  std::u16string drive;
  std::u16string folder;
  std::u16string name;
  std::u16string extension;
};

// The drive is taken only for an ASCII letter and a colon, so "1:\x" has no drive and "1:\"
// becomes its folder. The folder ends just after the last separator. A dot counts only at or after
// the name's start, so "C:\dir.d\file" has no extension. ".bashrc" yields an empty name and the
// extension ".bashrc".
PathParts SplitPath(const std::u16string& path) {
  PathParts parts;
  size_t start = 0;
  if (path.size() >= 2 && path[1] == u':' &&
      ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'))) {
    parts.drive = path.substr(0, 2);
    start = 2;
  }
  size_t nameStart = start;
  for (size_t i = start; i < path.size(); ++i) {
    if (IsSeparator(path[i])) nameStart = i + 1;
  }
  parts.folder = path.substr(start, nameStart - start);
  const size_t dot = path.rfind(u'.');
  // No usable dot puts extensionStart at the end, so the extension comes out empty and the name
  // runs to the end.
  const size_t extensionStart = dot != std::u16string::npos && dot >= nameStart ? dot : path.size();
  parts.name = path.substr(nameStart, extensionStart - nameStart);
  parts.extension = path.substr(extensionStart);
  return parts;
}

bool IsFolder(const std::string& path) {
  struct stat info {};
  // stat follows symbolic links, so a link to a folder counts as a folder.
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Guards both globals below; g_programFilesSet separates "never set" from a set empty value.
std::mutex g_programFilesLock;
bool g_programFilesSet = false;
std::u16string g_programFilesDir;

}  // namespace

std::u16string ToNativePath(const std::u16string& path) {
  std::u16string native = path;
  std::replace(native.begin(), native.end(), u'\\', u'/');
  return native;
}

std::string ToNativePathBytes(const std::u16string& path) {
  return ToUtf8(ToNativePath(path));
}

std::u16string GetExeFileName() {
  std::vector<char> buffer(4096);
  for (;;) {
    // readlink writes no terminating NUL and returns the byte count, so the string is built from
    // n.
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return {};
    // n equal to the buffer size may mean the target was cut. The buffer then doubles (4096, 8192,
    // ...) up to 1 MiB, after which an empty result is returned.
    if (static_cast<size_t>(n) < buffer.size()) return FromUtf8(std::string(buffer.data(), n));
    if (buffer.size() >= (1u << 20)) return {};
    buffer.resize(buffer.size() * 2);
  }
}

std::u16string GetExeDir() {
  return GetFileDirectory(GetExeFileName());
}

std::u16string GetFileDirectory(const std::u16string& path) {
  const PathParts parts = SplitPath(path);
  // The folder keeps its trailing separator, and a path without one gives only the drive, or
  // empty.
  return parts.drive + parts.folder;
}

void GetFileDirectory(const std::u16string& path, std::u16string& out) {
  out = GetFileDirectory(path);
}

std::u16string GetFilePathWithoutExt(const std::u16string& path) {
  const PathParts parts = SplitPath(path);
  return parts.drive + parts.folder + parts.name;
}

std::u16string GetFileNameWithExt(const std::u16string& path) {
  const PathParts parts = SplitPath(path);
  return parts.name + parts.extension;
}

void GetFileNameWithExt(const std::u16string& path, std::u16string& out) {
  out = GetFileNameWithExt(path);
}

std::u16string GetFileExtension(const std::u16string& path) {
  return SplitPath(path).extension;
}

std::u16string GetFileTitle(const std::u16string& path) {
  return SplitPath(path).name;
}

uint64_t GetFileSize64(const std::u16string& path) {
  struct stat info {};
  // Links are followed, and a folder reports 0 just like a missing path.
  if (stat(ToNativePathBytes(path).c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return 0;
  return static_cast<uint64_t>(info.st_size);
}

bool CheckFileExists(const std::u16string& path) {
  struct stat info {};
  return stat(ToNativePathBytes(path).c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

bool ForceDirectoryPath(const std::u16string& path) {
  if (path.empty()) return false;
  // Checked on the original path, because ToNativePath turns "\\" into "//", which would look like
  // a repeated root separator.
  const bool network = path.size() >= 2 && path[0] == u'\\' && path[1] == u'\\';
  const std::string native = ToNativePathBytes(path);
  size_t start = 0;
  if (network) {
    // Checking starts at the separator after the server name.
    start = 2;
    while (start < native.size() && native[start] != '/') ++start;
  } else if (native.size() >= 2 && native[1] == ':') {
    start = 2;  // a drive counts as an existing folder
  }
  // The prefix before every separator, and the whole path, must be a folder.
  // The empty prefix before a leading '/' is the root; a prefix ending in
  // '/' (repeated or trailing separators) names a folder already checked.
  for (size_t i = start; i <= native.size(); ++i) {
    if (i < native.size() && native[i] != '/') continue;
    // Trace for "/a//b/": i=0 is the root and is skipped. "/a" is checked. The second slash of
    // "//" and the trailing '/' are skipped because the character before them is '/'. "/a//b" is
    // checked last.
    if (i == 0 || native[i - 1] == '/' || (start > 0 && i == start)) continue;
    const std::string level = native.substr(0, i);
    if (IsFolder(level)) continue;
    // EEXIST with an existing folder covers another process creating the same level in between.
    // EEXIST for a plain file still fails.
    if (mkdir(level.c_str(), 0755) != 0 && !(errno == EEXIST && IsFolder(level))) return false;
  }
  return true;
}

std::u16string GetProgramFilesDir() {
  std::lock_guard<std::mutex> lock(g_programFilesLock);
  if (!g_programFilesSet) {
    // Read only on the first call that finds nothing set; a SetProgramFilesDir call made earlier
    // keeps the environment unread.
    const char* configured = std::getenv("QORV_PROGRAM_FILES_DIR");
    g_programFilesDir = configured ? FromUtf8(configured) : u"/opt";
    g_programFilesSet = true;
  }
  return g_programFilesDir;
}

void SetProgramFilesDir(const std::u16string& folder) {
  // Trailing separators are trimmed but a lone "/" stays, so "/srv/apps/" is stored as
  // "/srv/apps".
  std::u16string value = ToNativePath(folder);
  while (value.size() > 1 && value.back() == u'/') value.pop_back();
  std::lock_guard<std::mutex> lock(g_programFilesLock);
  g_programFilesDir = value;
  g_programFilesSet = true;
}

std::u16string ExpandPathMacros(const std::u16string& text) {
  // {appdir} is expanded first. Because GetExeDir ends in '/', "{appdir}lang.cfg" needs no
  // separator of its own.
  const std::u16string withAppDir = CQorvStrings::Replace(false, text, u"{appdir}", GetExeDir());
  return CQorvStrings::Replace(false, withAppDir, u"{pf}", GetProgramFilesDir());
}

std::u16string ExpandProgramPath(const std::u16string& text) {
  const std::u16string path = ToNativePath(ExpandPathMacros(text));
  if (path.empty() || path[0] == u'/') {
    return path;
  }
  // GetExeDir ends in '/', so plain concatenation gives a joined path. When the executable cannot
  // be read it is empty and the path stays relative.
  return GetExeDir() + path;
}

std::u16string AppendBackslash(const std::u16string& path) {
  if (path.empty() || IsSeparator(path.back())) return path;
  return path + u'/';
}

std::u16string JoinPath(const std::u16string& folder, const std::u16string& name) {
  return AppendBackslash(folder) + name;
}

std::u16string MakeAbsolutePath(const std::u16string& path) {
  std::u16string native = ToNativePath(path);
  if (native.empty() || native[0] != u'/') {
    std::vector<char> buffer(4096);
    // getcwd reports ERANGE for a buffer too small, and only then does it double, up to 1 MiB. Any
    // other error keeps the relative path.
    while (!getcwd(buffer.data(), buffer.size())) {
      if (errno != ERANGE || buffer.size() >= (1u << 20)) return native;
      buffer.resize(buffer.size() * 2);
    }
    native = JoinPath(FromUtf8(buffer.data()), native);
  }
  // Fold the components: "." and empty ones go, ".." removes the one
  // before it (never above the root).
  std::vector<std::u16string> components;
  // Index 1 skips the leading '/', which is certain at this point. The loop runs while begin <=
  // size so that the last component, which has no separator after it, is handled too.
  size_t begin = 1;
  while (begin <= native.size()) {
    size_t end = native.find(u'/', begin);
    if (end == std::u16string::npos) end = native.size();
    const std::u16string component = native.substr(begin, end - begin);
    // "/../x" gives "/x": the ".." finds nothing to pop.
    if (component == u"..") {
      if (!components.empty()) components.pop_back();
    } else if (!component.empty() && component != u".") {
      components.push_back(component);
    }
    begin = end + 1;
  }
  std::u16string result;
  for (const std::u16string& component : components) result += u'/' + component;
  if (result.empty()) result = u"/";
  // A trailing separator of the input names a folder; keep it.
  if (native.size() > 1 && native.back() == u'/' && result.size() > 1) result += u'/';
  return result;
}

namespace {

// Writes the bytes to a temporary file beside the path, flushed to disk,
// then puts it in place: renamed over the path when replace is true, else
// linked to it (failing when the path exists). errno tells why on failure.
bool WriteBesideAndPlace(const std::u16string& path, const void* bytes, size_t count, int mode,
                         bool replace) {
  const std::string native = ToNativePathBytes(path);
  if (native.empty() || (count > 0 && !bytes)) {
    errno = EINVAL;
    return false;
  }
  struct stat info {};
  if (mode < 0) {
    // Only an existing file being replaced passes on its permission bits; link creation always
    // uses 0644, since the path must not exist.
    mode = replace && stat(native.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0644;
  }
  // Keeping the temporary file in the target's own folder keeps rename and link within one file
  // system, where they act as a single step.
  std::string temporary = native + ".XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // mkostemp creates the file as 0600; the requested mode is set before any content is written.
  bool ok = fchmod(fd, static_cast<mode_t>(mode)) == 0;
  const char* from = static_cast<const char*>(bytes);
  for (size_t written = 0; ok && written < count;) {
    const ssize_t n = write(fd, from + written, count - written);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as failure, so the loop cannot spin without progress.
    ok = n > 0;
    if (ok) written += static_cast<size_t>(n);
  }
  // fsync comes before the rename or link, so the new name never points at content not yet on
  // disk.
  ok = ok && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (ok) {
    // link refuses an existing target with EEXIST, which is what makes CreateFileAtomically fail
    // for the second of two writers.
    ok = replace ? rename(temporary.c_str(), native.c_str()) == 0
                 : link(temporary.c_str(), native.c_str()) == 0;
  }
  // errno is saved because unlink, open, fsync and close below may overwrite the cause of the
  // failure.
  const int saved = errno;
  // After a successful link the path holds its own name for the data, so the temporary name is
  // removed in that case as well.
  if (!ok || !replace) unlink(temporary.c_str());
  if (ok) {
    // Make the new name itself durable; a failure here loses nothing written.
    const std::u16string folder = GetFileDirectory(ToNativePath(path));
    const int dir =
        open(folder.empty() ? "." : ToUtf8(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      fsync(dir);
      close(dir);
    }
  }
  errno = saved;
  return ok;
}

}  // namespace

bool WriteFileAtomically(const std::u16string& path, const void* bytes, size_t count, int mode) {
  return WriteBesideAndPlace(path, bytes, count, mode, true);
}

bool CreateFileAtomically(const std::u16string& path, const void* bytes, size_t count,
                          int mode) {
  return WriteBesideAndPlace(path, bytes, count, mode, false);
}
