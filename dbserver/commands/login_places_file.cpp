/*
 * Turns the throttle's places into one-line-per-place text and back, loads them once into the
 * throttle, and saves them with an atomic owner-only write. Start hooks the throttle so that an
 * added place sets m_addedSignal and wakes the writing thread. Run writes a new place no sooner
 * than a second after the last write, and other changes every kQuietWriteSeconds when the
 * throttle's change counter has moved. m_savedChanges, guarded by m_lock, is the counter at the
 * last write. Stop compares it with the counter to decide on one final save.
 */
#include "dbserver/commands/login_places_file.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "foundation/files.h"
#include "foundation/strings.h"

namespace {

constexpr char kHeader[] = "qorv-login-places 1";

}  // namespace

// Seconds are truncated, so a lastSuccess 1.7 s after the epoch is written as "1", a tab and the
// key.
std::string CQorvLoginPlacesFile::Format(const std::vector<CQorvLoginThrottle::Place>& places) {
  std::string text = std::string(kHeader) + "\n";
  for (const CQorvLoginThrottle::Place& place : places) {
    std::string key = ToUtf8(place.key);
    for (char& c : key) {
      if (c == '\n') {
        c = '\t';
      }
    }
    const int64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(place.lastSuccess.time_since_epoch())
            .count();
    text += std::to_string(seconds) + "\t" + key + "\n";
  }
  return text;
}

// Any bad line fails the whole text; Load then drops whatever was gathered.
bool CQorvLoginPlacesFile::Parse(const std::string& text,
                                 std::vector<CQorvLoginThrottle::Place>& places) {
  places.clear();
  std::istringstream lines(text);
  std::string line;
  if (!std::getline(lines, line) || line != kHeader) {
    return false;
  }
  while (std::getline(lines, line)) {
    // Seconds since 1970 within what the system clock holds (about the
    // year 2262): ten digits at most, so that reading them cannot overflow.
    const size_t tab = line.find('\t');
    // A tab at 0 means no digits and npos means no key. "1234567890\tkey" has its tab at 10 and
    // passes, while eleven digits are refused.
    if (tab == 0 || tab == std::string::npos || tab > 10) {
      return false;
    }
    int64_t seconds = 0;
    for (size_t i = 0; i < tab; ++i) {
      if (line[i] < '0' || line[i] > '9') {
        return false;
      }
      seconds = seconds * 10 + (line[i] - '0');
    }
    if (seconds > std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::duration::max())
                      .count()) {
      return false;
    }
    std::string key = line.substr(tab + 1);
    // Tabs are turned back into line breaks; any other control byte is refused, since Format
    // writes none.
    for (char& c : key) {
      if (c == '\t') {
        c = '\n';
      } else if (static_cast<unsigned char>(c) < 0x20) {
        return false;
      }
    }
    CQorvLoginThrottle::Place place;
    place.key = FromUtf8(key);
    // The key must name an account and convert back to the same bytes, so UTF-8 that the
    // conversion would alter is refused.
    if (CQorvLoginThrottle::AccountOfPlace(place.key).empty() || ToUtf8(place.key) != key) {
      return false;
    }
    place.lastSuccess = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
    places.push_back(std::move(place));
  }
  return true;
}

bool CQorvLoginPlacesFile::Load(std::u16string& reason) {
  const std::string native = ToNativePathBytes(m_path);
  struct stat info {};
  // Any stat failure counts as no file yet.
  if (stat(native.c_str(), &info) != 0) {
    return true;  // none yet
  }
  if (!S_ISREG(info.st_mode) || static_cast<uint64_t>(info.st_size) > kMaxBytes) {
    reason = u"not a file of at most 64 MB";
    return false;
  }
  std::ifstream file(native, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Stopping at end of file is the only stream state accepted.
  if (!file.good() && !file.eof()) {
    reason = u"it cannot be read";
    return false;
  }
  std::vector<CQorvLoginThrottle::Place> places;
  if (!Parse(text, places)) {
    reason = u"it is damaged";
    return false;
  }
  m_throttle.ImportPlaces(places);
  std::lock_guard<std::mutex> hold(m_lock);
  // The counter after the import becomes the saved one, so the import alone triggers no write.
  m_savedChanges = m_throttle.PlacesChanged();
  return true;
}

bool CQorvLoginPlacesFile::Save() {
  // The counter is read before the export, so a change made during the export leaves it behind and
  // causes another write later.
  const uint64_t changes = m_throttle.PlacesChanged();
  const std::string text = Format(m_throttle.ExportPlaces());
  // On failure m_savedChanges stays, so a later check or Stop tries again.
  if (!WriteFileAtomically(m_path, text.data(), text.size(), 0600)) {
    return false;
  }
  std::lock_guard<std::mutex> hold(m_lock);
  m_savedChanges = changes;
  return true;
}

void CQorvLoginPlacesFile::Start() {
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_thread.joinable()) {
    return;
  }
  m_stopping = false;
  // The hook runs on whichever thread adds the place.
  m_throttle.SetPlaceAddedHook([this] {
    {
      std::lock_guard<std::mutex> signal(m_lock);
      m_addedSignal = true;
    }
    m_wake.notify_one();
  });
  m_thread = std::thread([this] { Run(); });
}

void CQorvLoginPlacesFile::Stop() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_thread.joinable()) {
      return;
    }
    m_stopping = true;
  }
  m_wake.notify_one();
  m_thread.join();
  // Cleared only after the join; the final Save runs without the thread.
  m_throttle.SetPlaceAddedHook(nullptr);
  bool changed = false;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    changed = m_throttle.PlacesChanged() != m_savedChanges;
  }
  if (changed) {
    Save();
  }
}

void CQorvLoginPlacesFile::Run() {
  using Clock = std::chrono::steady_clock;
  // Backdated so the first quiet check may write at once.
  Clock::time_point lastWrite = Clock::now() - std::chrono::seconds(kQuietWriteSeconds);
  std::unique_lock<std::mutex> hold(m_lock);
  while (!m_stopping) {
    // A new place is written at most a second after the last write; other
    // changes (the times of successes) every kQuietWriteSeconds.
    const auto since = Clock::now() - lastWrite;
    bool write = false;
    if (m_addedSignal && since >= std::chrono::seconds(1)) {
      write = true;
    } else if (!m_addedSignal && since >= std::chrono::seconds(kQuietWriteSeconds)) {
      // The throttle is queried with m_lock released.
      const uint64_t saved = m_savedChanges;
      hold.unlock();
      write = m_throttle.PlacesChanged() != saved;
      hold.lock();
    }
    if (write) {
      // Cleared before the save, so a place added during it sets the flag again and gets its own
      // write.
      m_addedSignal = false;
      hold.unlock();
      Save();
      lastWrite = Clock::now();
      hold.lock();
      continue;
    }
    const auto next = m_addedSignal ? lastWrite + std::chrono::seconds(1)
                                    : lastWrite + std::chrono::seconds(kQuietWriteSeconds);
    // The 50 ms floor stops a busy loop when the quiet time has passed with nothing changed and
    // next already lies in the past.
    m_wake.wait_until(hold, std::max(next, Clock::now() + std::chrono::milliseconds(50)),
                      [&] { return m_stopping || m_addedSignal; });
    if (m_addedSignal && Clock::now() - lastWrite < std::chrono::seconds(1)) {
      // Woken for a new place within a second of the last write: wait out
      // the second.
      m_wake.wait_until(hold, lastWrite + std::chrono::seconds(1), [&] { return m_stopping; });
    }
  }
}
