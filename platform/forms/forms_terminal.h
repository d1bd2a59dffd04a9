// A form asked on the terminal, for programs that run where no display can
// be opened (the database server's add-administrator mode over ssh).
//
// The form's caption and description are printed, then each visible,
// enabled, writable edit is asked in turn with its prompt (a labeled edit's
// label); an edit with a password character is read without echo. Then the
// default button is pressed, exactly as in the window: the form's own
// checks run and their message boxes are written to the terminal. When the
// form stays open, the questions start again at the edit that got the
// focus (or at the first). Ctrl-C, Ctrl-D on an empty answer, the end of
// the input, or a stop request to the program (WM_QUIT, WM_CLOSE: SIGTERM,
// SIGINT, SIGHUP of a server program) cancel. The terminal is the process's controlling terminal
// (/dev/tty), whatever its standard streams are.
#pragma once

#include <cstdint>
#include <string>

class TQorvForm;

// Runs the form on the terminal until its modal result is set. False when
// the process has no terminal (nothing is asked then).
bool QorvRunFormOnTerminal(TQorvForm& form);

// True when the process has a controlling terminal that can be opened.
bool QorvHasTerminal();
