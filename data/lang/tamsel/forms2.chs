;;; The forms layer's main window, pickers and list view.
Forms->The window "%s" needs a display (DISPLAY).=窗口“%s”需要显示器（DISPLAY）。
