#include "webserver/http/web_form_key.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "foundation/files.h"
#include "foundation/locale.h"
#include "foundation/strings.h"

namespace {

constexpr size_t kFormKeyBytes = crypto_generichash_KEYBYTES;  // 32
constexpr size_t kFormTokenBytes = 16;
// What the key hashes before the id: the key serves form tokens alone.
constexpr char kFormTokenContext[] = "qorv form token\n";

std::mutex g_formKeyLock;
unsigned char g_formKey[kFormKeyBytes];
bool g_formKeyMade = false;

bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

void MakeKeyLocked() {
  randombytes_buf(g_formKey, sizeof g_formKey);
  g_formKeyMade = true;
}

int HexDigitOf(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// What a key file holds: the key, or why it is not to be used.
enum class KeyFileState { kRead, kMissing, kUnreadable, kUnfit };

// The key of the file at path, when the file is this user's own, readable
// by nobody else, and holds one.
KeyFileState ReadKeyFile(const std::string& path, unsigned char (&key)[kFormKeyBytes]) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return KeyFileState::kMissing;
    // A link in the key's place is not followed: the file is replaced.
    return errno == ELOOP ? KeyFileState::kUnfit : KeyFileState::kUnreadable;
  }
  struct stat info {};
  char text[2 * kFormKeyBytes + 2];
  ssize_t got = -1;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
      (info.st_mode & 077) == 0) {
    do {
      got = read(fd, text, sizeof text);
    } while (got < 0 && errno == EINTR);
  }
  close(fd);
  const bool lineEnd = got == static_cast<ssize_t>(2 * kFormKeyBytes + 1) &&
                       text[2 * kFormKeyBytes] == '\n';
  if (got != static_cast<ssize_t>(2 * kFormKeyBytes) && !lineEnd) {
    sodium_memzero(text, sizeof text);
    return KeyFileState::kUnfit;
  }
  bool ok = true;
  for (size_t i = 0; i < kFormKeyBytes; ++i) {
    const int high = HexDigitOf(text[2 * i]);
    const int low = HexDigitOf(text[2 * i + 1]);
    ok = ok && high >= 0 && low >= 0;
    key[i] = static_cast<unsigned char>((high << 4) | (low & 15));
  }
  sodium_memzero(text, sizeof text);
  return ok ? KeyFileState::kRead : KeyFileState::kUnfit;
}

// Writes the key to a new owner-only file beside path, then puts it in
// place: linked to path when replace is false (failing when path exists,
// so that of two programs starting at once one key wins), renamed over it
// otherwise. errno tells why on failure.
bool WriteKeyFile(const std::u16string& path, const unsigned char (&key)[kFormKeyBytes],
                  bool replace) {
  std::string text = QorvHexOf(key, kFormKeyBytes) + "\n";
  const bool ok = replace ? WriteFileAtomically(path, text.data(), text.size(), 0600)
                          : CreateFileAtomically(path, text.data(), text.size(), 0600);
  const int saved = errno;
  sodium_memzero(text.data(), text.size());
  errno = saved;
  return ok;
}

}  // namespace

std::string QorvHexOf(const unsigned char* bytes, size_t count) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
  return out;
}

bool QorvFormTokenOf(const std::string& id, std::string& out) {
  out.clear();
  if (id.empty() || !SodiumReady()) {
    return false;
  }
  // The key is copied out, so that the threads' hashes do not wait for
  // one another.
  unsigned char key[kFormKeyBytes];
  {
    std::lock_guard<std::mutex> hold(g_formKeyLock);
    if (!g_formKeyMade) MakeKeyLocked();
    std::memcpy(key, g_formKey, sizeof key);
  }
  unsigned char digest[kFormTokenBytes];
  crypto_generichash_state state;
  crypto_generichash_init(&state, key, sizeof key, sizeof digest);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(kFormTokenContext),
                            sizeof kFormTokenContext - 1);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(id.data()), id.size());
  crypto_generichash_final(&state, digest, sizeof digest);
  sodium_memzero(key, sizeof key);
  out = QorvHexOf(digest, sizeof digest);
  return true;
}

bool QorvIsFormTokenOf(const std::u16string& id, const std::u16string& token) {
  std::string expected;
  if (token.size() != 2 * kFormTokenBytes || !QorvFormTokenOf(ToUtf8(id), expected)) {
    return false;
  }
  unsigned difference = 0;
  for (size_t i = 0; i < token.size(); ++i) {
    difference |= static_cast<unsigned>(token[i]) ^ static_cast<unsigned char>(expected[i]);
  }
  return difference == 0;
}

bool QorvUseFormKeyFile(const std::u16string& path, std::u16string& note) {
  note.clear();
  if (!SodiumReady()) {
    note = QorvTranslate(u"The form key could not be made.");
    return false;
  }
  const std::string native = ToNativePathBytes(path);
  unsigned char key[kFormKeyBytes];
  KeyFileState state = ReadKeyFile(native, key);
  bool inUse = false;
  if (state == KeyFileState::kRead) {
    inUse = true;
  } else if (state == KeyFileState::kUnreadable) {
    note = QorvFormatText(u"The form key file %s could not be read (%s); the key lasts until "
                          u"the program ends.",
                          path, FromUtf8(std::strerror(errno)));
  } else {
    randombytes_buf(key, sizeof key);
    const bool replace = state == KeyFileState::kUnfit;
    if (WriteKeyFile(path, key, replace)) {
      inUse = true;
      note = replace ? QorvFormatText(u"The form key file %s was readable by others or held no "
                                      u"key; a new key replaces it.",
                                      path)
                     : QorvFormatText(u"A new form key was written to %s.", path);
    } else if (!replace && errno == EEXIST &&
               ReadKeyFile(native, key) == KeyFileState::kRead) {
      // Another program of this folder wrote its key first: both use it.
      inUse = true;
    } else {
      note = QorvFormatText(u"The form key file %s could not be written (%s); the key lasts "
                            u"until the program ends.",
                            path, FromUtf8(std::strerror(errno)));
    }
  }
  std::lock_guard<std::mutex> hold(g_formKeyLock);
  if (inUse) {
    std::memcpy(g_formKey, key, sizeof key);
    g_formKeyMade = true;
  } else if (!g_formKeyMade) {
    MakeKeyLocked();
  }
  sodium_memzero(key, sizeof key);
  return inUse;
}

void QorvResetFormKeyForTest() {
  if (!SodiumReady()) return;
  std::lock_guard<std::mutex> hold(g_formKeyLock);
  MakeKeyLocked();
}
