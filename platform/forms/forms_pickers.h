// The standard pickers of the forms layer: a file to open, a file to save
// to, a folder. On a display they are FLTK's own file chooser; a test (or
// a program without a display) installs a driver that answers them.
#pragma once

#include <functional>
#include <string>

enum class TQorvFileDialogKind { kOpen, kSave, kFolder };

// What a picker is asked and what it answers (fileName in and out).
struct TQorvFileDialog {
  TQorvFileDialogKind kind = TQorvFileDialogKind::kOpen;
  std::u16string caption;
  // Patterns as "Description|pattern;pattern|Description|pattern", as the
  // file dialogs of the system's forms give them ("*.rbtdb|*.rbtdb").
  std::u16string filter;
  // Added to a chosen name without an extension (without the dot: "rbtdb").
  std::u16string defaultExtension;
  // The folder shown first (the file name's folder, when it has one, wins).
  std::u16string initialDir;
  // Folder pickers: the chosen folder must lie inside it (empty: anywhere).
  std::u16string root;
  // In: the proposed file or folder; out: the chosen one.
  std::u16string fileName;
  // Open pickers: the chosen file must exist.
  bool mustExist = true;
};

// Shows the picker; true and fileName set when the user chose, false when
// cancelled, when a folder outside the root was chosen, or when there is
// neither a driver nor a display.
bool QorvExecuteFileDialog(TQorvFileDialog& dialog);

// Replaces the pickers: the driver answers (true and fileName set = chosen).
// An empty function restores the display's pickers.
using TQorvFileDialogDriver = std::function<bool(TQorvFileDialog&)>;
void QorvFormsSetFileDialogDriver(TQorvFileDialogDriver driver);

// The filter as FLTK's chooser reads it ("Description (*.a;*.b)\t..."),
// for the layer and its tests.
std::string QorvFltkFilter(const std::u16string& filter);
