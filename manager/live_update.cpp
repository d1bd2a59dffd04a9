/*
 * Checks for, downloads and verifies an application update without running it. A worker thread
 * runs CQorvLiveUpdateTask, which fetches an XML description, checks its Ed25519 signature over a
 * fixed statement with the configured public key, and compares versions. It then downloads the
 * setup file into a temporary file capped at the signed size, checks its size and SHA-256, fetches
 * and verifies a detached ".sig" signature, and renames the file into the live-update folder. The
 * task reports only through ILiveUpdateSink; the window's Sink posts each report to the GUI thread
 * through a shared link that the window's destructor clears. A single window lives in a
 * function-static pointer, starts the worker on its first show, and can close only after the
 * worker has ended and no box it asked for is open.
 */
#include "manager/live_update.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/app.h"
#include "foundation/clocks.h"
#include "foundation/containers.h"
#include "foundation/dll_http.h"
#include "foundation/files.h"
#include "foundation/locale.h"
#include "foundation/manager_additions.h"
#include "foundation/strings.h"
#include "foundation/xml.h"
#include "manager/qxl_dialogs.h"
#include "platform/forms/forms_display.h"
#include "servicehost/app_utils.h"
#include "servicehost/qorv_service.h"

namespace {

// Progress reaches the window at most this often (and at the end).
constexpr uint64_t kProgressEveryMs = 100;
// The progress figures of the HTTP library are ints: no bound above this.
constexpr uint64_t kLargestFileMegabytes = 2047;

// The task running on this thread, for the library's progress callback.
thread_local CQorvLiveUpdateTask* t_task = nullptr;

std::u16string Trim(const std::u16string& text) {
  return QorvTrimControls(text);
}

std::u16string Tr(const char16_t* key) {
  return QorvTranslate(key);
}

// sodium_init runs once, under the thread-safe initialisation of a function-local static, and its
// result is cached. Every cryptographic helper below returns false when it failed.
bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// A binary value written as hex digits or Base64 (original alphabet,
// padding optional), exactly size bytes long.
bool DecodeBinary(const std::string& text, unsigned char* out, size_t size) {
  // An empty text is refused before any decoding, so no caller gets a result from zero input
  // characters.
  if (!SodiumReady() || text.empty()) {
    return false;
  }
  size_t length = 0;
  const char* end = nullptr;
  // Hex is tried only when the text is exactly twice the wanted size. No characters are ignored,
  // and every digit must be used. For example, a 32-byte key needs 64 digits. Base64 of 32 or 64
  // bytes has 43/44 or 86/88 characters, so no length is valid for both forms.
  if (text.size() == size * 2 &&
      sodium_hex2bin(out, size, text.data(), text.size(), nullptr, &length, &end) == 0 &&
      length == size && end == text.data() + text.size()) {
    return true;
  }
  // Padded Base64 is tried before unpadded. For 32 bytes this means 44 characters ending in "=",
  // or 43 without it.
  for (int variant : {sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_ORIGINAL_NO_PADDING}) {
    // The scratch buffer is as long as the text, which is always enough because Base64 decodes to
    // at most three quarters of its length. Base64 writes to out only after the decoded length
    // matches.
    std::string buffer(text.size(), '\0');
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(buffer.data()), buffer.size(),
                          text.data(), text.size(), nullptr, &length, &end, variant) == 0 &&
        length == size && end == text.data() + text.size()) {
      std::memcpy(out, buffer.data(), size);
      return true;
    }
  }
  return false;
}

// Removes a file, also a read-only one.
void RemoveFile(const std::u16string& path) {
  // The results of chmod and unlink are ignored, so a path that does not exist is no error.
  const std::string bytes = ToNativePathBytes(path);
  chmod(bytes.c_str(), S_IRUSR | S_IWUSR);
  unlink(bytes.c_str());
}

// Whole seconds, truncated from the millisecond clock. It is used only for the elapsed and
// remaining time labels.
int64_t NowSeconds() {
  return static_cast<int64_t>(GetMilliseconds() / 1000);
}

}  // namespace

// ---- The description and the checks ----

LiveUpdateParse ParseLiveUpdateDescription(const char* bytes, size_t length,
                                           const std::u16string& appId, LiveUpdateInfo& info) {
  // The output is reset first, so fields from an earlier parse never survive, even when this call
  // fails.
  info = LiveUpdateInfo();
  // strnlen stops at the first NUL inside the given length, so a body with an embedded NUL is
  // parsed only up to it. A null or empty body, or one longer than INT32_MAX (the parser takes an
  // int32 length), is a format error.
  const size_t text = bytes == nullptr ? 0 : strnlen(bytes, length);
  CQorvTinyXmlDoc document;
  std::u16string error;
  if (text == 0 || text > static_cast<size_t>(INT32_MAX) ||
      !document.ParseUtf8(bytes, static_cast<int32_t>(text), error)) {
    return LiveUpdateParse::kFormatError;
  }
  const tinyxml2::XMLElement* root = document.GetRootElement();
  if (root == nullptr) {
    return LiveUpdateParse::kFormatError;
  }
  // Only direct children of the root are scanned. The first one whose trimmed app_id equals appId
  // exactly wins, and later entries for the same id are never read. appId itself is not trimmed.
  for (const tinyxml2::XMLElement* child = root->FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement()) {
    std::u16string id;
    XmlGetAttr(child, u"app_id", id);
    if (Trim(id) != appId) {
      continue;
    }
    XmlGetAttr(child, u"name", info.name);
    XmlGetAttr(child, u"version", info.version);
    XmlGetAttr(child, u"url", info.url);
    XmlGetAttr(child, u"date", info.date);
    XmlGetAttr(child, u"size", info.size);
    XmlGetAttr(child, u"sha256", info.sha256);
    XmlGetAttr(child, u"signature", info.signature);
    // These trimmed values are the ones later joined into the signed statement, so signer and
    // checker must agree on the trimming.
    for (std::u16string* value : {&info.name, &info.version, &info.url, &info.date, &info.size,
                                  &info.sha256, &info.signature}) {
      *value = Trim(*value);
    }
    // A matching entry without name, version or url ends the search with kNoInfo, even if a later
    // entry is complete. Size, hash and signature are checked only in VerifyLiveUpdateDescription.
    return info.name.empty() || info.version.empty() || info.url.empty()
               ? LiveUpdateParse::kNoInfo
               : LiveUpdateParse::kOk;
  }
  return LiveUpdateParse::kNoInfo;
}

// Compares dotted decimal versions and writes -1, 0 or 1 to order. It returns false, leaving order
// untouched, for an empty part, a leading or trailing dot, any non-digit, or a part of more than
// nine digits. The shorter list is padded with zeros, so "1.2" equals "1.2.0". The comparison is
// number by number, so "1.10" against "1.9" gives [1,10] > [1,9], order 1.
bool CompareLiveUpdateVersions(const std::u16string& a, const std::u16string& b, int& order) {
  auto split = [](const std::u16string& text, std::vector<uint64_t>& parts) {
    parts.clear();
    uint64_t value = 0;
    size_t digits = 0;
    // The loop runs one place past the end so that the last part is closed the same way as one
    // followed by a dot.
    for (size_t i = 0; i <= text.size(); ++i) {
      if (i == text.size() || text[i] == u'.') {
        if (digits == 0) {
          return false;
        }
        parts.push_back(value);
        value = 0;
        digits = 0;
      } else if (text[i] >= u'0' && text[i] <= u'9' && digits < 9) {
        value = value * 10 + (text[i] - u'0');
        ++digits;
      } else {
        return false;
      }
    }
    return true;
  };
  std::vector<uint64_t> left;
  std::vector<uint64_t> right;
  if (!split(a, left) || !split(b, right)) {
    return false;
  }
  const size_t count = std::max(left.size(), right.size());
  left.resize(count, 0);
  right.resize(count, 0);
  order = left < right ? -1 : (left == right ? 0 : 1);
  return true;
}

std::u16string LiveUpdateFileName(const std::u16string& url) {
  const std::u16string path = url.substr(0, url.find_first_of(u"?#"));
  const size_t slash = path.rfind(u'/');
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

// Builds the exact bytes the description's signature covers, in fixed order, with every line
// ending in "\n". It binds app id, version, file name, size and hash. The name, date and the host
// and folders of the url are not in it. Any change to this text invalidates every existing
// signature.
std::string LiveUpdateStatement(const std::u16string& appId, const LiveUpdateInfo& info) {
  return "tamsel-live-update-1\napp_id=" + ToUtf8(appId) + "\nversion=" + ToUtf8(info.version) +
         "\nfile=" + ToUtf8(LiveUpdateFileName(info.url)) + "\nsize=" + ToUtf8(info.size) +
         "\nsha256=" + ToUtf8(info.sha256) + "\n";
}

// A size of at most 19 digits always fits in uint64 (19 nines is below 2^64). The hash must be
// exactly 64 lowercase hex digits, matching the lowercase digest that CheckLiveUpdateFileDigest
// builds. size is written only when everything holds.
bool VerifyLiveUpdateDescription(const std::u16string& appId, const LiveUpdateInfo& info,
                                 const unsigned char key[32], uint64_t& size) {
  if (!SodiumReady() || info.size.empty() || info.size.size() > 19 ||
      info.sha256.size() != crypto_hash_sha256_BYTES * 2) {
    return false;
  }
  uint64_t bytes = 0;
  for (char16_t c : info.size) {
    if (c < u'0' || c > u'9') {
      return false;
    }
    bytes = bytes * 10 + (c - u'0');
  }
  for (char16_t c : info.sha256) {
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) {
      return false;
    }
  }
  // The signature may be hex or Base64 and must decode to exactly crypto_sign_BYTES (64) bytes.
  unsigned char signature[crypto_sign_BYTES];
  if (!DecodeBinary(ToUtf8(info.signature), signature, crypto_sign_BYTES)) {
    return false;
  }
  // The statement is built from the same info the caller uses afterwards, so the checked version,
  // size and hash are the ones acted on.
  const std::string statement = LiveUpdateStatement(appId, info);
  if (crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(statement.data()),
                                  statement.size(), key) != 0) {
    return false;
  }
  size = bytes;
  return true;
}

// Streams the file in 64 KiB pieces into SHA-256. O_NOFOLLOW makes open fail when the last path
// component is a symbolic link.
bool CheckLiveUpdateFileDigest(const std::u16string& path, uint64_t size,
                               const std::u16string& sha256) {
  if (!SodiumReady()) {
    return false;
  }
  const int fd = open(ToNativePathBytes(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return false;
  }
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  uint64_t total = 0;
  std::vector<unsigned char> buffer(65536);
  ssize_t n = 0;
  while ((n = read(fd, buffer.data(), buffer.size())) > 0) {
    crypto_hash_sha256_update(&state, buffer.data(), static_cast<unsigned long long>(n));
    total += static_cast<uint64_t>(n);
  }
  close(fd);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  // n == 0 means the loop ended at end of file rather than on a read error (-1). The byte count
  // must equal the signed size, and sodium_bin2hex writes lowercase digits, so an uppercase
  // expected hash never matches.
  return n == 0 && total == size && FromUtf8(hex) == sha256;
}

// The configured key is trimmed, then decoded from hex or Base64 to exactly 32 bytes.
bool ParseLiveUpdatePublicKey(const std::u16string& text, unsigned char key[32]) {
  return DecodeBinary(ToUtf8(Trim(text)), key, crypto_sign_PUBLICKEYBYTES);
}

bool ParseLiveUpdateSignature(const std::string& bytes, unsigned char signature[64]) {
  // A body of exactly 64 bytes is taken as the raw signature. Hex or Base64 of 64 bytes is 128, 88
  // or 86 characters, so such a body could never have been valid text anyway.
  if (bytes.size() == crypto_sign_BYTES) {
    std::memcpy(signature, bytes.data(), crypto_sign_BYTES);
    return true;
  }
  return DecodeBinary(ToUtf8(Trim(FromUtf8(bytes))), signature, crypto_sign_BYTES);
}

// Verifies a detached signature over the file's entire contents, read through a private read-only
// mapping. Anything other than a regular file, a failed open, stat or mmap, or a bad signature
// gives false.
bool VerifyLiveUpdateFile(const std::u16string& path, const unsigned char signature[64],
                          const unsigned char key[32]) {
  if (!SodiumReady()) {
    return false;
  }
  const int fd = open(ToNativePathBytes(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return false;
  }
  struct stat info {};
  bool valid = false;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    const auto size = static_cast<size_t>(info.st_size);
    // mmap refuses a zero length, so an empty file is verified against a one-byte local passed
    // with length 0.
    if (size == 0) {
      const unsigned char none = 0;
      valid = crypto_sign_verify_detached(signature, &none, 0, key) == 0;
    } else {
      void* content = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (content != MAP_FAILED) {
        valid = crypto_sign_verify_detached(signature, static_cast<const unsigned char*>(content),
                                            size, key) == 0;
        munmap(content, size);
      }
    }
  }
  close(fd);
  return valid;
}

// Negative input is treated as zero. Hours (not reduced modulo 24) and minutes appear only when
// nonzero, while seconds always appear. For example, 3725 gives 1 hour, 2 minutes, 5 seconds, and
// 3600 gives 1 hour and 0 seconds.
std::u16string FormatLiveUpdateDuration(int64_t seconds) {
  if (seconds < 0) {
    seconds = 0;
  }
  const int64_t hours = seconds / 3600;
  const int64_t minutes = seconds / 60 % 60;
  std::u16string text;
  if (hours > 0) {
    text = QorvFormatText(u"LiveUpdateBase->%d Hour(s)", hours) + u" ";
  }
  if (minutes > 0) {
    text += QorvFormatText(u"LiveUpdateBase->%d Minute(s)", minutes) + u" ";
  }
  return text + QorvFormatText(u"LiveUpdateBase->%d Second(s)", seconds % 60);
}

int64_t LiveUpdateRemainingSeconds(double fraction, int64_t elapsedSeconds) {
  // The negated test also rejects NaN. -1 means unknown, which the window shows for fraction 0 (no
  // total yet) and at 1.
  if (!(fraction > 0 && fraction < 1)) {
    return -1;
  }
  // elapsed / fraction estimates the whole time, and multiplying by the part still missing gives
  // the rest. For example, 30 s at 0.25 estimates 120 s in all, so 90 s remain.
  return static_cast<int64_t>(static_cast<double>(elapsedSeconds) / fraction * (1 - fraction));
}

// ---- The worker ----

LiveUpdateSettings LiveUpdateSettings::FromSystemConfig() {
  LiveUpdateSettings settings;
  settings.publicKey = GetSystemConfigText(u"LiveUpdatePublicKey");
  // A negative configured value wraps to a huge unsigned number and is then capped like any other.
  const auto megabytes = static_cast<uint64_t>(GetSystemConfigInt(u"LiveUpdateMaxMegabytes", 1024));
  // The cap of 2047 MB gives 2146435072 bytes, just below INT32_MAX, so every allowed size fits
  // the library's int progress figures.
  settings.maxFileBytes = std::min(megabytes, kLargestFileMegabytes) * 1048576;
  // The trailing slash matters: file names are appended directly to the folder.
  settings.folder = GetExeDir() + u"liveupdate/";
  return settings;
}

CQorvLiveUpdateTask::CQorvLiveUpdateTask(const std::string& url, const std::u16string& appId,
                                         const std::u16string& currentVersion, bool force,
                                         const LiveUpdateSettings& settings, ILiveUpdateSink& sink)
    : m_url(url),
      m_appId(appId),
      m_currentVersion(currentVersion),
      m_force(force),
      m_settings(settings),
      m_sink(sink) {}

bool CQorvLiveUpdateTask::IsCancelled() const {
  // m_cancel is a plain int32 whose address is also handed to the HTTP library, so both threads
  // reach it only through atomic_ref. In this code it is set to 1 and never reset, so a task runs
  // once.
  return std::atomic_ref<const int32_t>(m_cancel).load() != 0;
}

void CQorvLiveUpdateTask::Cancel() {
  std::atomic_ref<int32_t>(m_cancel).store(1);
}

std::u16string CQorvLiveUpdateTask::GetSetupFilePath() const {
  // The application id names the file: it must stay inside the folder.
  std::u16string name = m_appId;
  // For example, an id of "a/b" yields the file "$a_b_setup.exe" in the live-update folder.
  for (char16_t& c : name) {
    if (c == u'/' || c == u'\\') {
      c = u'_';
    }
  }
  return m_settings.folder + u"$" + name + u"_setup.exe";
}

// Runs on the worker thread, from the library's callback. When either figure exceeds m_bound, the
// transfer is marked too large and the shared cancel flag is set. m_bound therefore covers a
// declared total as well as the bytes actually received.
void CQorvLiveUpdateTask::OnProgress(int64_t total, int64_t received) {
  if (static_cast<uint64_t>(std::max(total, received)) > m_bound) {
    m_tooLarge = true;
    Cancel();
    return;
  }
  if (!m_report) {
    return;
  }
  const uint64_t now = GetMilliseconds();
  // Reports are throttled to one per 100 ms, but a report where received reaches total always goes
  // out. When the total is 0, every call passes this test.
  if (received >= total || now - m_lastReport >= kProgressEveryMs) {
    m_lastReport = now;
    m_sink.Progress(total, received);
  }
}

// Matches the library's callback, which carries no context. The task is reached through t_task,
// which Run sets on its own thread. Calls made while no task is set are dropped.
void PostLiveUpdateProgress(int total, int received) {
  if (t_task != nullptr) {
    t_task->OnProgress(total, received);
  }
}

// Shows the message through the sink, always as a topmost box, and returns the outcome so that
// callers can end with return Fail(...).
LiveUpdateOutcome CQorvLiveUpdateTask::Fail(LiveUpdateOutcome outcome, const std::u16string& text,
                                            uint32_t flags) {
  m_sink.Box(text, flags | MB_TOPMOST);
  return outcome;
}

// Fetches a whole body into memory, limited to bound bytes. fetched is false when the client or
// one of its functions is missing, when the transfer fails, or when the body is too large.
// m_tooLarge tells the last case apart from the others.
std::string CQorvLiveUpdateTask::FetchBounded(const std::string& url, uint64_t bound,
                                              bool& fetched, bool report) {
  fetched = false;
  if (g_QorvDllHttpClient == nullptr || g_QorvDllHttpClient->m_FreeBuf == nullptr ||
      g_QorvDllHttpClient->m_Get == nullptr) {
    return std::string();
  }
  // These fields must be set before the call, because OnProgress reads them during it.
  m_bound = bound;
  m_report = report;
  m_tooLarge = false;
  // The page the address names, as it is: a script page jump in it is not
  // followed (the description and the signature come from where they say).
  int length = 0;
  char* body = g_QorvDllHttpClient->m_Get(url.c_str(), nullptr, nullptr, &length, &m_cancel,
                                          PostLiveUpdateProgress);
  std::string bytes;
  if (body != nullptr) {
    // The final length is checked again, so an oversized body is refused even if no progress call
    // caught it. A negative length counts as too large.
    if (!m_tooLarge && length >= 0 && static_cast<uint64_t>(length) <= bound) {
      bytes.assign(body, static_cast<size_t>(length));
      fetched = true;
    } else {
      m_tooLarge = true;
    }
    // The body is always released through the library's own free function, whether it was kept or
    // not.
    g_QorvDllHttpClient->m_FreeBuf(body);
  }
  return bytes;
}

// The configuration is checked in order: an address is present, it is http or https, and the
// public key decodes. Only then does Check run. Whatever happens, t_task is cleared before
// returning.
LiveUpdateOutcome CQorvLiveUpdateTask::Run() {
  t_task = this;
  LiveUpdateOutcome outcome = LiveUpdateOutcome::kCancelled;
  m_sink.Status(Tr(u"LiveUpdateBase->Preparing the live update ..."));
  unsigned char key[crypto_sign_PUBLICKEYBYTES];
  if (m_url.empty()) {
    outcome = Fail(LiveUpdateOutcome::kNotSetUp,
                   Tr(u"LiveUpdateBase->The live update is not set up: SystemConfig.cfg gives no "
                      u"live update address (LiveUpdateUrl)."),
                   MB_ICONINFORMATION);
  } else if (!IsWebAddress(FromUtf8(m_url))) {
    outcome = Fail(LiveUpdateOutcome::kNotSetUp,
                   Tr(u"LiveUpdateBase->The live update address must be an http or https address."),
                   MB_ICONERROR);
  } else if (!ParseLiveUpdatePublicKey(m_settings.publicKey, key)) {
    outcome = Fail(LiveUpdateOutcome::kNoKey,
                   Tr(u"LiveUpdateBase->The live update has no valid public key "
                      u"(LiveUpdatePublicKey in SystemConfig.cfg), so no download can be verified."),
                   MB_ICONERROR);
  } else {
    outcome = Check(key);
  }
  // Leaving the flag set means IsCancelled reads true from now on. DoClose therefore does not ask
  // about cancelling a task that has already ended, even before its Finished report reaches the
  // GUI thread.
  Cancel();
  t_task = nullptr;
  return outcome;
}

LiveUpdateOutcome CQorvLiveUpdateTask::Check(const unsigned char key[32]) {
  m_sink.Status(Tr(u"LiveUpdateBase->Getting the live update config file from server ..."));
  bool fetched = false;
  const std::string description =
      FetchBounded(m_url, kMaxDescriptionBytes, fetched, true);
  if (!fetched) {
    // Too-large must be tested before cancelled, because OnProgress sets the cancel flag when the
    // bound trips, so both would read true.
    if (m_tooLarge) {
      return Fail(LiveUpdateOutcome::kTooLarge,
                  QorvFormatText(u"LiveUpdateBase->The live update config file is larger than %s MB.",
                                 FormatMegabytes(2, kMaxDescriptionBytes)),
                  MB_ICONERROR);
    }
    if (IsCancelled()) {
      return Fail(LiveUpdateOutcome::kCancelled,
                  Tr(u"LiveUpdateBase->Liveupdate is cancelled,upgrade is not finished."),
                  MB_ICONERROR);
    }
    return Fail(LiveUpdateOutcome::kFetchFailed,
                Tr(u"LiveUpdateBase->Get live update config file failed,please check the "
                   u"network,you can try again."),
                MB_ICONERROR);
  }
  m_sink.Status(Tr(u"LiveUpdateBase->Analysing the live update config file ..."));
  LiveUpdateInfo info;
  switch (ParseLiveUpdateDescription(description.data(), description.size(), m_appId, info)) {
    case LiveUpdateParse::kFormatError:
      return Fail(LiveUpdateOutcome::kFormatError,
                  Tr(u"LiveUpdateBase->The live update config file format error,please try again."),
                  MB_ICONERROR);
    case LiveUpdateParse::kNoInfo:
      return Fail(LiveUpdateOutcome::kNoInfo,
                  Tr(u"LiveUpdateBase->No upgrade infomation in live update config file,please "
                     u"contact with developer."),
                  MB_ICONERROR);
    case LiveUpdateParse::kOk:
      break;
  }
  // Nothing the description says is believed, and nothing more is fetched,
  // unless the release key signed it.
  if (info.signature.empty()) {
    return Fail(LiveUpdateOutcome::kUnsignedDescription,
                Tr(u"LiveUpdateBase->The live update config file is not signed, so nothing is "
                   u"downloaded."),
                MB_ICONERROR);
  }
  uint64_t size = 0;
  // This step also checks that the size is all digits and the hash is 64 lowercase hex digits. On
  // success it yields the signed size as a number.
  if (!VerifyLiveUpdateDescription(m_appId, info, key, size)) {
    return Fail(LiveUpdateOutcome::kBadDescription,
                Tr(u"LiveUpdateBase->The signature of the live update config file is not valid, "
                   u"so nothing is downloaded."),
                MB_ICONERROR);
  }
  int order = 0;
  if (!CompareLiveUpdateVersions(info.version, m_currentVersion, order)) {
    return Fail(LiveUpdateOutcome::kBadVersion,
                QorvFormatText(u"LiveUpdateBase->The version \"%s\" of the live update config "
                               u"file can't be compared with the current version %s.",
                               info.version, m_currentVersion),
                MB_ICONERROR);
  }
  // An older version is never installed, even when forced.
  if (order < 0) {
    return Fail(LiveUpdateOutcome::kOlder,
                QorvFormatText(u"LiveUpdateBase->The version %s offered by the live update is "
                               u"older than the current version %s, it is not installed.",
                               info.version, m_currentVersion),
                MB_ICONINFORMATION);
  }
  // An equal version is downloaded again only with m_force set.
  if (order == 0 && !m_force) {
    return Fail(LiveUpdateOutcome::kNotNewer,
                Tr(u"LiveUpdateBase->Your current version is the newly already,needn't upgrade yet."),
                MB_ICONINFORMATION);
  }
  // The url's host is not part of the signed statement. Whatever it serves must still match the
  // signed size and hash and carry a valid file signature.
  if (!IsWebAddress(info.url)) {
    return Fail(LiveUpdateOutcome::kNoInfo,
                Tr(u"LiveUpdateBase->No upgrade infomation in live update config file,please "
                   u"contact with developer."),
                MB_ICONERROR);
  }
  // The check uses the signed size before any download. With the default 1024 MB, that is
  // 1073741824 bytes.
  if (size > m_settings.maxFileBytes) {
    return Fail(LiveUpdateOutcome::kTooLarge,
                QorvFormatText(u"LiveUpdateBase->The upgrade setup file is larger than %s MB, "
                               u"it is not kept.",
                               FormatMegabytes(0, m_settings.maxFileBytes)),
                MB_ICONERROR);
  }
  // The window receives the name, version and date only after the description has been verified.
  m_sink.Found(info);
  return Download(info, size, key);
}

// Downloads to a temporary file, then checks the size and hash, then the detached signature, then
// renames the file into place. The temporary file is removed on every failure.
LiveUpdateOutcome CQorvLiveUpdateTask::Download(const LiveUpdateInfo& info, uint64_t size,
                                                const unsigned char key[32]) {
  m_sink.Status(Tr(u"LiveUpdateBase->Download the upgrade setup file from server ..."));
  const std::u16string target = GetSetupFilePath();
  std::string temp;
  // The folder is made owner-only. Any earlier setup file is removed before the download, so a
  // stale file never remains under the final name.
  if (ForceDirectoryPath(m_settings.folder)) {
    chmod(ToNativePathBytes(m_settings.folder).c_str(), S_IRWXU);
    RemoveFile(target);
    // mkstemp creates a unique file inside the live-update folder, so the final rename stays on
    // one file system. Its descriptor is closed at once because the library writes by path.
    temp = ToNativePathBytes(m_settings.folder) + ".download-XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd >= 0) {
      close(fd);
    } else {
      temp.clear();
    }
  }
  if (temp.empty() || g_QorvDllHttpClient == nullptr ||
      g_QorvDllHttpClient->m_GetFile == nullptr) {
    return Fail(LiveUpdateOutcome::kFileError,
                QorvFormatText(u"LiveUpdateBase->The download folder %s can't be written.",
                               m_settings.folder),
                MB_ICONERROR);
  }
  const std::u16string tempPath = FromUtf8(temp);

  // The window restarts its transfer clock and bar, so the remaining-time estimate counts from
  // this point.
  m_sink.TransferStarted();
  // Never more than the signed size.
  m_bound = size;
  m_report = true;
  m_tooLarge = false;
  std::string address;
  // The same narrow address with ".sig" appended names the signature file fetched later.
  CQorvStrings::StringToAnsi(info.url, address);
  int32_t length = 0;
  const int downloaded = g_QorvDllHttpClient->m_GetFile(address.c_str(), &length, &m_cancel,
                                                        PostLiveUpdateProgress, tempPath.c_str());
  const std::u16string notDescribed =
      Tr(u"LiveUpdateBase->The upgrade setup file is not the one the live update config file "
         u"describes (size or SHA-256), so it is deleted and not installed.");
  // A result of 0 means the transfer failed. Too-large is checked first for the same reason as in
  // Check.
  if (downloaded == 0 || m_tooLarge) {
    RemoveFile(tempPath);
    if (m_tooLarge) {
      // It came with more than the signed size.
      return Fail(LiveUpdateOutcome::kNotTheDescribedFile, notDescribed, MB_ICONERROR);
    }
    if (IsCancelled()) {
      return Fail(LiveUpdateOutcome::kCancelled,
                  Tr(u"LiveUpdateBase->Liveupdate is cancelled,upgrade is not finished."),
                  MB_ICONERROR);
    }
    return Fail(LiveUpdateOutcome::kDownloadFailed,
                Tr(u"LiveUpdateBase->Download the upgrade setup file failed,maybe has network "
                   u"fault or lack of disk space.\r\n\r\nLiveupdate is not finished,please try "
                   u"again."),
                MB_ICONERROR);
  }

  // Size and hash are checked before the signature, so the signature file is only fetched for the
  // exact file described.
  if (!CheckLiveUpdateFileDigest(tempPath, size, info.sha256)) {
    RemoveFile(tempPath);
    return Fail(LiveUpdateOutcome::kNotTheDescribedFile, notDescribed, MB_ICONERROR);
  }
  m_sink.Status(Tr(u"LiveUpdateBase->Checking the signature of the upgrade setup file ..."));
  bool fetched = false;
  const std::string signatureBytes =
      FetchBounded(address + ".sig", kMaxSignatureBytes, fetched, false);
  unsigned char signature[crypto_sign_BYTES];
  // For example, a 200-byte .sig that is not valid hex or Base64 is fetched, then fails to parse,
  // and ends as kBadSignature. Only an unfetched signature can be reported as cancelled or
  // missing.
  if (!fetched || !ParseLiveUpdateSignature(signatureBytes, signature) ||
      !VerifyLiveUpdateFile(tempPath, signature, key)) {
    RemoveFile(tempPath);
    if (!fetched && IsCancelled() && !m_tooLarge) {
      return Fail(LiveUpdateOutcome::kCancelled,
                  Tr(u"LiveUpdateBase->Liveupdate is cancelled,upgrade is not finished."),
                  MB_ICONERROR);
    }
    if (!fetched && !m_tooLarge) {
      return Fail(LiveUpdateOutcome::kNoSignature,
                  Tr(u"LiveUpdateBase->The upgrade setup file has no signature, so it is deleted "
                     u"and not installed."),
                  MB_ICONERROR);
    }
    return Fail(LiveUpdateOutcome::kBadSignature,
                Tr(u"LiveUpdateBase->The signature of the upgrade setup file is not valid, so it "
                   u"is deleted and not installed."),
                MB_ICONERROR);
  }
  // The target was removed earlier. On failure the verified temporary file is deleted too, so
  // nothing verified is left under a temporary name.
  if (std::rename(temp.c_str(), ToNativePathBytes(target).c_str()) != 0) {
    RemoveFile(tempPath);
    return Fail(LiveUpdateOutcome::kFileError,
                QorvFormatText(u"LiveUpdateBase->The download folder %s can't be written.",
                               m_settings.folder),
                MB_ICONERROR);
  }
  m_sink.Status(
      Tr(u"LiveUpdateBase->The upgrade file is verified: install it from the file below. Nothing "
         u"was run."));
  // The verified file is only reported to the window; no code here starts it.
  m_sink.Verified(target);
  return LiveUpdateOutcome::kVerified;
}

// ---- The window ----

namespace {

// The open window; GUI thread only.
TQorvFormPtr<TFormQorvLiveUpdate>& OpenWindow() {
  // Holds the one live-update window. ShowLiveUpdate fills it, and EndLiveUpdate or a closing
  // window resets it.
  static TQorvFormPtr<TFormQorvLiveUpdate> window;
  return window;
}

TQorvLabel* AddRowLabel(TQorvForm* form, const char16_t* name, int32_t left, int32_t top,
                        int32_t width) {
  // Auto-size is off so that the given width holds. Every row has a fixed height of 18.
  TQorvLabel* label = form->Add<TQorvLabel>(name);
  label->SetAutoSize(false);
  label->SetBounds({left, top, width, 18});
  return label;
}

}  // namespace

// The worker's messages as work posted to the GUI thread, each bound to the
// window through the link, which the window clears when it goes.
class TFormQorvLiveUpdate::Sink : public ILiveUpdateSink {
public:
  explicit Sink(std::shared_ptr<TLiveUpdateWindowLink> link) : m_link(std::move(link)) {}

  void Status(const std::u16string& text) override {
    Post([text](TFormQorvLiveUpdate& w) { w.OnStatus(text); });
  }
  void Box(const std::u16string& text, uint32_t flags) override {
    Post([text, flags](TFormQorvLiveUpdate& w) { w.OnBox(text, flags); });
  }
  void Found(const LiveUpdateInfo& info) override {
    Post([info](TFormQorvLiveUpdate& w) { w.OnFound(info); });
  }
  void Progress(int64_t total, int64_t received) override {
    Post([total, received](TFormQorvLiveUpdate& w) { w.OnProgress(total, received); });
  }
  void TransferStarted() override {
    Post([](TFormQorvLiveUpdate& w) { w.OnTransferStarted(); });
  }
  void Verified(const std::u16string& path) override {
    Post([path](TFormQorvLiveUpdate& w) { w.OnVerified(path); });
  }
  // This is not an override. Only LiveUpdateThreadProc calls it, after Run returns.
  void Finished(LiveUpdateOutcome outcome) {
    Post([outcome](TFormQorvLiveUpdate& w) { w.OnFinished(outcome); });
  }

private:
  template <typename Work>
  void Post(Work work) {
    // The closure holds its own copy of the link, which outlives the window. The work runs only
    // while link->window is set, and the destructor clears it first, so work posted later is
    // dropped.
    QorvPostToGuiThread([link = m_link, work]() {
      if (link->window != nullptr) {
        work(*link->window);
      }
    });
  }

  std::shared_ptr<TLiveUpdateWindowLink> m_link;
};

TFormQorvLiveUpdate::TFormQorvLiveUpdate(TQorvComponent* owner)
    : TQorvForm(owner), m_link(std::make_shared<TLiveUpdateWindowLink>()) {
  // The link must point at this window before the sink is made from it.
  m_link->window = this;
  m_sink = std::make_unique<Sink>(m_link);
  SetClientSize(620, 216);
  SetBorderStyle(TQorvBorderStyle::kDialog);
  SetStayOnTop(true);
  SetOwnTaskBarButton(true);
  SetCentered(true);
  SetFont(TQorvFont{u"Tahoma", 13, false});
  SetCaption(u"LiveUpdateBase->Live Update");

  LabelNewVersionTitle = AddRowLabel(this, u"LabelNewVersionTitle", 12, 12, 130);
  LabelNewVersionTitle->SetCaption(u"Upgrading Version: ");
  LabelNewAppName = AddRowLabel(this, u"LabelNewAppName", 142, 12, 236);
  LabelNewVersionDateTitle = AddRowLabel(this, u"LabelNewVersionDateTitle", 12, 34, 130);
  LabelUpdateTime = AddRowLabel(this, u"LabelUpdateTime", 142, 34, 150);
  LabelNewVersionSpentTimeTitle = AddRowLabel(this, u"LabelNewVersionSpentTimeTitle", 12, 56, 130);
  LabelSpentTime = AddRowLabel(this, u"LabelSpentTime", 142, 56, 150);
  LabelNewVersionRemainTimeTitle =
      AddRowLabel(this, u"LabelNewVersionRemainTimeTitle", 12, 78, 130);
  LabelRemaindTime = AddRowLabel(this, u"LabelRemaindTime", 142, 78, 150);
  LabelTotalBytes = AddRowLabel(this, u"LabelTotalBytes", 380, 56, 228);
  LabelReceivedBytes = AddRowLabel(this, u"LabelReceivedBytes", 380, 78, 228);

  ButtonCancel = Add<TQorvButton>(u"ButtonCancel");
  ButtonCancel->SetBounds({504, 10, 104, 26});
  ButtonCancel->SetCaption(u"&Cancel");
  ButtonCancel->SetCancel(true);
  ButtonCancel->onClick = [this] { Close(); };
  ButtonOpenFolder = Add<TQorvButton>(u"ButtonOpenFolder");
  ButtonOpenFolder->SetBounds({384, 10, 114, 26});
  ButtonOpenFolder->SetCaption(u"LiveUpdateBase->&Open folder");
  ButtonOpenFolder->SetVisible(false);
  ButtonOpenFolder->onClick = [this] { ButtonOpenFolderClick(); };

  LabelStatus = AddRowLabel(this, u"LabelStatus", 12, 104, 596);
  EditSetupFile = Add<TQorvEdit>(u"EditSetupFile");
  EditSetupFile->SetBounds({12, 126, 596, 22});
  EditSetupFile->SetReadOnly(true);
  EditSetupFile->SetVisible(false);
  ProgressBar = Add<TQorvProgressBar>(u"ProgressBar");
  ProgressBar->SetBounds({12, 156, 596, 18});
  ProgressBar->SetAnchors(kAnchorLeft | kAnchorTop | kAnchorRight);

  PanelStatus = Add<TQorvPanel>(u"PanelStatus");
  PanelStatus->SetBounds({0, 188, 620, 28});
  PanelStatus->SetAlign(TQorvAlign::kBottom);
  LabelPanelStatus = PanelStatus->Add<TQorvLabel>(u"LabelPanelStatus");
  LabelPanelStatus->SetAutoSize(false);
  LabelPanelStatus->SetBounds({12, 5, 596, 18});

  TimerRefresh = Add<TQorvTimer>(u"TimerRefresh");
  TimerRefresh->SetInterval(1000);
  TimerRefresh->onTimer = [this] { TimerRefreshTimer(); };
  SetActiveControl(ButtonCancel);
  // Settings are read once per window, and the task gets them in FormShow.
  m_settings = LiveUpdateSettings::FromSystemConfig();
}

TFormQorvLiveUpdate::~TFormQorvLiveUpdate() {
  // The link is cleared first, so no queued report touches this object. The task is cancelled,
  // then the worker is joined. The worker still reads m_task and m_sink and writes
  // m_workerRunning, so the join must finish before these members go.
  m_link->window = nullptr;
  if (m_task) {
    m_task->Cancel();
  }
  if (m_worker.joinable()) {
    m_worker.join();
  }
}

// Captions are reset on every show, and the timer is called once to fill the time labels. The
// worker starts only when no task exists yet.
void TFormQorvLiveUpdate::FormShow() {
  ProgressBar->SetPosition(0);
  m_windowStart = NowSeconds();
  m_transferStart = m_windowStart;
  SetCaption(Tr(u"LiveUpdateBase->Live Update") + u" - " + GetApplicationTitle());
  LabelNewVersionTitle->SetCaption(QorvTranslateCaption(u"Upgrading Version: "));
  LabelNewVersionDateTitle->SetCaption(Tr(u"LiveUpdateBase->Upgrade Date:"));
  LabelNewVersionSpentTimeTitle->SetCaption(Tr(u"LiveUpdateBase->Spent Time:"));
  LabelNewVersionRemainTimeTitle->SetCaption(Tr(u"LiveUpdateBase->Remain Time:"));
  LabelPanelStatus->SetCaption(Tr(u"LiveUpdateBase->When upgrading,install it to the previous "
                                  u"folder and no data will lost"));
  ButtonCancel->SetCaption(Tr(u"&Cancel"));
  ButtonOpenFolder->SetCaption(Tr(u"LiveUpdateBase->&Open folder"));
  TimerRefreshTimer();
  for (TQorvLabel* label : {LabelNewAppName, LabelUpdateTime, LabelSpentTime}) {
    label->SetCaption(Tr(u"LiveUpdateBase->Unknown"));
  }
  LabelStatus->SetCaption(Tr(u"LiveUpdateBase->Now upgrading..."));
  LabelTotalBytes->SetCaption(u"");
  LabelReceivedBytes->SetCaption(u"");
  if (m_task) {
    return;  // shown again: the worker ran already
  }

  m_task = std::make_unique<CQorvLiveUpdateTask>(m_url, m_appId, m_currentVersion, m_force,
                                                 m_settings, *m_sink);
  // Running before the thread starts, so that a worker that ends at once
  // is never counted as running afterwards.
  m_workerRunning = true;
  // If the thread cannot start, the task is marked cancelled and finished here. The timer then
  // closes the window, since nothing is verified and no box is open.
  try {
    m_worker = std::thread(LiveUpdateThreadProc, this);
  } catch (const std::system_error&) {
    m_workerRunning = false;
    m_task->Cancel();
    OnFinished(LiveUpdateOutcome::kCancelled);
  }
}

// Run, then posting Finished, then clearing the running flag, in that order. The form stays alive
// throughout because its destructor joins this thread.
uint32_t LiveUpdateThreadProc(void* window) {
  auto* form = static_cast<TFormQorvLiveUpdate*>(window);
  if (form == nullptr) {
    return 0;
  }
  const LiveUpdateOutcome outcome = form->m_task->Run();
  form->m_sink->Finished(outcome);
  form->m_workerRunning = false;
  return 0;
}

void TFormQorvLiveUpdate::TimerRefreshTimer() {
  const int64_t now = NowSeconds();
  LabelSpentTime->SetCaption(FormatLiveUpdateDuration(now - m_windowStart));
  // Before a total is known, the fraction passed is 0, so the remaining time shows as unknown.
  const int64_t remaining =
      LiveUpdateRemainingSeconds(ProgressBar->GetMax() > 0 ? ProgressBar->GetFraction() : 0,
                                 now - m_transferStart);
  LabelRemaindTime->SetCaption(remaining < 0 ? Tr(u"LiveUpdateBase->Unknown")
                                             : FormatLiveUpdateDuration(remaining));
  // A window whose run ended without a verified file closes itself once its boxes are gone. A
  // verified one stays open so the path can be read.
  if (m_finished && m_outcome != LiveUpdateOutcome::kVerified && m_boxesOpen == 0) {
    Close();
  }
}

void TFormQorvLiveUpdate::CancelLiveUpdate() {
  // Runs only once. The button stays disabled until OnVerified enables it again.
  if (m_cancelShown) {
    return;
  }
  m_cancelShown = true;
  ButtonCancel->SetEnabled(false);
  if (m_task) {
    m_task->Cancel();
  }
  LabelStatus->SetCaption(Tr(u"LiveUpdateBase->Cancelling the live update ..."));
}

void TFormQorvLiveUpdate::DoClose(TQorvCloseAction& action) {
  // Refuses a second close request while the question box from a first one is still open.
  if (m_inCloseQuery) {
    action = TQorvCloseAction::kNone;
    return;
  }
  m_inCloseQuery = true;
  // The question is asked only while a task is still running and not yet cancelled.
  if (!m_finished && m_task && !m_task->IsCancelled()) {
    const int32_t answer = ShowApplicationMessageBox(
        Tr(u"LiveUpdateBase->Are you sure cancel the live update?"), MB_ICONQUESTION | MB_OKCANCEL);
    if (answer == IDOK) {
      CancelLiveUpdate();
    }
  }
  m_inCloseQuery = false;
  // Only once the worker has ended (and no box it asked for is open); the
  // timer tries again every second.
  if (IsWorkerRunning() || (m_task && !m_finished) || m_boxesOpen > 0) {
    action = TQorvCloseAction::kNone;
    return;
  }
  // The window frees itself after this event.
  QorvPostToGuiThread([link = m_link] {
    // The pointer is reset only if it still holds this window, so a newer window opened in the
    // meantime is kept.
    if (link->window != nullptr && OpenWindow().get() == link->window) {
      OpenWindow().reset();
    }
  });
}

void TFormQorvLiveUpdate::ButtonOpenFolderClick() {
  // Opens the folder that contains the verified file.
  ShellOpen(u"", GetFileDirectory(m_verifiedPath), u"", u"");
}

void TFormQorvLiveUpdate::OnStatus(const std::u16string& text) {
  LabelStatus->SetCaption(text);
}

void TFormQorvLiveUpdate::OnBox(const std::u16string& text, uint32_t flags) {
  // A local copy keeps the link alive while the box is open. If the window is destroyed meanwhile,
  // link->window is null, and the count is no longer touched.
  std::shared_ptr<TLiveUpdateWindowLink> link = m_link;
  ++m_boxesOpen;
  ShowApplicationMessageBox(text, flags);
  if (link->window != nullptr) {
    --m_boxesOpen;
  }
}

void TFormQorvLiveUpdate::OnFound(const LiveUpdateInfo& info) {
  LabelNewAppName->SetCaption(info.name + u" " + info.version);
  LabelUpdateTime->SetCaption(info.date);
}

void TFormQorvLiveUpdate::OnProgress(int64_t total, int64_t received) {
  // Both figures are clamped to the bar's int range. The total label shows the clamped value.
  const auto max = static_cast<int32_t>(std::clamp<int64_t>(total, 0, INT32_MAX));
  if (ProgressBar->GetMax() != max) {
    ProgressBar->SetMax(max);
  }
  ProgressBar->SetPosition(static_cast<int32_t>(std::clamp<int64_t>(received, 0, INT32_MAX)));
  LabelTotalBytes->SetCaption(QorvFormatText(u"LiveUpdateBase->Total %s MB",
                                             FormatMegabytes(2, static_cast<uint64_t>(max))));
  LabelReceivedBytes->SetCaption(QorvFormatText(
      u"LiveUpdateBase->Already download %s MB",
      FormatMegabytes(2, static_cast<uint64_t>(std::max<int64_t>(received, 0)))));
}

void TFormQorvLiveUpdate::OnTransferStarted() {
  m_transferStart = NowSeconds();
  ProgressBar->SetPosition(0);
}

void TFormQorvLiveUpdate::OnVerified(const std::u16string& path) {
  m_verifiedPath = path;
  EditSetupFile->SetText(path);
  EditSetupFile->SetVisible(true);
  ButtonOpenFolder->SetVisible(true);
  // Enables the button again, since a cancel request may have disabled it, and makes it a plain
  // Close.
  ButtonCancel->SetEnabled(true);
  ButtonCancel->SetCaption(Tr(u"LiveUpdateBase->&Close"));
}

void TFormQorvLiveUpdate::OnFinished(LiveUpdateOutcome outcome) {
  m_finished = true;
  m_outcome = outcome;
}

// When a window is already open, it is only brought to the front, and the new arguments are
// ignored. Otherwise the members are set before Show, because FormShow builds the task from them.
// A failed Show drops the window and returns false.
bool ShowLiveUpdate(TQorvLiveUpdateCloseCallback closeCallback, const std::string& url,
                    const std::string& appId, bool force, const std::u16string& installFolder,
                    const std::string& currentVersion) {
  TQorvFormPtr<TFormQorvLiveUpdate>& open = OpenWindow();
  if (open) {
    QorvFormsBringToFront(*open);
    return true;
  }
  open = TQorvForm::MakeForm<TFormQorvLiveUpdate>(QorvApplication());
  if (!open) {
    return false;
  }
  open->m_url = url;
  open->m_appId = FromUtf8(appId);
  open->m_currentVersion = FromUtf8(currentVersion);
  open->m_force = force;
  open->m_installFolder = installFolder;
  open->m_closeCallback = closeCallback;
  if (!open->Show()) {
    open.reset();
    return false;
  }
  return true;
}

TFormQorvLiveUpdate* GetLiveUpdateWindow() {
  return OpenWindow().get();
}

void EndLiveUpdate() {
  TQorvFormPtr<TFormQorvLiveUpdate>& open = OpenWindow();
  if (!open) {
    return;
  }
  // The window cancels the transfer and waits for its worker as it goes.
  open.reset();
}

// Reads LiveUpdateUrl from the system configuration and returns it as UTF-8.
std::string GetLiveUpdateUrl() {
  return ToUtf8(GetSystemConfigText(u"LiveUpdateUrl"));
}
