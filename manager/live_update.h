// The manager's live update: looks up the newest release of the manager's
// application in a small XML description on a web server, downloads its
// setup file and keeps it only when its signature is valid.
//
// The description: a root element of any name whose child elements each
// describe one application by the attributes "app_id", "name", "version",
// "url" and "date" (blanks around each value trimmed). The first child
// whose "app_id" equals the application id (exactly, letter case counts)
// is used; its "name", "version" and "url" must not be empty. Three more
// attributes make the release's signed statement: "size" (the setup file's
// bytes, decimal), "sha256" (its SHA-256, 64 hex digits) and "signature",
// the Ed25519 signature (hex or Base64) under the release key of the
// statement's text (LiveUpdateStatement):
//   tamsel-live-update-1 LF app_id=<id> LF version=<version> LF
//   file=<name> LF size=<bytes> LF sha256=<hex> LF
// (LF a line break; nothing else between the lines),
// where the file name is the last segment of the url's path.
//
// What is accepted, and what is never done:
// - The description is fetched without following script page jumps, and
//   believed only when its statement carries a valid signature: an
//   unsigned or altered description (an older signed build offered as a
//   newer version, another application's statement, another size or hash)
//   is refused before anything else is fetched.
// - Only a version newer than the running one is offered (dotted numbers,
//   compared number by number: 1.10 is newer than 1.9, 1.0 equals 1.0.0);
//   the force flag allows the running version again, never an older one.
// - The setup file is downloaded (never more than the signed size) into a
//   private temporary file of the download folder (program folder +
//   "liveupdate/"); its size and SHA-256 must be the signed ones, and its
//   own detached Ed25519 signature, fetched from the file's address +
//   ".sig" (64 bytes, raw or written as hex or Base64), must verify against
//   the public key of the setting "LiveUpdatePublicKey". Only then is the
//   file kept, renamed to "$" + application id + "_setup.exe" (mode 0600);
//   otherwise the file is deleted and the window says why.
// - Nothing downloaded is ever run: the window shows where the verified
//   file lies and can open its folder; installing it is the operator's act.
// - Sizes are bounded: the description 1 MiB, the signature 4 KiB, the
//   setup file "LiveUpdateMaxMegabytes" (default 1024, at most 2047).
// - Only http and https addresses are fetched.
//
// Settings (SystemConfig.cfg): "LiveUpdateUrl" (the description's address;
// empty: the window says the live update is not set up),
// "LiveUpdatePublicKey" (the 32-byte Ed25519 public key as 64 hex digits or
// Base64), "LiveUpdateMaxMegabytes", and "LiveUpdateAppId" (the manager's
// application id, GetLiveUpdateAppId).
//
// Threads: the window and its controls belong to the GUI thread; one
// worker thread does the network, XML and file work and reaches the window
// only through work posted to the GUI thread, bound to that window (never
// through shared message numbers), and through the cancel flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/forms/forms.h"
#include "platform/forms/forms_controls.h"

// ---- The description and the checks ----

struct LiveUpdateInfo {
  std::u16string name;
  std::u16string version;
  std::u16string url;
  std::u16string date;
  // The signed statement's further values, as written (checked by
  // VerifyLiveUpdateDescription).
  std::u16string size;
  std::u16string sha256;
  std::u16string signature;
};

enum class LiveUpdateParse { kOk, kFormatError, kNoInfo };
// Reads the description (UTF-8 bytes; the text ends at the first NUL).
// kFormatError: not XML or no root element; kNoInfo: no child for the
// application id, or its name, version or url is empty.
LiveUpdateParse ParseLiveUpdateDescription(const char* bytes, size_t length,
                                           const std::u16string& appId, LiveUpdateInfo& info);

// Compares two versions made of dotted numbers ("1", "1.0", "2.10.3"):
// order < 0 when a is older than b, 0 when equal, > 0 when newer. False
// (order untouched) when either is not such a version.
bool CompareLiveUpdateVersions(const std::u16string& a, const std::u16string& b, int& order);

// The file name of the statement: the last segment of the address's path
// (without query or fragment).
std::u16string LiveUpdateFileName(const std::u16string& url);
// The text the release key signs for the application's element.
std::string LiveUpdateStatement(const std::u16string& appId, const LiveUpdateInfo& info);
// Whether the element's statement carries a valid signature under the key,
// with a size (decimal, at most 20 digits) and a SHA-256 (64 hex digits);
// the size is handed back.
bool VerifyLiveUpdateDescription(const std::u16string& appId, const LiveUpdateInfo& info,
                                 const unsigned char key[32], uint64_t& size);
// Whether the file holds exactly size bytes whose SHA-256 is the hex text.
bool CheckLiveUpdateFileDigest(const std::u16string& path, uint64_t size,
                               const std::u16string& sha256);

// The 32-byte public key from its text (64 hex digits or Base64); false
// for anything else.
bool ParseLiveUpdatePublicKey(const std::u16string& text, unsigned char key[32]);
// The 64-byte signature from the signature file's bytes: 64 raw bytes, or
// (blanks trimmed) 128 hex digits or Base64; false for anything else.
bool ParseLiveUpdateSignature(const std::string& bytes, unsigned char signature[64]);
// Whether the file's whole content carries the signature under the key.
bool VerifyLiveUpdateFile(const std::u16string& path, const unsigned char signature[64],
                          const unsigned char key[32]);

// "LiveUpdateBase->%d Hour(s)" (only when there are hours), "... Minute(s)"
// (only when there are minutes) and "... Second(s)" (always), joined by a
// blank.
std::u16string FormatLiveUpdateDuration(int64_t seconds);
// The remaining time of a transfer done to the fraction after elapsed
// seconds: elapsed / fraction * (1 - fraction), truncated; -1 (unknown)
// unless 0 < fraction < 1.
int64_t LiveUpdateRemainingSeconds(double fraction, int64_t elapsedSeconds);

// ---- The worker ----

// What the worker tells the window (on the worker thread; the window posts
// each to the GUI thread).
class ILiveUpdateSink {
public:
  virtual ~ILiveUpdateSink() = default;
  virtual void Status(const std::u16string& text) = 0;
  virtual void Box(const std::u16string& text, uint32_t flags) = 0;
  virtual void Found(const LiveUpdateInfo& info) = 0;
  // Bytes of the current transfer: the announced total (the bytes so far
  // when none was announced) and the bytes so far.
  virtual void Progress(int64_t total, int64_t received) = 0;
  // The transfer of the setup file starts.
  virtual void TransferStarted() = 0;
  // The verified setup file lies at path.
  virtual void Verified(const std::u16string& path) = 0;
};

enum class LiveUpdateOutcome {
  kVerified,
  kNotSetUp,        // no (or no web) address
  kNoKey,           // no valid public key
  kFetchFailed,     // the description could not be fetched
  kTooLarge,        // the description or the file passed its bound
  kFormatError,
  kNoInfo,
  kBadVersion,      // the offered or the running version is no version
  kNotNewer,        // the running version again, without force
  kOlder,
  kDownloadFailed,
  kCancelled,
  kNoSignature,
  kBadSignature,
  kUnsignedDescription,     // the element carries no signed statement
  kBadDescription,          // its statement's signature is not valid
  kNotTheDescribedFile,     // the file's size or SHA-256 differs

  kFileError,       // the download folder or file could not be made
};

struct LiveUpdateSettings {
  std::u16string publicKey;  // "LiveUpdatePublicKey"
  uint64_t maxFileBytes = 1024ull * 1048576;
  // The download folder, ending with '/'.
  std::u16string folder;
  // The settings of SystemConfig.cfg and the program folder's "liveupdate/".
  static LiveUpdateSettings FromSystemConfig();
};

class CQorvLiveUpdateTask {
public:
  static constexpr uint64_t kMaxDescriptionBytes = 1048576;
  static constexpr uint64_t kMaxSignatureBytes = 4096;

  CQorvLiveUpdateTask(const std::string& url, const std::u16string& appId,
                      const std::u16string& currentVersion, bool force,
                      const LiveUpdateSettings& settings, ILiveUpdateSink& sink);
  CQorvLiveUpdateTask(const CQorvLiveUpdateTask&) = delete;
  CQorvLiveUpdateTask& operator=(const CQorvLiveUpdateTask&) = delete;

  // The whole run on the calling (worker) thread: every outcome but
  // kVerified ends with one box saying why. The cancel flag is set at the
  // end in every case.
  LiveUpdateOutcome Run();

  // The flag the HTTP library polls (non-zero: stop).
  int32_t* CancelFlag() { return &m_cancel; }
  bool IsCancelled() const;
  void Cancel();
  // Where the verified file is kept.
  std::u16string GetSetupFilePath() const;

  // ---- For the progress callback ----
  void OnProgress(int64_t total, int64_t received);

private:
  LiveUpdateOutcome Fail(LiveUpdateOutcome outcome, const std::u16string& text, uint32_t flags);
  // The description fetched and read, the version compared, then Download.
  LiveUpdateOutcome Check(const unsigned char key[32]);
  LiveUpdateOutcome Download(const LiveUpdateInfo& info, uint64_t size,
                             const unsigned char key[32]);
  // Fetches into memory with the bound, following no script page jump;
  // fetched is false on failure (m_tooLarge tells when the bound was
  // passed).
  std::string FetchBounded(const std::string& url, uint64_t bound, bool& fetched, bool report);

  std::string m_url;
  std::u16string m_appId;
  std::u16string m_currentVersion;
  bool m_force;
  LiveUpdateSettings m_settings;
  ILiveUpdateSink& m_sink;
  // Polled by the HTTP library on this thread, written by the GUI thread
  // (cancel) and by the progress callback (bound passed).
  alignas(4) int32_t m_cancel = 0;
  uint64_t m_bound = 0;
  bool m_report = false;
  bool m_tooLarge = false;
  uint64_t m_lastReport = 0;
};

// The progress callback handed to the HTTP library: hands the figures to
// the task running on the calling thread, if any.
void PostLiveUpdateProgress(int total, int received);

// ---- The window ----

class TFormQorvLiveUpdate;
using TQorvLiveUpdateCloseCallback = bool (*)();

// The window's side of the worker's messages: work posted to the GUI
// thread that reaches this window only, and nothing once it is gone.
struct TLiveUpdateWindowLink {
  TFormQorvLiveUpdate* window = nullptr;
};

class TFormQorvLiveUpdate : public TQorvForm {
public:
  explicit TFormQorvLiveUpdate(TQorvComponent* owner);
  ~TFormQorvLiveUpdate() override;

  void DoShow() override { FormShow(); }
  void DoClose(TQorvCloseAction& action) override;

  // Captions, the first tick and the worker's start.
  void FormShow();
  // Spent and remaining time; closes the window once the worker ended
  // without a verified file.
  void TimerRefreshTimer();
  // First call only: the button disabled, the cancel flag set, the status.
  void CancelLiveUpdate();
  void ButtonOpenFolderClick();

  // The worker's messages, on the GUI thread.
  void OnStatus(const std::u16string& text);
  void OnBox(const std::u16string& text, uint32_t flags);
  void OnFound(const LiveUpdateInfo& info);
  void OnProgress(int64_t total, int64_t received);
  void OnTransferStarted();
  void OnVerified(const std::u16string& path);
  void OnFinished(LiveUpdateOutcome outcome);

  // Whether the worker runs; the window closes only when it does not.
  bool IsWorkerRunning() const { return m_workerRunning.load(); }
  bool IsFinished() const { return m_finished; }
  LiveUpdateOutcome GetOutcome() const { return m_outcome; }
  CQorvLiveUpdateTask* GetTask() const { return m_task.get(); }

  TQorvLabel* LabelNewVersionTitle;
  TQorvLabel* LabelNewAppName;
  TQorvLabel* LabelNewVersionDateTitle;
  TQorvLabel* LabelUpdateTime;
  TQorvLabel* LabelNewVersionSpentTimeTitle;
  TQorvLabel* LabelSpentTime;
  TQorvLabel* LabelNewVersionRemainTimeTitle;
  TQorvLabel* LabelRemaindTime;
  TQorvLabel* LabelTotalBytes;
  TQorvLabel* LabelReceivedBytes;
  TQorvLabel* LabelStatus;
  // The verified file's path (shown once there is one).
  TQorvEdit* EditSetupFile;
  TQorvProgressBar* ProgressBar;
  TQorvButton* ButtonCancel;
  TQorvButton* ButtonOpenFolder;
  TQorvPanel* PanelStatus;
  TQorvLabel* LabelPanelStatus;
  TQorvTimer* TimerRefresh;

  // Fields the opener fills before showing.
  std::string m_url;
  std::u16string m_appId;
  std::u16string m_currentVersion;
  std::u16string m_installFolder;
  bool m_force = false;
  TQorvLiveUpdateCloseCallback m_closeCallback = nullptr;
  // The settings the worker uses (FromSystemConfig unless a test sets them).
  LiveUpdateSettings m_settings;

private:
  friend uint32_t LiveUpdateThreadProc(void* window);
  class Sink;

  std::shared_ptr<TLiveUpdateWindowLink> m_link;
  std::unique_ptr<Sink> m_sink;
  std::unique_ptr<CQorvLiveUpdateTask> m_task;
  std::thread m_worker;
  std::atomic<bool> m_workerRunning{false};
  bool m_finished = false;
  LiveUpdateOutcome m_outcome = LiveUpdateOutcome::kCancelled;
  bool m_inCloseQuery = false;
  bool m_cancelShown = false;
  int32_t m_boxesOpen = 0;
  std::u16string m_verifiedPath;
  int64_t m_windowStart = 0;
  int64_t m_transferStart = 0;
};

// The worker thread's body: runs the window's task; marks the worker ended.
uint32_t LiveUpdateThreadProc(void* window);

// The manager's "Upgrade to the latest version": opens the live-update
// window (non-modal, on top, with its own task-bar button) or brings the
// open one to the front. The close callback is kept but not called: no
// setup program is run, so the manager need not end for it. False when the
// window cannot be made or shown.
bool ShowLiveUpdate(TQorvLiveUpdateCloseCallback closeCallback, const std::string& url,
                    const std::string& appId, bool force, const std::u16string& installFolder,
                    const std::string& currentVersion);
// The open live-update window, or null.
TFormQorvLiveUpdate* GetLiveUpdateWindow();
// Cancels a running live update, waits for its worker and destroys the
// window: the manager calls it before it ends.
void EndLiveUpdate();
// The live-update address setting ("LiveUpdateUrl" of SystemConfig.cfg).
std::string GetLiveUpdateUrl();
