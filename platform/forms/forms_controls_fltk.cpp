// The FLTK side of the timer, the progress bar and the link label, and the
// pipe that wakes FLTK's event loop for work posted from other threads.
#include "platform/forms/forms_controls.h"
#include "platform/forms/forms_display.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Progress.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>

#include "foundation/strings.h"
#include "platform/forms/forms_fltk_internal.h"

namespace {

std::atomic<int> g_wakeWriteFd{-1};
int g_wakeReadFd = -1;

void TimerCallback(void* data) {
  auto* timer = static_cast<TQorvTimer*>(data);
  // The next tick is set before this one runs: onTimer may destroy the
  // timer (closing its form), and the destructor removes it again.
  Fl::repeat_timeout(timer->GetInterval() / 1000.0, TimerCallback, data);
  timer->Tick();
}

void WakeCallback(int fd, void*) {
  char buffer[64];
  while (read(fd, buffer, sizeof buffer) > 0) {
  }
  try {
    QorvRunPostedWork();
  } catch (const std::exception& e) {
    // FLTK's loop cannot carry an exception; the work's fault is reported.
    std::fprintf(stderr, "Work posted to the GUI thread failed: %s\n", e.what());
  }
}

class LinkBox : public QorvPeer<Fl_Box> {
public:
  using QorvPeer<Fl_Box>::QorvPeer;

  void draw() override {
    draw_box();
    const char* text = label();
    if (text == nullptr || *text == '\0') {
      return;
    }
    fl_font(labelfont(), labelsize());
    fl_color(active_r() ? labelcolor() : fl_inactive(labelcolor()));
    fl_draw(text, x(), y(), w(), h(), FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_CLIP, nullptr,
            0);
    int textW = 0;
    int textH = 0;
    fl_measure(text, textW, textH, 0);
    int baseline = y() + (h() - fl_height()) / 2 + fl_height() - fl_descent();
    fl_line(x(), baseline + 1, x() + std::min(textW, w()) - 1, baseline + 1);
  }

  int handle(int event) override {
    switch (event) {
      case FL_ENTER:
        if (window() != nullptr) {
          window()->cursor(FL_CURSOR_HAND);
        }
        return 1;
      case FL_LEAVE:
        if (window() != nullptr) {
          window()->cursor(FL_CURSOR_DEFAULT);
        }
        return 1;
      case FL_PUSH:
        return Fl::event_button() == FL_LEFT_MOUSE ? 1 : 0;
      case FL_RELEASE:
        if (Fl::event_button() == FL_LEFT_MOUSE && Fl::event_inside(this)) {
          static_cast<TQorvLinkLabel*>(m_control)->Click();
        }
        return 1;
      default:
        return QorvPeer<Fl_Box>::handle(event);
    }
  }
};

}  // namespace

void QorvFltkWakeForPostedWork() {
  int fd = g_wakeWriteFd.load();
  if (fd >= 0) {
    // A full pipe already holds a wake-up.
    ssize_t ignored = write(fd, "w", 1);
    (void)ignored;
  }
}

// Registers the wake-up pipe with FLTK (run once, when the display opens),
// and runs what was posted before.
void QorvFltkStartPostedWork() {
  if (g_wakeReadFd < 0) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      return;
    }
    g_wakeReadFd = fds[0];
    g_wakeWriteFd.store(fds[1]);
  }
  Fl::add_fd(g_wakeReadFd, FL_READ, WakeCallback, nullptr);
  if (QorvPostedWorkCount() > 0) {
    QorvFltkWakeForPostedWork();
  }
}

// ---- TQorvTimer ----

void TQorvTimer::Arm() {
  if (m_armed) {
    Fl::remove_timeout(TimerCallback, this);
    m_armed = false;
  }
  if (IsEnabled() && m_interval > 0 && QorvFormsHasDisplay()) {
    Fl::add_timeout(m_interval / 1000.0, TimerCallback, this);
    m_armed = true;
  }
}

// ---- TQorvProgressBar ----

void TQorvProgressBar::CreatePeer(int32_t windowLeft, int32_t windowTop) {
  auto* bar = new QorvPeer<Fl_Progress>(this, windowLeft, windowTop, GetWidth(), GetHeight());
  bar->user_data(this);
  bar->color(FL_BACKGROUND2_COLOR);
  bar->selection_color(fl_rgb_color(0x33, 0x99, 0x33));
  bar->box(FL_THIN_DOWN_BOX);
  SetPeer(bar);
  UpdatePeer();
}

void TQorvProgressBar::ApplyToPeer(Fl_Widget& widget) {
  auto& bar = static_cast<Fl_Progress&>(widget);
  bar.minimum(static_cast<float>(m_min));
  bar.maximum(static_cast<float>(m_max > m_min ? m_max : m_min + 1));
  bar.value(static_cast<float>(m_position));
}

// ---- TQorvLinkLabel ----

void TQorvLinkLabel::CreatePeer(int32_t windowLeft, int32_t windowTop) {
  FitToCaption();
  auto* box = new LinkBox(this, windowLeft, windowTop, GetWidth(), GetHeight());
  box->user_data(this);
  box->labelcolor(FL_BLUE);
  SetPeer(box);
  UpdatePeer();
}
