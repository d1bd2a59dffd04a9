// The FLTK side of the forms layer: the display, the widgets that show the
// controls, the modal loop and the message boxes.
//
// Geometry is the controls' own: every group and window is made with no
// resizable child, so FLTK never moves a widget by itself; when a window
// changes size the form lays its controls out again and the widgets follow.
// The system's own headers come first: Xlib's macros (None, Status ...)
// would otherwise rewrite their names.
#include "foundation/app.h"
#include "foundation/locale.h"
#include "foundation/strings.h"
#include "platform/forms/forms.h"
#include "platform/forms/forms_controls.h"
#include "platform/forms/forms_display.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Input_Choice.H>
#include <FL/Fl_Return_Button.H>
#include <FL/Fl_Secret_Input.H>
#include <FL/fl_ask.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <X11/Xatom.h>
#include <fontconfig/fontconfig.h>

#include "platform/forms/forms_fltk_internal.h"

// The pipe that wakes the event loop for posted work (forms_controls_fltk.cpp).
void QorvFltkStartPostedWork();

#include <cstdlib>
#include <string>


namespace {

// How often a waiting form looks for a stop request, in seconds.
constexpr double kStopPollSeconds = 0.25;

enum class DisplayState { kUntried, kOpen, kUnavailable };
DisplayState g_display = DisplayState::kUntried;
bool g_hooksInstalled = false;
QorvUiHooks g_savedHooks;
TQorvModalDriver g_modalDriver;
TQorvForm* g_mainForm = nullptr;

bool IsActiveFormStayOnTop() {
  TQorvForm* form = TQorvScreen::GetActiveForm();
  return form != nullptr && form->GetStayOnTop();
}

// Set while a widget's own focus change is being recorded, so the record
// does not hand the focus to the widget a second time.
bool g_notingFocus = false;
std::u16string g_fontLanguage = u"?";

// Texts of the message boxes' buttons (FLTK keeps the pointers).
std::string g_okText = "OK";
std::string g_cancelText = "Cancel";
std::string g_yesText = "Yes";
std::string g_noText = "No";

Fl_Font FontOf(const TQorvFont& font) { return QorvFltkFont(font); }

template <typename W>
using Peer = QorvPeer<W>;

// An edit: without auto select, taking the focus leaves the text
// unselected with the cursor at its end.
template <typename W>
class EditPeer : public Peer<W> {
public:
  using Peer<W>::Peer;
  int handle(int event) override {
    int used = Peer<W>::handle(event);
    if (event == FL_FOCUS && used && !static_cast<TQorvEdit*>(this->m_control)->GetAutoSelect()) {
      this->position(this->size());
    }
    return used;
  }
};

class FormWindow : public Fl_Double_Window {
public:
  FormWindow(TQorvForm* form, int w, int h) : Fl_Double_Window(w, h), m_form(form) {}

  void resize(int x, int y, int w, int h) override {
    bool sized = w != this->w() || h != this->h();
    Fl_Double_Window::resize(x, y, w, h);
    if (sized) {
      m_form->NoteSizeFromPeer(w, h);
      m_form->PlacePeer();
    }
  }

  int handle(int event) override {
    if (event == FL_FOCUS) {
      TQorvScreen::Activate(m_form);
    }
    int used = Fl_Double_Window::handle(event);
    if (used) {
      return used;
    }
    switch (event) {
      case FL_MOUSEWHEEL: {
        bool handled = false;
        if (Fl::event_dy() != 0) {
          m_form->DoMouseWheel(Fl::event_dy() > 0, static_cast<uint32_t>(Fl::event_state()),
                               Fl::event_x(), Fl::event_y(), handled);
        }
        return handled ? 1 : 0;
      }
      case FL_KEYBOARD: {
        m_form->DoKeyDown(Fl::event_key(), static_cast<uint32_t>(Fl::event_state()));
        std::u16string typed = FromUtf8(std::string(Fl::event_text(), Fl::event_length()));
        if (typed.size() == 1) {
          char16_t c = typed[0];
          m_form->DoKeyPress(c);
        }
        return 0;
      }
      case FL_KEYUP:
        m_form->DoKeyUp(Fl::event_key(), static_cast<uint32_t>(Fl::event_state()));
        return 0;
      default:
        return 0;
    }
  }

private:
  TQorvForm* m_form;
};

void CloseWindowCallback(Fl_Widget* widget, void*) {
  static_cast<TQorvForm*>(static_cast<TQorvControl*>(widget->user_data()))->Close();
}

void ButtonCallback(Fl_Widget* widget, void*) {
  static_cast<TQorvButton*>(static_cast<TQorvControl*>(widget->user_data()))->Click();
}

void EditCallback(Fl_Widget* widget, void*) {
  auto* edit = static_cast<TQorvEdit*>(static_cast<TQorvControl*>(widget->user_data()));
  edit->NoteTextFromPeer(FromUtf8(static_cast<Fl_Input*>(widget)->value()));
}

void CheckBoxCallback(Fl_Widget* widget, void*) {
  auto* box = static_cast<TQorvCheckBox*>(static_cast<TQorvControl*>(widget->user_data()));
  box->NoteCheckedFromPeer(static_cast<Fl_Check_Button*>(widget)->value() != 0);
}

void ChoiceCallback(Fl_Widget* widget, void*) {
  auto* combo = static_cast<TQorvComboBox*>(static_cast<TQorvControl*>(widget->user_data()));
  auto* choice = static_cast<Fl_Choice*>(widget);
  int32_t index = choice->value();
  const auto& items = combo->GetItems();
  combo->NoteTextFromPeer(
      index >= 0 && index < static_cast<int32_t>(items.size()) ? items[static_cast<size_t>(index)]
                                                               : std::u16string(),
      index);
}

void InputChoiceCallback(Fl_Widget* widget, void*) {
  auto* combo = static_cast<TQorvComboBox*>(static_cast<TQorvControl*>(widget->user_data()));
  std::u16string text = FromUtf8(static_cast<Fl_Input_Choice*>(widget)->value());
  int32_t index = -1;
  const auto& items = combo->GetItems();
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i] == text) {
      index = static_cast<int32_t>(i);
      break;
    }
  }
  combo->NoteTextFromPeer(text, index);
}

// Fills a menu with the texts as they are ("/" and "&" are no menu syntax
// here: the labels are set after the items exist).
void FillMenu(Fl_Menu_& menu, const std::vector<std::u16string>& items) {
  menu.clear();
  for (size_t i = 0; i < items.size(); ++i) {
    menu.add("x");
    menu.replace(static_cast<int>(i), ToUtf8(items[i]).c_str());
  }
}

}  // namespace

void QorvFltkApplyCommon(TQorvControl& control, Fl_Widget& widget) {
  TQorvFont font = control.GetFont();
  widget.labelfont(FontOf(font));
  widget.labelsize(font.height);
  if (control.IsEnabled()) {
    widget.activate();
  } else {
    widget.deactivate();
  }
  if (control.IsVisible()) {
    widget.show();
  } else {
    widget.hide();
  }
  std::string hint = ToUtf8(control.GetHint());
  widget.copy_tooltip(hint.empty() ? nullptr : hint.c_str());
}

void QorvFltkApplyText(TQorvControl& control, Fl_Widget& widget) {
  std::string caption = ToUtf8(control.GetCaption());
  const char* old = widget.label();
  if (old == nullptr || caption != old) {
    widget.copy_label(caption.c_str());
  }
}

namespace {

void ApplyInputText(Fl_Input_& input, const std::u16string& text) {
  std::string bytes = ToUtf8(text);
  if (bytes != input.value()) {
    input.value(bytes.c_str());
  }
}

// The family of a font with the characters of the language, for
// languages that the usual sans-serif face lacks; empty for the others.
std::string FontFamilyForLanguage(const std::u16string& language) {
  std::u16string code = language;
  CQorvStrings::LowerCaseAscii(code);
  const char* fcLang = nullptr;
  if (code == u"chs") {
    fcLang = "zh-cn";
  } else if (code == u"cht") {
    fcLang = "zh-tw";
  }
  if (fcLang == nullptr || !FcInit()) {
    return std::string();
  }
  std::string family;
  FcPattern* pattern = FcPatternCreate();
  FcLangSet* langs = FcLangSetCreate();
  FcLangSetAdd(langs, reinterpret_cast<const FcChar8*>(fcLang));
  FcPatternAddLangSet(pattern, FC_LANG, langs);
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
  FcFontSet* fonts = FcFontList(nullptr, pattern, objects);
  if (fonts != nullptr) {
    for (int i = 0; i < fonts->nfont && family.empty(); ++i) {
      FcChar8* name = nullptr;
      if (FcPatternGetString(fonts->fonts[i], FC_FAMILY, 0, &name) == FcResultMatch) {
        family = reinterpret_cast<const char*>(name);
      }
    }
    FcFontSetDestroy(fonts);
  }
  FcObjectSetDestroy(objects);
  FcLangSetDestroy(langs);
  FcPatternDestroy(pattern);
  return family;
}

void InstallHooks() {
  if (g_hooksInstalled) {
    return;
  }
  g_savedHooks = GetQorvUiHooks();
  QorvUiHooks hooks = g_savedHooks;
  hooks.showMessageBox = QorvFormsShowMessageBox;
  hooks.isActiveFormStayOnTop = IsActiveFormStayOnTop;
  SetQorvUiHooks(hooks);
  g_hooksInstalled = true;
}

// The form's window is built at the middle of the screen or at its place.
void PlaceWindow(TQorvForm& form, Fl_Window& window) {
  int x = form.GetLeft();
  int y = form.GetTop();
  if (form.GetCentered()) {
    x = Fl::x() + (Fl::w() - window.w()) / 2;
    y = Fl::y() + (Fl::h() - window.h()) / 2;
  }
  window.position(x, y);
}

// Gives the focus to the form's active control, or to its first control
// that can take it.
void FocusFirst(TQorvContainer& container, bool& done) {
  for (const auto& child : container.GetChildren()) {
    if (done) {
      return;
    }
    if (child->CanFocus() && child->GetPeer() != nullptr) {
      child->SetFocus();
      done = true;
    } else if (auto* inner = dynamic_cast<TQorvContainer*>(child.get())) {
      FocusFirst(*inner, done);
    }
  }
}

// Asks the window manager to keep the window above the others, or not
// (the _NET_WM_STATE message of the desktop standards; the property too,
// for a window manager that reads it when it takes the window).
void ApplyStayOnTop(Fl_Window& window, bool above) {
  Window xid = fl_xid(&window);
  if (xid == 0) {
    return;
  }
  Atom state = XInternAtom(fl_display, "_NET_WM_STATE", False);
  Atom aboveAtom = XInternAtom(fl_display, "_NET_WM_STATE_ABOVE", False);
  if (above) {
    XChangeProperty(fl_display, xid, state, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&aboveAtom), 1);
  } else {
    XDeleteProperty(fl_display, xid, state);
  }
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = xid;
  event.xclient.message_type = state;
  event.xclient.format = 32;
  event.xclient.data.l[0] = above ? 1 : 0;  // add or remove
  event.xclient.data.l[1] = static_cast<long>(aboveAtom);
  event.xclient.data.l[2] = 0;
  event.xclient.data.l[3] = 1;  // asked by an application
  XSendEvent(fl_display, RootWindow(fl_display, fl_screen), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(fl_display);
}

void BuildAndShow(TQorvForm& form, bool modal) {
  QorvFormsUpdateLanguage();
  form.CreatePeer(0, 0);
  auto* window = static_cast<FormWindow*>(form.GetPeer());
  if (modal) {
    window->set_modal();
  }
  window->show();
  // A form without a task-bar button of its own belongs to the main form's
  // (FLTK makes modal windows transients itself).
  if (!modal && !form.GetOwnTaskBarButton() && g_mainForm != nullptr &&
      g_mainForm != &form && g_mainForm->GetPeer() != nullptr) {
    auto* owner = static_cast<Fl_Window*>(g_mainForm->GetPeer());
    if (fl_xid(owner) != 0) {
      XSetTransientForHint(fl_display, fl_xid(window), fl_xid(owner));
    }
  }
  if (form.GetStayOnTop()) {
    ApplyStayOnTop(*window, true);
  }
  // Drawn before anything else happens (the first focus, a screenshot).
  window->wait_for_expose();
  TQorvControl* active = form.GetActiveControl();
  if (active != nullptr && active->CanFocus()) {
    active->SetFocus();
  } else {
    bool done = false;
    FocusFirst(form, done);
  }
}

// Hides and destroys the form's window. Deferred, the window is deleted
// once the event being handled is done (a form closed from a callback of
// its own widgets); otherwise at once.
void DestroyWindow(TQorvForm& form, bool deferred) {
  Fl_Widget* window = form.GetPeer();
  if (window == nullptr) {
    return;
  }
  window->hide();
  form.DropPeer();
  if (deferred) {
    Fl::delete_widget(window);
  } else {
    delete window;
  }
  Fl::flush();
}

}  // namespace

Fl_Font QorvFltkFont(const TQorvFont& font) { return font.bold ? FL_HELVETICA_BOLD : FL_HELVETICA; }

void QorvFltkNoteFocus(TQorvControl* control) {
  g_notingFocus = true;
  control->NoteFocusFromPeer();
  g_notingFocus = false;
}

// ---- The controls' widgets ----

void TQorvControl::UpdatePeer() {
  Fl_Widget* widget = m_peer;
  if (widget == nullptr) {
    return;
  }
  if (auto* form = dynamic_cast<TQorvForm*>(this)) {
    QorvFltkApplyText(*this, *widget);
    TQorvControl* active = form->GetActiveControl();
    if (!g_notingFocus && active != nullptr && active->GetPeer() != nullptr &&
        Fl::focus() != active->GetPeer()) {
      active->GetPeer()->take_focus();
    }
    return;
  }
  QorvFltkApplyCommon(*this, *widget);
  if (auto* edit = dynamic_cast<TQorvEdit*>(this)) {
    auto* input = static_cast<Fl_Input_*>(widget);
    TQorvFont font = GetFont();
    input->textfont(FontOf(font));
    input->textsize(font.height);
    input->readonly(edit->IsReadOnly() ? 1 : 0);
    input->maximum_size(edit->GetMaxLength() > 0 ? edit->GetMaxLength() : 32767);
    ApplyInputText(*input, edit->GetText());
  } else if (auto* box = dynamic_cast<TQorvCheckBox*>(this)) {
    QorvFltkApplyText(*this, *widget);
    static_cast<Fl_Check_Button*>(widget)->value(box->IsChecked() ? 1 : 0);
  } else if (auto* combo = dynamic_cast<TQorvComboBox*>(this)) {
    TQorvFont font = GetFont();
    if (combo->IsEditable()) {
      auto* choice = static_cast<Fl_Input_Choice*>(widget);
      FillMenu(*choice->menubutton(), combo->GetItems());
      choice->textfont(FontOf(font));
      choice->textsize(font.height);
      ApplyInputText(*choice->input(), combo->GetText());
    } else {
      auto* choice = static_cast<Fl_Choice*>(widget);
      FillMenu(*choice, combo->GetItems());
      choice->textfont(FontOf(font));
      choice->textsize(font.height);
      choice->value(combo->GetItemIndex());
    }
  } else if (dynamic_cast<TQorvContainer*>(this) == nullptr) {
    QorvFltkApplyText(*this, *widget);
  }
  ApplyToPeer(*widget);
  widget->redraw();
}

void TQorvControl::CreatePeer(int32_t windowLeft, int32_t windowTop) {
  // A plain control: a box with its caption.
  auto* box = new Peer<Fl_Box>(this, windowLeft, windowTop, GetWidth(), GetHeight());
  box->user_data(this);
  box->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
  m_peer = box;
  UpdatePeer();
}

void TQorvControl::DropPeer() { m_peer = nullptr; }

void TQorvControl::PlacePeer() {
  if (m_peer == nullptr || dynamic_cast<TQorvForm*>(this) != nullptr) {
    return;
  }
  int32_t left = 0;
  int32_t top = 0;
  GetWindowOrigin(left, top);
  m_peer->resize(left, top, GetWidth(), GetHeight());
  m_peer->redraw();
}

void TQorvContainer::CreatePeer(int32_t windowLeft, int32_t windowTop) {
  auto* group = new Fl_Group(windowLeft, windowTop, GetWidth(), GetHeight());
  group->user_data(this);
  group->box(FL_THIN_UP_BOX);
  SetPeer(group);
  for (const auto& child : m_children) {
    child->CreatePeer(windowLeft + child->GetLeft(), windowTop + child->GetTop());
  }
  group->end();
  group->resizable(nullptr);
  UpdatePeer();
}

void TQorvContainer::DropPeer() {
  for (const auto& child : m_children) {
    child->DropPeer();
  }
  TQorvControl::DropPeer();
}

void TQorvContainer::PlacePeer() {
  TQorvControl::PlacePeer();
  for (const auto& child : m_children) {
    child->PlacePeer();
  }
}

void TQorvLabel::CreatePeer(int32_t windowLeft, int32_t windowTop) {
  FitToCaption();
  auto* box = new Peer<Fl_Box>(this, windowLeft, windowTop, GetWidth(), GetHeight());
  box->user_data(this);
  box->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
  SetPeer(box);
  UpdatePeer();
}

void TQorvLabel::FitToCaption() {
  if (!m_autoSize || !QorvFormsHasDisplay()) {
    return;
  }
  TQorvFont font = GetFont();
  fl_font(FontOf(font), font.height);
  int w = 0;
  int h = 0;
  fl_measure(ToUtf8(GetCaption()).c_str(), w, h, 0);
  TQorvRect bounds = GetBounds();
  if (bounds.width != w + 2) {
    bounds.width = w + 2;
    SetBounds(bounds);
  }
}

void TQorvButton::CreatePeer(int32_t windowLeft, int32_t windowTop) {
  Fl_Button* button;
  if (m_default) {
    button = new Peer<Fl_Return_Button>(this, windowLeft, windowTop, GetWidth(), GetHeight());
  } else {
    button = new Peer<Fl_Button>(this, windowLeft, windowTop, GetWidth(), GetHeight());
  }
  if (m_cancel) {
    button->shortcut(FL_Escape);
  }
  button->user_data(this);
  button->callback(ButtonCallback);
  SetPeer(button);
  UpdatePeer();
}

void TQorvEdit::CreatePeer(int32_t windowLeft, int32_t windowTop) {
  Fl_Input* input;
  if (m_passwordChar != 0) {
    input = new EditPeer<Fl_Secret_Input>(this, windowLeft, windowTop, GetWidth(), GetHeight());
  } else {
    input = new EditPeer<Fl_Input>(this, windowLeft, windowTop, GetWidth(), GetHeight());
  }
  input->user_data(this);
  input->when(FL_WHEN_CHANGED);
  input->callback(EditCallback);
  SetPeer(input);
  UpdatePeer();
}

void TQorvCheckBox::CreatePeer(int32_t windowLeft, int32_t windowTop) {
  auto* box = new Peer<Fl_Check_Button>(this, windowLeft, windowTop, GetWidth(), GetHeight());
  box->user_data(this);
  box->callback(CheckBoxCallback);
  SetPeer(box);
  UpdatePeer();
}

void TQorvComboBox::CreatePeer(int32_t windowLeft, int32_t windowTop) {
  Fl_Widget* widget;
  if (m_editable) {
    auto* choice = new Peer<Fl_Input_Choice>(this, windowLeft, windowTop, GetWidth(), GetHeight());
    choice->when(FL_WHEN_CHANGED);
    choice->callback(InputChoiceCallback);
    widget = choice;
  } else {
    auto* choice = new Peer<Fl_Choice>(this, windowLeft, windowTop, GetWidth(), GetHeight());
    choice->callback(ChoiceCallback);
    widget = choice;
  }
  widget->user_data(this);
  SetPeer(widget);
  UpdatePeer();
}

void TQorvForm::CreatePeer(int32_t, int32_t) {
  auto* window = new FormWindow(this, GetClientWidth(), GetClientHeight());
  window->user_data(static_cast<TQorvControl*>(this));
  window->callback(CloseWindowCallback);
  SetPeer(window);
  for (const auto& child : GetChildren()) {
    child->CreatePeer(child->GetLeft(), child->GetTop());
  }
  window->end();
  window->resizable(GetBorderStyle() == TQorvBorderStyle::kSizeable ? window : nullptr);
  PlaceWindow(*this, *window);
  UpdatePeer();
}

void TQorvForm::PlacePeer() {
  for (const auto& child : GetChildren()) {
    child->PlacePeer();
  }
}

void TQorvForm::SetStayOnTop(bool stayOnTop) {
  if (stayOnTop == m_stayOnTop) {
    return;
  }
  m_stayOnTop = stayOnTop;
  if (auto* window = static_cast<Fl_Window*>(GetPeer())) {
    ApplyStayOnTop(*window, stayOnTop);
  }
}

// ---- The display ----

bool QorvFormsOpenDisplay() {
  if (g_display == DisplayState::kUntried) {
    const char* name = std::getenv("DISPLAY");
    Display* display = (name != nullptr && *name != '\0') ? XOpenDisplay(nullptr) : nullptr;
    if (display == nullptr) {
      g_display = DisplayState::kUnavailable;
    } else {
      fl_open_display(display);
      Fl::scheme("gtk+");
      Fl::visible_focus(1);
      g_display = DisplayState::kOpen;
      QorvFltkStartPostedWork();
      QorvFormsArmTimers();
    }
  }
  if (g_display != DisplayState::kOpen) {
    return false;
  }
  InstallHooks();
  QorvFormsUpdateLanguage();
  return true;
}

bool QorvFormsHasDisplay() { return g_display == DisplayState::kOpen; }

void QorvFormsStart() { QorvFormsOpenDisplay(); }

void QorvFormsEnd() {
  if (g_hooksInstalled) {
    SetQorvUiHooks(g_savedHooks);
    g_hooksInstalled = false;
  }
  // The connection stays: FLTK keeps resources of its display (cursors,
  // fonts) and cannot open another one in the same process.
  if (g_display == DisplayState::kOpen) {
    while (Fl_Window* window = Fl::first_window()) {
      window->hide();
    }
    Fl::flush();
  }
}

void QorvFormsUpdateLanguage() {
  if (g_display != DisplayState::kOpen) {
    return;
  }
  std::u16string language = g_QorvLocale != nullptr ? g_QorvLocale->GetCurrentLanguage() : u"";
  if (language != g_fontLanguage) {
    g_fontLanguage = language;
    std::string family = FontFamilyForLanguage(language);
    if (family.empty()) {
      family = "sans";
    }
    // FLTK's Xft font names begin with their style: ' ' plain, 'B' bold.
    static std::string plain;
    static std::string bold;
    plain = " " + family;
    bold = "B" + family;
    Fl::set_font(FL_HELVETICA, plain.c_str());
    Fl::set_font(FL_HELVETICA_BOLD, bold.c_str());
  }
  g_okText = ToUtf8(QorvTranslate(u"Forms->OK"));
  g_cancelText = ToUtf8(QorvTranslate(u"Forms->Cancel"));
  g_yesText = ToUtf8(QorvTranslate(u"Forms->Yes"));
  g_noText = ToUtf8(QorvTranslate(u"Forms->No"));
  fl_ok = g_okText.c_str();
  fl_close = g_okText.c_str();
  fl_cancel = g_cancelText.c_str();
  fl_yes = g_yesText.c_str();
  fl_no = g_noText.c_str();
  fl_message_font(FL_HELVETICA, 14);
}

int32_t QorvFormsShowMessageBox(const std::u16string& text, const std::u16string& caption,
                                uint32_t flags) {
  // FLTK breaks lines at LF and would show a CR as "^M".
  std::string body;
  for (char c : ToUtf8(text)) {
    if (c != '\r') {
      body += c;
    }
  }
  fl_message_title(ToUtf8(caption).c_str());
  uint32_t icon = flags & 0xF0;
  switch (flags & 0x0F) {
    case MB_OKCANCEL:
      return fl_choice("%s", fl_cancel, fl_ok, nullptr, body.c_str()) == 1 ? IDOK : IDCANCEL;
    case MB_YESNO:
      return fl_choice("%s", fl_no, fl_yes, nullptr, body.c_str()) == 1 ? IDYES : IDNO;
    case MB_YESNOCANCEL:
      switch (fl_choice("%s", fl_cancel, fl_yes, fl_no, body.c_str())) {
        case 1: return IDYES;
        case 2: return IDNO;
        default: return IDCANCEL;
      }
    default:
      if (icon == MB_ICONERROR || icon == MB_ICONWARNING) {
        fl_alert("%s", body.c_str());
      } else {
        fl_message("%s", body.c_str());
      }
      return IDOK;
  }
}

void QorvFormsSetModalDriver(TQorvModalDriver driver) { g_modalDriver = std::move(driver); }

const TQorvModalDriver& QorvFormsGetModalDriver() { return g_modalDriver; }

void QorvFormsRunModalOnDisplay(TQorvForm& form) {
  BuildAndShow(form, true);
  Fl_Widget* window = form.GetPeer();
  while (form.GetModalResult() == kModalResultNone && window->visible()) {
    // Woken now and then to see whether the program is asked to stop
    // (a server program reads its stop signals as messages).
    Fl::wait(kStopPollSeconds);
    if (QorvFormsStopRequested()) {
      form.Close();
      break;
    }
    // A form keeps its active control: when the focus went nowhere (a
    // message box closed and no window manager handed it back), it
    // returns there.
    TQorvControl* active = form.GetActiveControl();
    if (Fl::focus() == nullptr && Fl::first_window() == window && active != nullptr &&
        active->GetPeer() != nullptr && active->CanFocus()) {
      active->GetPeer()->take_focus();
    }
  }
  DestroyWindow(form, false);
}

void QorvFormsShowOnDisplay(TQorvForm& form) { BuildAndShow(form, false); }

void QorvFormsHideOnDisplay(TQorvForm& form) { DestroyWindow(form, form.IsShowing()); }

void QorvFormsRun() {
  while (!TQorvScreen::GetForms().empty() && Fl::first_window() != nullptr) {
    Fl::wait(kStopPollSeconds);
    if (QorvFormsStopRequested()) {
      std::vector<TQorvForm*> shown = TQorvScreen::GetForms();
      for (auto it = shown.rbegin(); it != shown.rend(); ++it) {
        (*it)->Close();
      }
    }
  }
}

void QorvFormsRunMainForm(TQorvForm& form) {
  form.SetOwnTaskBarButton(true);
  TQorvForm* previous = g_mainForm;
  g_mainForm = &form;
  if (!form.Show()) {
    g_mainForm = previous;
    ShowErrorMessageBox(QorvFormatText(u"Forms->The window \"%s\" needs a display (DISPLAY).",
                                       QorvStripAccelerator(form.GetCaption())));
    return;
  }
  while (form.IsShowing()) {
    Fl::wait(kStopPollSeconds);
    if (QorvFormsStopRequested()) {
      form.Close();
    }
  }
  g_mainForm = previous;
}

TQorvForm* QorvFormsGetMainForm() { return g_mainForm; }

void QorvFormsSyncDisplay() {
  if (QorvFormsHasDisplay()) {
    XSync(fl_display, False);
  }
}

bool QorvFormsIsInFront(TQorvForm& form) {
  auto* window = static_cast<Fl_Window*>(form.GetPeer());
  return window != nullptr && QorvFormsHasDisplay() && window->visible() &&
         Fl::first_window() == window && TQorvScreen::GetActiveForm() == &form;
}

bool QorvFormsBringToFront(TQorvForm& form) {
  auto* window = static_cast<Fl_Window*>(form.GetPeer());
  if (window == nullptr || !QorvFormsHasDisplay()) {
    return false;
  }
  // On a shown window show() maps it again when it was iconified and
  // raises it.
  window->show();
  Window xid = fl_xid(window);
  if (xid != 0) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = xid;
    event.xclient.message_type = XInternAtom(fl_display, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 1;  // asked by an application
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(fl_display, RootWindow(fl_display, fl_screen), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(fl_display);
  }
  // FLTK's own order follows focus events, which a display without a
  // window manager may never send: the raised window is made its first.
  Fl::first_window(window);
  TQorvScreen::Activate(&form);
  return true;
}

#if defined(__SANITIZE_ADDRESS__)
// The font library that FLTK draws text with keeps its caches for the life
// of the process; the leak checker of a sanitized build is told so.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
#endif
