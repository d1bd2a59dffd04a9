// The live update without a display: the description, the version order,
// the signature check, the worker against a loopback web server playing the
// update site, and the window's logic (messages, close query, cancel).
#include "manager/live_update.h"

#include <sodium.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/dll_http.h"
#include "foundation/locale.h"
#include "foundation/strings.h"
#include "foundation/test_temp_folder.h"
#include "manager/manager_test_support.h"
#include "platform/forms/forms_display.h"
#include "support/http/loopback_http_server.h"

namespace {

using qorv_http_test::After;
using qorv_http_test::LoopbackHttpServer;
using qorv_http_test::ReceivedRequest;
using qorv_manager_test::Boxes;

// The folder the HTTP library is loaded from in SetUp; a failed load stops the fixture with the
// library's error text.
const std::u16string kStageDlls = FromUtf8(QORV_STAGE_DLLS_DIR);

// sodium_bin2hex writes lowercase hex plus a terminating NUL, so the buffer holds size * 2 + 1 and
// the NUL is dropped. Example: a 32-byte key gives 64 hex digits.
std::string Hex(const unsigned char* bytes, size_t size) {
  std::string out(size * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes, size);
  out.pop_back();
  return out;
}

// The SHA-256 of the content as 64 lowercase hex digits, the form the description's "sha256"
// attribute carries.
std::string Sha256(const std::string& content) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(content.data()), content.size());
  return Hex(digest, sizeof digest);
}

// sodium_base64_ENCODED_LEN counts the terminating NUL, which is dropped after encoding; the
// original padded variant gives 88 characters for a 64-byte signature.
std::string Base64(const unsigned char* bytes, size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

// A signing key pair of the test's own.
struct KeyPair {
  // Raw libsodium Ed25519 keys: a 32-byte public key and the secret key that signs with it.
  unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
  unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
  KeyPair() {
    // sodium_init returns 0 on the first call and 1 once already done, hence at least 0; each pair
    // is freshly random, so a key of another KeyPair never verifies this one's signatures.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(publicKey, secretKey);
  }
  // The raw 64-byte detached signature as a byte string, which may hold NULs; served as is, it is
  // the raw form of a ".sig" file.
  std::string Sign(const std::string& content) const {
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(content.data()),
                         content.size(), secretKey);
    return std::string(reinterpret_cast<const char*>(signature), sizeof signature);
  }
  // The key as the "LiveUpdatePublicKey" setting writes it: 64 hex digits.
  std::u16string PublicHex() const { return FromUtf8(Hex(publicKey, sizeof publicKey)); }
};

// The update site: files by path; a path missing answers 404. A "slow"
// path sends its announced body a kilobyte at a time until the client
// goes. An "overlong" path sends its file with more bytes after it.
class UpdateSite {
public:
  // The path's file is followed by `extra` bytes; the length of the whole
  // is announced, or not (the body then ends where the connection does).
  void SetOverlong(const std::string& path, size_t extra, bool announced) {
    // The ended flag is cleared so that OverlongSentWhole waits for this answer, not one of an
    // earlier run.
    std::lock_guard<std::mutex> hold(m_lock);
    m_overlong = path;
    m_overlongExtra = extra;
    m_overlongAnnounced = announced;
    m_overlongEnded = false;
  }
  // Waits until the overlong answer has ended; true when the client took
  // every byte of it.
  bool OverlongSentWhole() {
    // Blocks until Handle has finished the overlong answer; the predicate guards against spurious
    // wake-ups.
    std::unique_lock<std::mutex> hold(m_lock);
    m_overlongDone.wait(hold, [&] { return m_overlongEnded; });
    return m_overlongSentWhole;
  }
  // Replaces any body already at the path, which is how cases swap in another description or
  // signature.
  void Put(const std::string& path, const std::string& body) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_files[path] = body;
  }
  void Remove(const std::string& path) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_files.erase(path);
  }
  void SetSlow(const std::string& path) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_slow = path;
  }
  std::string Url(const std::string& path) const { return m_server.Url(path); }
  // Counts requests by exact target over the server's whole log, which is never cleared; callers
  // compare counts taken before and after a run.
  int Count(const std::string& path) {
    int count = 0;
    for (const ReceivedRequest& request : m_server.Requests()) {
      count += request.target == path ? 1 : 0;
    }
    return count;
  }

private:
  // Runs on the server's connection thread; the state is copied under the lock and the sending
  // done without it, so a slow answer never blocks Put, Remove or Count.
  After Handle(int fd, const ReceivedRequest& request) {
    std::string body;
    bool found = false;
    bool slow = false;
    bool overlong = false;
    bool announced = false;
    size_t extra = 0;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      auto it = m_files.find(request.target);
      found = it != m_files.end();
      if (found) {
        body = it->second;
      }
      slow = request.target == m_slow;
      overlong = request.target == m_overlong;
      if (overlong) {
        extra = m_overlongExtra;
        announced = m_overlongAnnounced;
      }
    }
    // The overlong answer: head and file at once, then the extra bytes; without an announced
    // length the body ends only when the connection closes.
    if (overlong) {
      // The head and the file at once, then the extra bytes a piece at a
      // time for as long as the client takes them.
      bool whole = qorv_test::SendText(
          fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n" +
                  (announced ? "Content-Length: " + std::to_string(body.size() + extra) + "\r\n"
                             : std::string()) +
                  "\r\n" + body);
      // SendText is false once the client has gone; the final piece is trimmed by min, so exactly
      // extra bytes follow when all goes out.
      const std::string piece(65536, 'z');
      for (size_t sent = 0; whole && sent < extra; sent += piece.size()) {
        whole = qorv_test::SendText(fd, piece.substr(0, std::min(piece.size(), extra - sent)));
      }
      // The result is published under the lock and waiters woken, ending OverlongSentWhole's wait.
      std::lock_guard<std::mutex> hold(m_lock);
      m_overlongSentWhole = whole;
      m_overlongEnded = true;
      m_overlongDone.notify_all();
      return After::Close;
    }
    // Announces 10,000,000 bytes but sends at most 5000 pieces of 1 KiB (5,120,000 bytes), one
    // each 20 ms, so the body never completes and the client's cancel is what ends it.
    if (slow) {
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n";
      if (!qorv_test::SendText(fd, head)) {
        return After::Close;
      }
      const std::string piece(1024, 'x');
      for (int i = 0; i < 5000 && qorv_test::SendText(fd, piece); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return After::Close;
    }
    // A plain answer: the stored body, or 404 with a short text for an unknown path.
    qorv_test::SendText(fd, found ? qorv_http_test::Response("200 OK", body)
                                  : qorv_http_test::Response("404 Not Found", "missing"));
    return After::Close;
  }

  // Guards the file map and the slow and overlong settings, which the test thread writes while
  // connection threads read them.
  std::mutex m_lock;
  std::map<std::string, std::string> m_files;
  std::string m_slow;
  std::string m_overlong;
  size_t m_overlongExtra = 0;
  bool m_overlongAnnounced = false;
  bool m_overlongEnded = false;
  bool m_overlongSentWhole = false;
  std::condition_variable m_overlongDone;
  // Declared last, so it is built after the state Handle uses and destroyed first, before that
  // state goes.
  LoopbackHttpServer m_server{
      [this](int fd, const ReceivedRequest& request) { return Handle(fd, request); }};
};

// What the worker said, in order.
class RecordingSink : public ILiveUpdateSink {
public:
  // Called on the thread running the task; in the direct runs that is the test thread, so no lock
  // is needed.
  void Status(const std::u16string& text) override { statuses.push_back(text); }
  void Box(const std::u16string& text, uint32_t flags) override {
    boxes.push_back(text);
    boxFlags.push_back(flags);
  }
  void Found(const LiveUpdateInfo& info) override { found.push_back(info); }
  // Keeps only a call count and the latest figures; the last received count shows how far a
  // transfer got.
  void Progress(int64_t total, int64_t received) override {
    ++progress;
    lastTotal = total;
    lastReceived = received;
  }
  void TransferStarted() override { ++transfers; }
  void Verified(const std::u16string& path) override { verified = path; }

  std::vector<std::u16string> statuses;
  std::vector<std::u16string> boxes;
  std::vector<uint32_t> boxFlags;
  std::vector<LiveUpdateInfo> found;
  int progress = 0;
  int64_t lastTotal = 0;
  int64_t lastReceived = 0;
  int transfers = 0;
  std::u16string verified;
};

// File names in the folder, empty when it does not exist; used to prove no temporary or kept file
// remains.
std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  if (std::filesystem::exists(folder)) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
  }
  return names;
}

class LiveUpdateTest : public ::testing::Test {
protected:
  // Each test starts the HTTP client and loads its library from the stage folder before the good
  // site is set up.
  void SetUp() override {
    ASSERT_TRUE(m_folder.IsValid());
    QorvDllHttpClientStart();
    std::u16string error;
    ASSERT_TRUE(g_QorvDllHttpClient->LoadByName(kQorvHttpFileName, error, kStageDlls))
        << ToUtf8(error);
    Reset();
  }
  // The good site and settings: version 1.1 offered, file and signature.
  void Reset() {
    // Restores the default settings (1024 MiB bound), the test's key and the download folder, and
    // puts back the good file, signature and description; the refusal loop calls it to undo each
    // case.
    m_settings = LiveUpdateSettings();
    m_settings.publicKey = m_keys.PublicHex();
    m_settings.folder = m_folder.Text("liveupdate/");
    m_site.Put("/setup.bin", m_file);
    m_site.Put("/setup.bin.sig", m_keys.Sign(m_file));
    Describe("1.1");
  }
  // Clears any modal driver left by the test before the HTTP client is ended.
  void TearDown() override {
    QorvFormsSetModalDriver(nullptr);
    QorvDllHttpClientEnd();
  }

  // What the description offers the manager, and what of it is signed: the
  // test's file at its path, signed by the test's key, unless a field says
  // otherwise.
  struct Offer {
    // Only the version shown in the element; signedVersion, when given, replaces it in the signed
    // statement.
    std::string version;
    std::string path = "/setup.bin";
    std::string url;              // in place of the site's address of the path
    std::string size;             // the file's size unless given
    std::string sha256;           // the file's SHA-256 unless given
    std::string signedVersion;    // the version in the signed statement
    // The id put in the signed statement; the element itself always carries the fixture's id.
    std::string signedAppId = "TamselManager";
    const KeyPair* keys = nullptr;  // the test's key unless given
    bool sign = true;
  };

  // The description offering the version, with another application first
  // and a second element of the same id after it.
  void Describe(const std::string& version, const std::string& path = "/setup.bin") {
    Offer offer;
    offer.version = version;
    offer.path = path;
    Describe(offer);
  }
  // A newer version (2.0) offered, with one change to what is offered or
  // signed.
  void DescribeNewer(const std::function<void(Offer&)>& change) {
    // Starts from 2.0, newer than the running 1.0, so the version check passes and any refusal
    // comes from the one changed field.
    Offer offer;
    offer.version = "2.0";
    change(offer);
    Describe(offer);
  }
  // Builds the values as the parser will read them, signs their statement, then writes the element
  // with blanks around its values to exercise trimming.
  void Describe(const Offer& offer) {
    LiveUpdateInfo info;
    // The file name in the statement is the url's last path segment, "setup.bin" by default.
    info.url = FromUtf8(offer.url.empty() ? m_site.Url(offer.path) : offer.url);
    info.version = FromUtf8(offer.signedVersion.empty() ? offer.version : offer.signedVersion);
    // By default 300021, the length of m_file.
    info.size = FromUtf8(offer.size.empty() ? std::to_string(m_file.size()) : offer.size);
    info.sha256 = FromUtf8(offer.sha256.empty() ? Sha256(m_file) : offer.sha256);
    // Signs with the offer's key pair when given, else the fixture's; an unsigned offer still
    // computes a signature but leaves the attribute out.
    const std::string signature =
        (offer.keys != nullptr ? *offer.keys : m_keys)
            .Sign(LiveUpdateStatement(FromUtf8(offer.signedAppId), info));
    const auto* signatureBytes = reinterpret_cast<const unsigned char*>(signature.data());
    // The first element belongs to another id and the third repeats the id after the real one;
    // only the middle one may be used, which the good-path test checks by counting requests for
    // "/second.bin".
    m_site.Put("/update.xml",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<updates>\n"
               "  <app app_id=\"OtherApp\" name=\"Other\" version=\"9.9\" url=\"" +
                   m_site.Url("/other.bin") + "\" date=\"2026-01-01\"/>\n"
                   "  <app app_id=\" TamselManager \" name=\" Tamsel \" version=\" " +
                   offer.version + " \" url=\" " + ToUtf8(info.url) + " \" date=\"2026-12-01\" size=\"" +
                   ToUtf8(info.size) + "\" sha256=\"" + ToUtf8(info.sha256) + "\"" +
                   (offer.sign ? " signature=\"" + Hex(signatureBytes, signature.size()) + "\""
                               : std::string()) +
                   "/>\n"
                   "  <app app_id=\"TamselManager\" name=\"Second\" version=\"7.0\" url=\"" +
                   m_site.Url("/second.bin") + "\" date=\"\"/>\n</updates>\n");
  }

  // An empty path gives an empty address, the not-set-up case; the running version is always 1.0.
  LiveUpdateOutcome Run(RecordingSink& sink, bool force = false,
                        const std::string& path = "/update.xml") {
    CQorvLiveUpdateTask task(path.empty() ? std::string() : m_site.Url(path), u"TamselManager",
                             u"1.0", force, m_settings, sink);
    return task.Run();
  }
  // The live-update window on the site, shown without a display: its
  // worker runs; the test pumps the work it posts.
  TQorvFormPtr<TFormQorvLiveUpdate> OpenWindow() {
    // FormShow is called directly, with no display, to start the worker; posted work runs only
    // when a test pumps it.
    auto window = TQorvForm::MakeForm<TFormQorvLiveUpdate>(QorvApplication());
    window->m_url = m_site.Url("/update.xml");
    window->m_appId = u"TamselManager";
    window->m_currentVersion = u"1.0";
    window->m_settings = m_settings;
    window->FormShow();
    return window;
  }
  // The kept name: "$" + application id + "_setup.exe" in the download folder.
  std::string Target() const { return m_folder.Bytes("liveupdate/$TamselManager_setup.exe"); }

  TestTempFolder m_folder;
  KeyPair m_keys;
  LiveUpdateSettings m_settings;
  // The two-argument string constructor keeps the embedded NUL, so the file is 21 + 300000 =
  // 300021 bytes, about 0.29 MB, and larger than the 100000-byte bound one case sets.
  const std::string m_file = std::string("setup program \0 bytes", 21) + std::string(300000, 'z');
  UpdateSite m_site;
  // Kept for the fixture's life; the window tests read the recorded boxes through Boxes().
  qorv_manager_test::RecordedMessageBoxes m_boxes;
};

// ---- the description and the checks ----

TEST(LiveUpdateDescription, FirstMatchingElementWithItsValuesTrimmed) {
  // Each case: the description, the expected result and, for kOk only, the name and version read.
  const struct {
    const char* xml;
    LiveUpdateParse result;
    const char16_t* name;
    const char16_t* version;
  } cases[] = {
      {"<r><a app_id=\" App \" name=\" N \" version=\" 2.0 \" url=\" http://h/s \" date=\" d \"/>"
       "<a app_id=\"App\" name=\"Second\" version=\"3\" url=\"http://h/t\"/></r>",
       LiveUpdateParse::kOk, u"N", u"2.0"},
      // Element names are not looked at; letter case of the id counts.
      {"<x><y app_id=\"app\" name=\"L\" version=\"1\" url=\"u\"/><z app_id=\"App\" name=\"U\" "
       "version=\"5\" url=\"u\"/></x>",
       LiveUpdateParse::kOk, u"U", u"5"},
      {"<r><a app_id=\"App\" name=\"\" version=\"2\" url=\"u\"/></r>", LiveUpdateParse::kNoInfo,
       u"", u""},
      {"<r><a app_id=\"App\" name=\"N\" version=\"  \" url=\"u\"/></r>", LiveUpdateParse::kNoInfo,
       u"", u""},
      {"<r><a app_id=\"App\" name=\"N\" version=\"2\"/></r>", LiveUpdateParse::kNoInfo, u"", u""},
      {"<r/>", LiveUpdateParse::kNoInfo, u"", u""},
      {"<r><a app_id=\"Other\" name=\"N\" version=\"2\" url=\"u\"/></r>", LiveUpdateParse::kNoInfo,
       u"", u""},
      {"this is not XML", LiveUpdateParse::kFormatError, u"", u""},
      {"<r><a app_id=\"App\"", LiveUpdateParse::kFormatError, u"", u""},
      {"", LiveUpdateParse::kFormatError, u"", u""},
  };
  // Name and version are compared only where parsing succeeds; other results leave them unchecked.
  for (const auto& c : cases) {
    LiveUpdateInfo info;
    EXPECT_EQ(ParseLiveUpdateDescription(c.xml, strlen(c.xml), u"App", info), c.result) << c.xml;
    if (c.result == LiveUpdateParse::kOk) {
      EXPECT_EQ(info.name, c.name) << c.xml;
      EXPECT_EQ(info.version, c.version) << c.xml;
    }
  }
  // The text ends at the first NUL byte.
  const std::string withNul = std::string("<r><a app_id=\"App\" name=\"N\" version=\"2\" url=\"u\" "
                                          "date=\"d\"/></r>") + std::string(1, '\0') + "junk<";
  LiveUpdateInfo info;
  EXPECT_EQ(ParseLiveUpdateDescription(withNul.data(), withNul.size(), u"App", info),
            LiveUpdateParse::kOk);
  EXPECT_EQ(info.url, u"u");
  EXPECT_EQ(info.date, u"d");
}

// The text the release key signs is pinned: release tools make it too.
TEST(LiveUpdateDescription, TheSignedStatementAndItsChecks) {
  // The url carries a query, which LiveUpdateFileName drops: the name is "TamselSetup-2.0.run".
  LiveUpdateInfo info;
  info.version = u"2.0";
  info.url = u"https://updates.example/tamsel/TamselSetup-2.0.run?mirror=3";
  info.size = u"12";
  info.sha256 = u"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  EXPECT_EQ(LiveUpdateFileName(info.url), u"TamselSetup-2.0.run");
  // Each line ends with LF, the last one included; the file line comes from the url, not from any
  // attribute.
  EXPECT_EQ(LiveUpdateStatement(u"TamselManager", info),
            "tamsel-live-update-1\napp_id=TamselManager\nversion=2.0\nfile=TamselSetup-2.0.run\n"
            "size=12\nsha256=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n");

  // A fresh key pair signs the statement; both its hex and Base64 forms must verify.
  KeyPair keys;
  const std::string signature = keys.Sign(LiveUpdateStatement(u"TamselManager", info));
  info.signature = FromUtf8(Hex(reinterpret_cast<const unsigned char*>(signature.data()),
                                signature.size()));
  uint64_t size = 0;
  ASSERT_TRUE(VerifyLiveUpdateDescription(u"TamselManager", info, keys.publicKey, size));
  // The signed size is handed back as a number: "12" gives 12.
  EXPECT_EQ(size, 12u);
  info.signature = FromUtf8(Base64(reinterpret_cast<const unsigned char*>(signature.data()),
                                   signature.size()));
  EXPECT_TRUE(VerifyLiveUpdateDescription(u"TamselManager", info, keys.publicKey, size));
  // Each signed value counts; malformed values are refused before the key.
  const std::function<void(LiveUpdateInfo&)> changes[] = {
      [](LiveUpdateInfo& i) { i.version = u"2.1"; },
      [](LiveUpdateInfo& i) { i.url = u"https://updates.example/other.run"; },
      [](LiveUpdateInfo& i) { i.size = u"13"; },
      [](LiveUpdateInfo& i) { i.sha256[0] = u'1'; },
      [](LiveUpdateInfo& i) { i.sha256 = u"0123"; },
      [](LiveUpdateInfo& i) { i.size = u"-12"; },
      [](LiveUpdateInfo& i) { i.signature = u"abcd"; },
  };
  // Each change (version, url and so its file name, size, one hash digit, a short hash, a negative
  // size, a short signature) must fail against the unchanged signature.
  for (size_t i = 0; i < std::size(changes); ++i) {
    LiveUpdateInfo changed = info;
    changes[i](changed);
    EXPECT_FALSE(VerifyLiveUpdateDescription(u"TamselManager", changed, keys.publicKey, size)) << i;
  }
  // The same signed values under another application id fail too, since the id is part of the
  // statement.
  EXPECT_FALSE(VerifyLiveUpdateDescription(u"OtherApp", info, keys.publicKey, size));
}

// Every refusal of the description and the file reads in Chinese too.
TEST(LiveUpdateDescription, TheChineseTableHasTheRefusals) {
  // Loads the "chs" language file from the stage folder and checks that each refusal text is a key
  // of its table.
  QorvLocaleStart();
  ASSERT_TRUE(g_QorvLocale->LoadLanguageFile(u"chs", false,
                                             FromUtf8(QORV_STAGE_DIR "lang/tamsel_lang.chs")));
  CQorvLocaleItem* table = g_QorvLocale->m_tables.Find(u"chs");
  ASSERT_NE(table, nullptr);
  for (const char16_t* key :
       {u"LiveUpdateBase->The live update config file is not signed, so nothing is downloaded.",
        u"LiveUpdateBase->The signature of the live update config file is not valid, so nothing is "
        u"downloaded.",
        u"LiveUpdateBase->The upgrade setup file is not the one the live update config file "
        u"describes (size or SHA-256), so it is deleted and not installed.",
        u"LiveUpdateBase->The signature of the upgrade setup file is not valid, so it is deleted "
        u"and not installed.",
        u"LiveUpdateBase->The upgrade setup file has no signature, so it is deleted and not "
        u"installed."}) {
    CQorvVariant value;
    EXPECT_TRUE(table->GetValue(key, value)) << ToUtf8(key);
  }
  QorvLocaleEnd();
}

// The value 2 marks a pair that is not comparable at all.
TEST(LiveUpdateVersion, DottedNumbersComparedNumberByNumber) {
  const struct {
    const char16_t* a;
    const char16_t* b;
    int order;  // 2: not comparable
  } cases[] = {
      {u"1.1", u"1.0", 1},     {u"1.0", u"1.1", -1},   {u"1.0", u"1.0", 0},
      {u"1.0.0", u"1.0", 0},   {u"1", u"1.0", 0},      {u"1.10", u"1.9", 1},
      {u"2", u"1.99.99", 1},   {u"0.9", u"1.0", -1},   {u"1.0.1", u"1.0", 1},
      {u"01.2", u"1.2", 0},    {u"1.0a", u"1.0", 2},   {u"", u"1.0", 2},
      {u"1..0", u"1.0", 2},    {u"1.0.", u"1.0", 2},   {u"-1", u"1.0", 2},
      {u" 1.0", u"1.0", 2},    {u"1.0", u"beta", 2},   {u"1234567890", u"1", 2},
  };
  for (const auto& c : cases) {
    // Preset to 7 so a refused pair can be seen to leave the order untouched.
    int order = 7;
    const bool comparable = CompareLiveUpdateVersions(c.a, c.b, order);
    EXPECT_EQ(comparable, c.order != 2) << ToUtf8(c.a) << " vs " << ToUtf8(c.b);
    if (comparable) {
      EXPECT_EQ(order, c.order) << ToUtf8(c.a) << " vs " << ToUtf8(c.b);
    } else {
      EXPECT_EQ(order, 7);
    }
  }
}

// 3725 seconds is 1 × 3600 + 2 × 60 + 5; zero hours and zero minutes are left out, seconds never.
TEST(LiveUpdateTimes, DurationAndRemainingTime) {
  EXPECT_EQ(FormatLiveUpdateDuration(0), u"0 Second(s)");
  EXPECT_EQ(FormatLiveUpdateDuration(59), u"59 Second(s)");
  EXPECT_EQ(FormatLiveUpdateDuration(3600), u"1 Hour(s) 0 Second(s)");
  EXPECT_EQ(FormatLiveUpdateDuration(3725), u"1 Hour(s) 2 Minute(s) 5 Second(s)");
  // 10 / 0.5 × (1 − 0.5) = 10, and 10 / 0.25 × 0.75 = 30.
  EXPECT_EQ(LiveUpdateRemainingSeconds(0.5, 10), 10);
  EXPECT_EQ(LiveUpdateRemainingSeconds(0.25, 10), 30);
  // Nothing yet, or everything (a size that was not announced): unknown.
  EXPECT_EQ(LiveUpdateRemainingSeconds(0, 10), -1);
  EXPECT_EQ(LiveUpdateRemainingSeconds(1, 10), -1);
}

// Key texts: hex, Base64 with blanks around it, and refusals of empty, short, non-hex and
// over-long texts (66 digits).
TEST(LiveUpdateKeys, KeyAndSignatureTexts) {
  KeyPair keys;
  unsigned char key[crypto_sign_PUBLICKEYBYTES];
  EXPECT_TRUE(ParseLiveUpdatePublicKey(keys.PublicHex(), key));
  EXPECT_EQ(memcmp(key, keys.publicKey, sizeof key), 0);
  EXPECT_TRUE(ParseLiveUpdatePublicKey(
      u" " + FromUtf8(Base64(keys.publicKey, sizeof keys.publicKey)) + u"\n", key));
  EXPECT_EQ(memcmp(key, keys.publicKey, sizeof key), 0);
  for (const char16_t* bad : {u"", u"00", u"zz", u"not a key at all"}) {
    EXPECT_FALSE(ParseLiveUpdatePublicKey(bad, key)) << ToUtf8(bad);
  }
  EXPECT_FALSE(ParseLiveUpdatePublicKey(keys.PublicHex() + u"00", key));

  // The same signature in three written forms: 64 raw bytes, hex with CRLF after it, and Base64.
  const std::string raw = keys.Sign("content");
  const auto* rawBytes = reinterpret_cast<const unsigned char*>(raw.data());
  unsigned char signature[crypto_sign_BYTES];
  for (const std::string& text : {raw, Hex(rawBytes, raw.size()) + "\r\n",
                                  Base64(rawBytes, raw.size())}) {
    memset(signature, 0, sizeof signature);
    ASSERT_TRUE(ParseLiveUpdateSignature(text, signature));
    EXPECT_EQ(memcmp(signature, raw.data(), sizeof signature), 0);
  }
  // 63 raw bytes, nothing, and 200 letters are none of the accepted forms.
  EXPECT_FALSE(ParseLiveUpdateSignature(raw.substr(1), signature));
  EXPECT_FALSE(ParseLiveUpdateSignature("", signature));
  EXPECT_FALSE(ParseLiveUpdateSignature(std::string(200, 'a'), signature));
}

// ---- the worker against the update site ----

TEST_F(LiveUpdateTest, GoodSignatureKeepsTheFileAndRunsNothing) {
  // The good path: version 1.1 signed by the fixture's key, with a valid file signature.
  RecordingSink sink;
  ASSERT_EQ(Run(sink), LiveUpdateOutcome::kVerified);
  EXPECT_TRUE(sink.boxes.empty());
  ASSERT_EQ(sink.found.size(), 1u);
  EXPECT_EQ(sink.found[0].name, u"Tamsel");
  EXPECT_EQ(sink.found[0].version, u"1.1");
  EXPECT_EQ(sink.found[0].date, u"2026-12-01");
  EXPECT_EQ(sink.verified, FromUtf8(Target()));
  EXPECT_EQ(ReadFileBytes(Target()), m_file);
  // Kept private and not executable; the temporary name is gone.
  struct stat info {};
  ASSERT_EQ(stat(Target().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Only the kept name is left in the folder, so the temporary download file was renamed or
  // removed.
  EXPECT_EQ(FolderNames(m_folder.Bytes("liveupdate")),
            std::vector<std::string>{"$TamselManager_setup.exe"});
  // The later element of the same id is never fetched, and the signature file exactly once.
  EXPECT_EQ(m_site.Count("/second.bin"), 0);
  EXPECT_EQ(m_site.Count("/setup.bin.sig"), 1);
  // The last status says where the file is; progress reached the end.
  EXPECT_NE(ToUtf8(sink.statuses.back()).find("Nothing was run"), std::string::npos);
  EXPECT_GE(sink.progress, 1);
  EXPECT_EQ(sink.lastReceived, static_cast<int64_t>(m_file.size()));
  EXPECT_EQ(sink.transfers, 1);
}

TEST_F(LiveUpdateTest, EveryRefusalSaysWhyAndKeepsNoFile) {
  // A throwaway key pair signs the true file; its signature must not verify under the fixture's
  // key.
  const std::string otherKeySignature = KeyPair().Sign(m_file);
  const struct {
    const char* what;
    std::function<void()> arrange;
    LiveUpdateOutcome outcome;
    const char* box;
    bool downloaded;
  } cases[] = {
      {"bad signature", [&] { m_site.Put("/setup.bin.sig", m_keys.Sign(m_file + "x")); },
       LiveUpdateOutcome::kBadSignature, "The signature of the upgrade setup file is not valid",
       true},
      {"signature by another key", [&] { m_site.Put("/setup.bin.sig", otherKeySignature); },
       LiveUpdateOutcome::kBadSignature, "is not valid", true},
      {"signature that is no signature", [&] { m_site.Put("/setup.bin.sig", "hello"); },
       LiveUpdateOutcome::kBadSignature, "is not valid", true},
      {"missing signature", [&] { m_site.Remove("/setup.bin.sig"); },
       LiveUpdateOutcome::kNoSignature, "has no signature", true},
      {"older version", [&] { Describe("0.9"); }, LiveUpdateOutcome::kOlder,
       "The version 0.9 offered by the live update is older than the current version 1.0", false},
      {"same version", [&] { Describe("1.0.0"); }, LiveUpdateOutcome::kNotNewer,
       "Your current version is the newly already,needn't upgrade yet.", false},
      {"no version number", [&] { Describe("1.1-beta"); }, LiveUpdateOutcome::kBadVersion,
       "can't be compared", false},
      {"oversized description", [&] { m_site.Put("/update.xml", std::string(1100000, ' ')); },
       LiveUpdateOutcome::kTooLarge, "The live update config file is larger than 1.00 MB.", false},
      {"description not XML", [&] { m_site.Put("/update.xml", "<html>oops"); },
       LiveUpdateOutcome::kFormatError, "The live update config file format error", false},
      {"description missing", [&] { m_site.Remove("/update.xml"); },
       LiveUpdateOutcome::kFetchFailed, "Get live update config file failed", false},
      {"no key", [&] { m_settings.publicKey = u""; }, LiveUpdateOutcome::kNoKey,
       "no valid public key", false},
      {"file missing", [&] { m_site.Remove("/setup.bin"); }, LiveUpdateOutcome::kDownloadFailed,
       "Download the upgrade setup file failed", true},
      {"file beyond the bound", [&] { m_settings.maxFileBytes = 100000; },
       LiveUpdateOutcome::kTooLarge, "The upgrade setup file is larger than", false},
      {"file address not http",
       [&] { DescribeNewer([](Offer& o) { o.version = "2"; o.url = "file:///etc/passwd"; }); },
       LiveUpdateOutcome::kNoInfo, "No upgrade infomation", false},
      // The description is believed only as the release key signed it.
      {"description not signed",
       [&] { DescribeNewer([](Offer& o) { o.sign = false; }); },
       LiveUpdateOutcome::kUnsignedDescription, "The live update config file is not signed", false},
      {"an older signed build offered as a newer version",
       [&] { DescribeNewer([](Offer& o) { o.signedVersion = "0.9"; }); },
       LiveUpdateOutcome::kBadDescription,
       "The signature of the live update config file is not valid", false},
      {"another application's signed statement",
       [&] { DescribeNewer([](Offer& o) { o.signedAppId = "OtherApp"; }); },
       LiveUpdateOutcome::kBadDescription, "config file is not valid", false},
      {"description signed by another key",
       [&] {
         // Made once; only its address is handed to the offer.
         static const KeyPair other;
         DescribeNewer([&](Offer& o) { o.keys = &other; });
       },
       LiveUpdateOutcome::kBadDescription, "config file is not valid", false},
      {"signed size is not the file's",
       [&] { DescribeNewer([&](Offer& o) { o.size = std::to_string(m_file.size() + 1); }); },
       LiveUpdateOutcome::kNotTheDescribedFile, "is not the one the live update config file", true},
      {"file larger than its signed size",
       [&] { DescribeNewer([](Offer& o) { o.size = "1000"; }); },
       LiveUpdateOutcome::kNotTheDescribedFile, "is not the one the live update config file", true},
      {"signed hash is not the file's",
       [&] { DescribeNewer([&](Offer& o) { o.sha256 = Sha256(m_file + "x"); }); },
       LiveUpdateOutcome::kNotTheDescribedFile, "is not the one the live update config file", true},
      {"description behind a script page jump",
       [&] {
         // Well-formed XML whose children carry no app_id, so the result is kNoInfo; the page it
         // points to must never be requested.
         m_site.Put("/update.xml", "<html><script>window.location=\"/signed.xml\"</script></html>");
       },
       LiveUpdateOutcome::kNoInfo, "No upgrade infomation", false},
  };
  // Each case arranges one fault on the good site, runs, and expects its outcome, exactly one box
  // containing the given text and no verified path.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A verified file of an earlier run (read-only) is gone before a run.
    std::filesystem::create_directories(m_folder.Bytes("liveupdate"));
    WriteFileBytes(Target(), "earlier");
    chmod(Target().c_str(), 0400);
    // The request log is never cleared, so the difference of counts tells whether this case
    // fetched the setup file.
    const int before = m_site.Count("/setup.bin");
    c.arrange();
    RecordingSink sink;
    EXPECT_EQ(Run(sink), c.outcome);
    ASSERT_EQ(sink.boxes.size(), 1u);
    EXPECT_NE(ToUtf8(sink.boxes[0]).find(c.box), std::string::npos) << ToUtf8(sink.boxes[0]);
    EXPECT_TRUE(sink.verified.empty());
    EXPECT_EQ(m_site.Count("/setup.bin") - before, c.downloaded ? 1 : 0);
    EXPECT_EQ(m_site.Count("/signed.xml"), 0) << "no script page jump is followed";
    if (c.downloaded) {
      // Nothing downloaded is kept: no file, no temporary name.
      EXPECT_TRUE(FolderNames(m_folder.Bytes("liveupdate")).empty());
    }
    // Undo the case's arrangement before the next one.
    Reset();
  }
}

// A site that sends more than the signed size: the reading stops there (the
// connection is dropped long before the site could send the rest, which is
// far more than the sockets hold), whether the site announced the length
// or lets the body run to the connection's end; nothing is kept.
TEST_F(LiveUpdateTest, ReadingStopsAtTheSignedSize) {
  // 64 MiB is far more than socket buffers hold, so a sender that has not sent everything shows
  // that the reader stopped early.
  const size_t extra = 64 * 1048576;
  for (bool announced : {false, true}) {
    SCOPED_TRACE(announced ? "length announced" : "length not announced");
    m_site.SetOverlong("/setup.bin", extra, announced);
    RecordingSink sink;
    EXPECT_EQ(Run(sink), LiveUpdateOutcome::kNotTheDescribedFile);
    // The overlong answer must end without every byte having been taken, and no more than the
    // signed 300021 bytes may be counted.
    EXPECT_FALSE(m_site.OverlongSentWhole()) << "the whole answer was read";
    EXPECT_LE(sink.lastReceived, static_cast<int64_t>(m_file.size()));
    ASSERT_EQ(sink.boxes.size(), 1u);
    EXPECT_NE(ToUtf8(sink.boxes[0]).find("is not the one the live update config file"),
              std::string::npos);
    EXPECT_TRUE(FolderNames(m_folder.Bytes("liveupdate")).empty());
  }
}

TEST_F(LiveUpdateTest, ForceAllowsTheSameVersionButNeverAnOlderOne) {
  // With force, the running version 1.0 is offered again and verified; 0.9 is still refused as
  // older.
  Describe("1.0");
  RecordingSink same;
  EXPECT_EQ(Run(same, true), LiveUpdateOutcome::kVerified);
  Describe("0.9");
  RecordingSink older;
  EXPECT_EQ(Run(older, true), LiveUpdateOutcome::kOlder);
}

// No address and a non-web address both end as kNotSetUp, and the ftp address is never fetched.
TEST_F(LiveUpdateTest, NotSetUpWithoutAnAddress) {
  RecordingSink sink;
  EXPECT_EQ(Run(sink, false, ""), LiveUpdateOutcome::kNotSetUp);
  ASSERT_EQ(sink.boxes.size(), 1u);
  EXPECT_NE(ToUtf8(sink.boxes[0]).find("not set up"), std::string::npos);
  CQorvLiveUpdateTask task("ftp://127.0.0.1/update.xml", u"TamselManager", u"1.0", false,
                           m_settings, sink);
  EXPECT_EQ(task.Run(), LiveUpdateOutcome::kNotSetUp);
  EXPECT_EQ(m_site.Count("/update.xml"), 0);
}

// ---- the window's logic ----

// Runs posted work until the condition holds (bounded; never a timing
// check).
bool PumpUntil(const std::function<bool()>& condition) {
  // Bounded at 30 seconds so a stuck worker fails the test instead of hanging; a final run handles
  // work posted just as the condition became true.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    QorvRunPostedWork();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  QorvRunPostedWork();
  return true;
}

TEST_F(LiveUpdateTest, WindowShowsTheVerifiedFileAndClosesWithoutAsking) {
  auto window = OpenWindow();
  // Before the worker reports, the name label reads "Unknown".
  EXPECT_EQ(window->LabelNewAppName->GetCaption(), u"Unknown");
  EXPECT_EQ(window->LabelNewVersionDateTitle->GetCaption(), u"Upgrade Date:");
  ASSERT_TRUE(PumpUntil([&] { return window->IsFinished(); }));
  EXPECT_FALSE(window->IsWorkerRunning());
  EXPECT_EQ(window->GetOutcome(), LiveUpdateOutcome::kVerified);
  EXPECT_EQ(window->LabelNewAppName->GetCaption(), u"Tamsel 1.1");
  EXPECT_EQ(window->LabelUpdateTime->GetCaption(), u"2026-12-01");
  EXPECT_NE(ToUtf8(window->LabelStatus->GetCaption()).find("Nothing was run"), std::string::npos);
  EXPECT_EQ(window->EditSetupFile->GetText(), FromUtf8(Target()));
  EXPECT_TRUE(window->EditSetupFile->IsVisible());
  EXPECT_TRUE(window->ButtonOpenFolder->IsVisible());
  EXPECT_EQ(window->ButtonCancel->GetCaption(), u"&Close");
  // 300021 bytes shows as 0.29 MB in both byte labels, and the bar sits at its maximum.
  EXPECT_EQ(window->ProgressBar->GetPosition(), window->ProgressBar->GetMax());
  EXPECT_EQ(window->LabelTotalBytes->GetCaption(), u"Total 0.29 MB");
  EXPECT_EQ(window->LabelReceivedBytes->GetCaption(), u"Already download 0.29 MB");
  // A tick keeps the window of a verified file open; closing asks nothing.
  window->TimerRefresh->Tick();
  // The action is preset to kHide; a close that is allowed leaves it as it is, and no question box
  // is shown.
  TQorvCloseAction action = TQorvCloseAction::kHide;
  window->DoClose(action);
  EXPECT_EQ(action, TQorvCloseAction::kHide);
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(LiveUpdateTest, WindowCancelAsksAndClosesOnlyAfterTheWorkerEnded) {
  // A large file that comes slowly.
  m_site.SetSlow("/setup.bin");
  // The signed size matches the slow path's announced 10,000,000 bytes, so the bar's maximum
  // becomes that total once the setup file's transfer starts.
  Offer large;
  large.version = "1.1";
  large.size = "10000000";
  Describe(large);
  auto window = OpenWindow();
  // Wait until the setup file's transfer runs (after the description's).
  ASSERT_TRUE(PumpUntil([&] {
    return window->ProgressBar->GetMax() == 10000000 && window->ProgressBar->GetPosition() > 0;
  }));
  // With a fraction strictly between 0 and 1, the tick can work out a remaining time.
  window->TimerRefresh->Tick();
  EXPECT_NE(window->LabelRemaindTime->GetCaption(), u"Unknown");

  // Answering Cancel to the question keeps the download running.
  qorv_manager_test::BoxAnswer() = IDCANCEL;
  // A Cancel answer sets the action to kNone and leaves the worker and the button as they were.
  TQorvCloseAction action = TQorvCloseAction::kHide;
  window->DoClose(action);
  EXPECT_EQ(action, TQorvCloseAction::kNone);
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_EQ(Boxes()[0].text, u"Are you sure cancel the live update?");
  EXPECT_FALSE(window->GetTask()->IsCancelled());
  EXPECT_TRUE(window->ButtonCancel->IsEnabled());

  // OK cancels; the window still stays until the worker has ended.
  qorv_manager_test::BoxAnswer() = IDOK;
  // An OK answer sets the cancel flag and disables the button, but the window still refuses to
  // close while the worker runs.
  action = TQorvCloseAction::kHide;
  window->DoClose(action);
  EXPECT_EQ(action, TQorvCloseAction::kNone);
  EXPECT_TRUE(window->GetTask()->IsCancelled());
  EXPECT_FALSE(window->ButtonCancel->IsEnabled());
  EXPECT_EQ(window->LabelStatus->GetCaption(), u"Cancelling the live update ...");
  ASSERT_TRUE(PumpUntil([&] { return window->IsFinished(); }));
  EXPECT_EQ(window->GetOutcome(), LiveUpdateOutcome::kCancelled);
  // Two questions, then the worker's box saying the update was cancelled.
  ASSERT_EQ(Boxes().size(), 3u);
  EXPECT_EQ(Boxes()[2].text, u"Liveupdate is cancelled,upgrade is not finished.");
  action = TQorvCloseAction::kHide;
  window->DoClose(action);
  EXPECT_EQ(action, TQorvCloseAction::kHide);
  // Once the worker has ended, closing is allowed and the partial download is gone.
  EXPECT_TRUE(FolderNames(m_folder.Bytes("liveupdate")).empty());
}

TEST_F(LiveUpdateTest, MessagesOfAGoneWindowReachNothing) {
  // A worker that fails at once, and a window destroyed before its
  // messages are handled: they run against nothing.
  auto window = TQorvForm::MakeForm<TFormQorvLiveUpdate>(QorvApplication());
  // An empty address makes the worker fail at once and post its messages to the GUI thread.
  window->m_url = "";
  window->m_settings = m_settings;
  window->FormShow();
  // The window is destroyed before that work runs, so the work finds no window: no box appears and
  // no live-update window remains.
  window.reset();
  EXPECT_GT(QorvPostedWorkCount(), 0u);
  QorvRunPostedWork();
  EXPECT_TRUE(Boxes().empty());
  EXPECT_EQ(GetLiveUpdateWindow(), nullptr);
}

}  // namespace
