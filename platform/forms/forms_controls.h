// More controls of the forms layer: a timer, a progress bar and a label
// styled as a link; and work posted to the GUI thread from other threads.
//
// As everywhere in the layer, each control keeps its state in the object
// and its logic runs without a display; its widget mirrors it while the
// form is shown. A timer ticks through FLTK's time-outs while a display is
// open (whether or not its form is shown); without one it only ticks when
// told to (Tick), which is how tests drive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/forms/forms.h"

// A timer of a form: every interval (milliseconds) while enabled it runs
// onTimer on the GUI thread. No widget; Add it to a form like a control so
// that it goes with the form.
class TQorvTimer : public TQorvControl {
public:
  TQorvTimer(TQorvContainer* parent, std::u16string name);
  ~TQorvTimer() override;

  int32_t GetInterval() const { return m_interval; }
  // 0 (or less) stops the ticks while keeping the timer enabled.
  void SetInterval(int32_t milliseconds);
  // A timer is enabled from its creation (as a new timer of the designer is).
  void SetEnabled(bool enabled) override;
  std::function<void()> onTimer;

  // One tick: runs onTimer when the timer is enabled and its interval is
  // above 0. The layer calls it when the interval has passed; tests call it
  // directly.
  void Tick();
  // Ticks counted since the timer was made (those that ran onTimer).
  int64_t GetTickCount() const { return m_ticks; }

  // ---- For the layer itself ----
  // (Re)starts or stops the FLTK time-out after a change or when the
  // display opens.
  void Arm();
  void CreatePeer(int32_t, int32_t) override {}
  void PlacePeer() override {}

private:
  int32_t m_interval = 1000;
  bool m_armed = false;
  int64_t m_ticks = 0;
};

// Starts the time-outs of every enabled timer (run when the display opens).
void QorvFormsArmTimers();

// A horizontal bar that shows how far a piece of work has come: position
// between min and max (kept inside them).
class TQorvProgressBar : public TQorvControl {
public:
  using TQorvControl::TQorvControl;
  int32_t GetMin() const { return m_min; }
  int32_t GetMax() const { return m_max; }
  int32_t GetPosition() const { return m_position; }
  void SetMin(int32_t value);
  void SetMax(int32_t value);
  void SetPosition(int32_t value);
  // Position as a part of the range, 0 to 1 (0 for an empty range).
  double GetFraction() const;

  void CreatePeer(int32_t windowLeft, int32_t windowTop) override;

protected:
  void ApplyToPeer(Fl_Widget& widget) override;

private:
  void Clamp();
  int32_t m_min = 0;
  int32_t m_max = 100;
  int32_t m_position = 0;
};

// A label drawn as a link: blue, underlined, a hand cursor over it; a
// click runs onClick (when enabled).
class TQorvLinkLabel : public TQorvLabel {
public:
  using TQorvLabel::TQorvLabel;
  std::function<void()> onClick;
  void Click();

  void CreatePeer(int32_t windowLeft, int32_t windowTop) override;
};

// ---- Work for the GUI thread ----
//
// Any thread may post a piece of work; it runs later on the GUI thread (the
// main thread), in the order posted: within FLTK's event loop while a
// display is open (also inside a message box's or a menu's own loop: a
// pipe registered with FLTK wakes it), else when the GUI thread pumps
// (QorvRunPostedWork, which the layer's loops call too). Work posted after
// the display has gone waits for the next pump.

void QorvPostToGuiThread(std::function<void()> work);
// Runs the work posted so far (and any that it posts itself, up to a bound
// that keeps one pump finite); returns how many ran. GUI thread only.
size_t QorvRunPostedWork();
// Work waiting to run.
size_t QorvPostedWorkCount();
