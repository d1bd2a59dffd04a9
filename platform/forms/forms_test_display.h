// Test helpers for forms on a real display: an Xvfb server of the test
// program's own, keys handed to FLTK as the X server would hand them, a
// script of steps run on the event loop while a form is shown modally, and
// screenshots.
//
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <FL/Fl.H>
#include <FL/Fl_Window.H>

#include "platform/forms/forms_display.h"

namespace qorv_forms_test {

// Runs a program and waits for it; its exit code, or -1.
inline int RunProgram(std::vector<std::string> args) {
  pid_t child = fork();
  if (child == 0) {
    std::vector<char*> argv;
    for (std::string& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

// A key a step presses after it is done (Enter on OK may open a message box
// and run its loop until a later step closes it).
inline int g_thenKey = 0;
inline void Then(int key) { g_thenKey = key; }

// Keys as the X server would hand them to FLTK, to the window shown last.
inline void PressKey(int key, const std::string& text = "", int state = 0) {
  static std::string buffer;
  buffer = text;
  Fl::e_keysym = key;
  Fl::e_text = buffer.data();
  Fl::e_length = static_cast<int>(buffer.size());
  Fl::e_state = state;
  Fl::handle(FL_KEYBOARD, Fl::first_window());
  Fl::flush();
}

// One script step on the event loop: true when done, false to be tried
// again on the next tick (waiting for a window to appear or go).
using Step = std::function<bool()>;

class Script {
public:
  explicit Script(std::vector<Step> steps) : m_steps(std::move(steps)) {}
  // A tick may still be pending when the script's scope ends (it is set
  // before each step runs): it must not fire on a script that is gone.
  ~Script() { Fl::remove_timeout(Tick, this); }
  Script(const Script&) = delete;
  Script& operator=(const Script&) = delete;

  void Start() {
    m_started = std::chrono::steady_clock::now();
    Fl::add_timeout(0.2, Tick, this);
  }
  bool Finished() const { return m_next == m_steps.size(); }
  size_t StepsDone() const { return m_next; }
  bool TimedOut() const { return m_timedOut; }

private:
  static void Tick(void* data) {
    auto* script = static_cast<Script*>(data);
    if (script->Finished()) {
      return;
    }
    if (std::chrono::steady_clock::now() - script->m_started > std::chrono::seconds(30)) {
      // Stuck: close every window so the dialog's loop ends and the test
      // reports the step that never finished.
      script->m_timedOut = true;
      while (Fl_Window* window = Fl::first_window()) {
        window->hide();
      }
      return;
    }
    // The next tick is set first: a key pressed below may open a message
    // box, whose own loop must keep the script running.
    Fl::add_timeout(0.15, Tick, data);
    if (script->m_inStep) {
      return;  // a step waiting for the screen runs the loop itself
    }
    script->m_inStep = true;
    bool done = script->m_steps[script->m_next]();
    script->m_inStep = false;
    if (done) {
      ++script->m_next;
      if (g_thenKey != 0) {
        int key = g_thenKey;
        g_thenKey = 0;
        PressKey(key);
      }
    }
  }

  std::vector<Step> m_steps;
  size_t m_next = 0;
  bool m_timedOut = false;
  bool m_inStep = false;
  std::chrono::steady_clock::time_point m_started;
};

// An Xvfb server of the test program's own, on a display number it picks
// itself (-displayfd), for all the tests of this program (one display per
// process); it ends with the program, whatever way the program ends.
class TestXvfb {
public:
  static bool Start() {
    if (s_pid > 0) {
      return true;
    }
    int fds[2];
    if (pipe(fds) != 0) {
      return false;
    }
    s_pid = fork();
    if (s_pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      int null = open("/dev/null", O_RDWR);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "800x600x24", "-nolisten",
             "tcp", "-noreset", nullptr);
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (poll(&p, 1, 15000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') {
      number += c;
    }
    close(fds[0]);
    if (number.empty()) {
      Stop();
      return false;
    }
    setenv("DISPLAY", (":" + number).c_str(), 1);
    return true;
  }
  static void Stop() {
    if (s_pid > 0) {
      kill(s_pid, SIGTERM);
      waitpid(s_pid, nullptr, 0);
    }
    s_pid = -1;
  }

private:
  static inline pid_t s_pid = -1;
};

// Saves the screen as a PNG file, once what waits to be drawn is drawn.
inline bool SaveScreenshot(const std::string& file) {
  for (int i = 0; i < 10; ++i) {
    QorvFormsSyncDisplay();
    Fl::check();
    usleep(20000);
  }
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  std::filesystem::remove(file);
  return RunProgram({"import", "-window", "root", file}) == 0 &&
         std::filesystem::file_size(file) > 0;
}

// Types the text, one key per character.
inline void TypeText(const std::string& text) {
  for (char c : text) {
    PressKey(static_cast<unsigned char>(c), std::string(1, c));
  }
}

}  // namespace qorv_forms_test
