// The timer's, progress bar's and link label's own state, and the queue of
// work posted to the GUI thread. Their widgets and FLTK time-outs live in
// forms_controls_fltk.cpp.
#include "platform/forms/forms_controls.h"

#include <algorithm>
#include <iterator>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace {

// Every timer in existence (GUI thread only), so that opening the display
// starts those made before it.
std::vector<TQorvTimer*>& Timers() {
  static std::vector<TQorvTimer*> timers;
  return timers;
}

std::mutex g_postedLock;
std::deque<std::function<void()>>& Posted() {
  static std::deque<std::function<void()>> posted;
  return posted;
}

}  // namespace

// Wakes the display's event loop, when one runs (forms_controls_fltk.cpp).
void QorvFltkWakeForPostedWork();

// ---- TQorvTimer ----

TQorvTimer::TQorvTimer(TQorvContainer* parent, std::u16string name)
    : TQorvControl(parent, std::move(name)) {
  Timers().push_back(this);
  Arm();
}

TQorvTimer::~TQorvTimer() {
  auto& timers = Timers();
  timers.erase(std::remove(timers.begin(), timers.end(), this), timers.end());
  TQorvControl::SetEnabled(false);
  Arm();
}

void TQorvTimer::SetInterval(int32_t milliseconds) {
  if (milliseconds == m_interval) {
    return;
  }
  m_interval = milliseconds;
  // The count starts again with the new interval.
  Arm();
}

void TQorvTimer::SetEnabled(bool enabled) {
  if (enabled == IsEnabled()) {
    return;
  }
  TQorvControl::SetEnabled(enabled);
  Arm();
}

void TQorvTimer::Tick() {
  if (!IsEnabled() || m_interval <= 0) {
    return;
  }
  ++m_ticks;
  if (onTimer) {
    onTimer();
  }
}

void QorvFormsArmTimers() {
  // A copy: a timer's Arm does not add or remove timers, but stays safe.
  std::vector<TQorvTimer*> timers = Timers();
  for (TQorvTimer* timer : timers) {
    timer->Arm();
  }
}

// ---- TQorvProgressBar ----

void TQorvProgressBar::SetMin(int32_t value) {
  m_min = value;
  m_max = std::max(m_max, m_min);
  Clamp();
}

void TQorvProgressBar::SetMax(int32_t value) {
  m_max = value;
  m_min = std::min(m_min, m_max);
  Clamp();
}

void TQorvProgressBar::SetPosition(int32_t value) {
  m_position = value;
  Clamp();
}

void TQorvProgressBar::Clamp() {
  m_position = std::clamp(m_position, m_min, m_max);
  UpdatePeer();
}

double TQorvProgressBar::GetFraction() const {
  if (m_max <= m_min) {
    return 0.0;
  }
  return static_cast<double>(static_cast<int64_t>(m_position) - m_min) /
         static_cast<double>(static_cast<int64_t>(m_max) - m_min);
}

// ---- TQorvLinkLabel ----

void TQorvLinkLabel::Click() {
  if (!IsEnabled() || !IsVisible()) {
    return;
  }
  if (onClick) {
    onClick();
  }
}

// ---- Work for the GUI thread ----

void QorvPostToGuiThread(std::function<void()> work) {
  if (!work) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(g_postedLock);
    Posted().push_back(std::move(work));
  }
  QorvFltkWakeForPostedWork();
}

size_t QorvRunPostedWork() {
  // What is waiting now runs; what it posts waits for the next pump, so
  // that work which posts itself again cannot keep one pump going forever.
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard<std::mutex> lock(g_postedLock);
    batch.swap(Posted());
  }
  size_t ran = 0;
  while (!batch.empty()) {
    std::function<void()> work = std::move(batch.front());
    batch.pop_front();
    ++ran;
    try {
      work();
    } catch (...) {
      // The rest keeps its turn, ahead of what was posted since.
      std::lock_guard<std::mutex> lock(g_postedLock);
      Posted().insert(Posted().begin(), std::make_move_iterator(batch.begin()),
                      std::make_move_iterator(batch.end()));
      throw;
    }
  }
  return ran;
}

size_t QorvPostedWorkCount() {
  std::lock_guard<std::mutex> lock(g_postedLock);
  return Posted().size();
}
