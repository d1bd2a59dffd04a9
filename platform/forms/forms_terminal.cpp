#include "platform/forms/forms_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "foundation/app.h"
#include "foundation/locale.h"
#include "foundation/strings.h"
#include "platform/forms/forms.h"
#include "platform/forms/forms_display.h"

namespace {

// The longest answer read, in bytes; the rest of a longer line is dropped.
constexpr size_t kMaxAnswerBytes = 4096;

// How often a question looks for a stop request, in milliseconds.
constexpr int kStopPollMs = 250;

constexpr char kCtrlC = 0x03;
constexpr char kCtrlD = 0x04;
constexpr char kCtrlU = 0x15;
constexpr char kBackspace = 0x08;
constexpr char kDelete = 0x7F;

// The controlling terminal, opened for one form.
class Terminal {
public:
  Terminal() : m_fd(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    if (m_fd >= 0 && tcgetattr(m_fd, &m_saved) != 0) {
      close(m_fd);
      m_fd = -1;
    }
  }
  ~Terminal() {
    if (m_fd >= 0) {
      close(m_fd);
    }
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool IsOpen() const { return m_fd >= 0; }

  void Write(const std::u16string& text) { WriteBytes(ToUtf8(text)); }

  // Writes the prompt and reads one answer: true with the line, false when
  // the operator cancels (Ctrl-C, Ctrl-D on an empty line, end of input).
  // Keys are read one by one with the terminal's own echo and signals off,
  // so a password never shows and Ctrl-C reaches this reader even where the
  // program blocks SIGINT. The terminal is switched before the prompt
  // appears (anything typed earlier is dropped, as it may have been echoed)
  // and restored before returning.
  bool Ask(const std::u16string& prompt, bool echo, std::string& line) {
    line.clear();
    termios raw = m_saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(m_fd, TCSAFLUSH, &raw);
    Write(prompt);
    bool answered = ReadKeys(echo, line);
    tcsetattr(m_fd, TCSADRAIN, &m_saved);
    WriteBytes("\n");
    if (!answered) {
      Wipe(line);
    }
    return answered;
  }

  static void Wipe(std::string& text) {
    if (!text.empty()) {
      explicit_bzero(text.data(), text.size());
    }
    text.clear();
  }

private:
  bool ReadKeys(bool echo, std::string& line) {
    for (;;) {
      // Woken now and then to see whether the program is asked to stop.
      pollfd p{m_fd, POLLIN, 0};
      int ready = poll(&p, 1, kStopPollMs);
      if (ready == 0 || (ready < 0 && errno == EINTR)) {
        if (QorvFormsStopRequested()) {
          return false;
        }
        continue;
      }
      char c = 0;
      ssize_t n = read(m_fd, &c, 1);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0 || c == kCtrlC || (c == kCtrlD && line.empty())) {
        return false;
      }
      if (c == '\r' || c == '\n') {
        return true;
      }
      if (c == kDelete || c == kBackspace) {
        EraseLast(echo, line);
      } else if (c == kCtrlU) {
        while (!line.empty()) {
          EraseLast(echo, line);
        }
      } else if (static_cast<unsigned char>(c) >= 0x20 && line.size() < kMaxAnswerBytes) {
        line += c;
        if (echo) {
          WriteBytes(std::string(1, c));
        }
      }
    }
  }

  // Removes the last character (all bytes of its UTF-8 form).
  void EraseLast(bool echo, std::string& line) {
    if (line.empty()) {
      return;
    }
    while (!line.empty() && (static_cast<unsigned char>(line.back()) & 0xC0) == 0x80) {
      line.pop_back();
    }
    if (!line.empty()) {
      line.pop_back();
    }
    if (echo) {
      WriteBytes("\b \b");
    }
  }

  void WriteBytes(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = write(m_fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return;
      }
      done += static_cast<size_t>(n);
    }
  }

  int m_fd;
  termios m_saved{};
};

// The terminal of the form being asked: its message boxes go there.
Terminal* g_activeTerminal = nullptr;

int32_t ShowMessageOnTerminal(const std::u16string& text, const std::u16string& caption,
                              uint32_t flags) {
  Terminal& terminal = *g_activeTerminal;
  std::u16string kind;
  switch (flags & 0xF0) {
    case MB_ICONERROR: kind = QorvTranslate(u"Forms->Error: "); break;
    case MB_ICONWARNING: kind = QorvTranslate(u"Forms->Warning: "); break;
    default: break;
  }
  terminal.Write(caption + u": " + kind + text + u"\n");
  uint32_t buttons = flags & 0x0F;
  if (buttons == MB_OK) {
    return IDOK;
  }
  // A question: yes (or OK) only on an explicit "y".
  std::string answer;
  bool yes = terminal.Ask(QorvTranslate(u"Forms->[y/n] "), true, answer) &&
             (answer == "y" || answer == "Y");
  if (buttons == MB_YESNO || buttons == MB_YESNOCANCEL) {
    return yes ? IDYES : IDNO;
  }
  return yes ? IDOK : IDCANCEL;
}

// The edits the terminal asks, in the form's Tab order.
void CollectEdits(const TQorvContainer& container, std::vector<TQorvEdit*>& edits) {
  for (const auto& child : container.GetChildren()) {
    if (auto* edit = dynamic_cast<TQorvEdit*>(child.get())) {
      if (edit->CanFocus() && !edit->IsReadOnly()) {
        edits.push_back(edit);
      }
    } else if (auto* inner = dynamic_cast<TQorvContainer*>(child.get())) {
      CollectEdits(*inner, edits);
    }
  }
}

// Restores the message-box hook of the application frame when the form
// has been asked.
class MessageBoxesOnTerminal {
public:
  explicit MessageBoxesOnTerminal(Terminal& terminal) : m_saved(GetQorvUiHooks()) {
    QorvUiHooks hooks = m_saved;
    hooks.showMessageBox = ShowMessageOnTerminal;
    g_activeTerminal = &terminal;
    SetQorvUiHooks(hooks);
  }
  ~MessageBoxesOnTerminal() {
    SetQorvUiHooks(m_saved);
    g_activeTerminal = nullptr;
  }
  MessageBoxesOnTerminal(const MessageBoxesOnTerminal&) = delete;
  MessageBoxesOnTerminal& operator=(const MessageBoxesOnTerminal&) = delete;

private:
  QorvUiHooks m_saved;
};

}  // namespace

bool QorvHasTerminal() { return Terminal().IsOpen(); }

bool QorvRunFormOnTerminal(TQorvForm& form) {
  Terminal terminal;
  if (!terminal.IsOpen()) {
    return false;
  }
  MessageBoxesOnTerminal boxes(terminal);
  terminal.Write(u"\n" + QorvStripAccelerator(form.GetCaption()) + u"\n");
  std::u16string description = form.GetDescription();
  if (!description.empty()) {
    terminal.Write(description + u"\n");
  }
  terminal.Write(QorvTranslate(u"Forms->(Ctrl-C cancels.)") + u"\n");

  std::vector<TQorvEdit*> edits;
  CollectEdits(form, edits);
  size_t first = 0;
  while (form.GetModalResult() == kModalResultNone) {
    for (size_t i = first; i < edits.size(); ++i) {
      TQorvEdit& edit = *edits[i];
      std::string answer;
      if (!terminal.Ask(edit.GetPrompt() + u" ", edit.GetPasswordChar() == 0, answer)) {
        form.SetModalResult(kModalResultCancel);
        return true;
      }
      edit.SetText(FromUtf8(answer));
      Terminal::Wipe(answer);
    }
    // As a click on the default button: the focus leaves the edits, and
    // an edit that the checks focus again is where the questions resume.
    form.SetActiveControl(nullptr);
    if (!form.ClickDefaultButton()) {
      form.SetModalResult(kModalResultOk);
    } else if (edits.empty() && form.GetModalResult() == kModalResultNone) {
      // Nothing to ask again: the form cannot be finished here.
      form.SetModalResult(kModalResultCancel);
    }
    first = 0;
    for (size_t i = 0; i < edits.size(); ++i) {
      if (edits[i] == form.GetActiveControl()) {
        first = i;
      }
    }
  }
  return true;
}
