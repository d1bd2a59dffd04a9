// The file that keeps the places where accounts logged in
// (login_throttle.h) across restarts of the database server: beside the
// knowledge base, named after it with ".places" added.
//
// Text, owner-only (0600), replaced as a whole through a temporary file and
// a rename, so a crash leaves the old or the new content. The first line
// is "qorv-login-places 1"; then one place a line: the wall-clock second of
// its last success, a tab, and the place's key with its line breaks written
// as tabs. A mark's key holds only the mark's hash, never the mark. The
// file is bounded as the table is (historyAccounts times placesPerAccount
// places; a file larger than kMaxBytes is not read).
//
// Read once at start (Load): a file that cannot be read as a whole of that
// form is ignored, with the reason, and the server starts without its
// places. Written by a thread of its own: within a second after a place is
// added, otherwise at most every kQuietWriteSeconds while successes move
// the places' times, and once more at Stop.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "dbserver/commands/login_throttle.h"

class CQorvLoginPlacesFile {
public:
  static constexpr size_t kMaxBytes = 64u << 20;
  static constexpr int kQuietWriteSeconds = 10;

  CQorvLoginPlacesFile(CQorvLoginThrottle& throttle, const std::u16string& path)
      : m_throttle(throttle), m_path(path) {}
  ~CQorvLoginPlacesFile() { Stop(); }
  CQorvLoginPlacesFile(const CQorvLoginPlacesFile&) = delete;
  CQorvLoginPlacesFile& operator=(const CQorvLoginPlacesFile&) = delete;

  // The places of the file into the throttle. True when there was none or
  // it was read; false, with the reason and nothing taken, when it is
  // damaged or cannot be read.
  bool Load(std::u16string& reason);
  // Writes the throttle's places now; false when the file cannot be
  // written (the old one stays).
  bool Save();
  // Starts the writing thread; Stop ends it and writes once more when
  // anything changed since the last write.
  void Start();
  void Stop();

  const std::u16string& Path() const { return m_path; }
  // The file's text for the places (for tests).
  static std::string Format(const std::vector<CQorvLoginThrottle::Place>& places);
  // The places of a file's text; false when it is not of the form.
  static bool Parse(const std::string& text, std::vector<CQorvLoginThrottle::Place>& places);

private:
  void Run();

  CQorvLoginThrottle& m_throttle;
  const std::u16string m_path;
  std::mutex m_lock;
  std::condition_variable m_wake;
  bool m_stopping = false;
  bool m_addedSignal = false;
  std::thread m_thread;
  uint64_t m_savedChanges = 0;  // the throttle's PlacesChanged at the last write
};
