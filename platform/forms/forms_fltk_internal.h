// What the FLTK files of the forms layer share: the widget base that
// reports focus changes back to its control, the font mapping, and the
// common state pushed to every widget. Only the layer's own .cpp files
// include it, after the system's headers (FLTK's X11 header defines
// Xlib's macros).
#pragma once

#include <FL/Enumerations.H>
#include <FL/Fl.H>
#include <FL/Fl_Widget.H>

#include <string>

#include "platform/forms/forms.h"

// The FLTK face of a font of the layer.
Fl_Font QorvFltkFont(const TQorvFont& font);
// Records that the control's widget took the keyboard focus.
void QorvFltkNoteFocus(TQorvControl* control);
// Font, enabled, visible and hint of the control, pushed to the widget.
void QorvFltkApplyCommon(TQorvControl& control, Fl_Widget& widget);
// The control's caption as the widget's label, when it differs.
void QorvFltkApplyText(TQorvControl& control, Fl_Widget& widget);

// A widget of a control: reports focus changes to the control.
template <typename W>
class QorvPeer : public W {
public:
  QorvPeer(TQorvControl* control, int x, int y, int w, int h)
      : W(x, y, w, h), m_control(control) {}
  int handle(int event) override {
    int used = W::handle(event);
    if (event == FL_FOCUS && used) {
      QorvFltkNoteFocus(m_control);
    }
    return used;
  }

protected:
  TQorvControl* m_control;
};
