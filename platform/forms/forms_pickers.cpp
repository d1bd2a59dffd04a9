// The file and folder pickers: the driver's answer or FLTK's own chooser,
// then the checks that hold for both (default extension, a folder inside
// the root, an existing file to open).
#include "platform/forms/forms_pickers.h"

#include <FL/Fl.H>
#include <FL/Fl_File_Chooser.H>

#include <filesystem>
#include <system_error>
#include <vector>

#include "foundation/locale.h"
#include "foundation/strings.h"
#include "platform/forms/forms.h"
#include "platform/forms/forms_display.h"

namespace {

// Empty until QorvFormsSetFileDialogDriver sets it; while empty, QorvExecuteFileDialog uses FLTK's
// chooser.
TQorvFileDialogDriver g_driver;

// Every separator ends a part, so "a||b" gives "a", "", "b", a trailing separator gives a trailing
// empty part, and empty text gives one empty part.
std::vector<std::u16string> Split(const std::u16string& text, char16_t separator) {
  std::vector<std::u16string> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::u16string::npos ? end : end - start));
    if (end == std::u16string::npos) {
      return parts;
    }
    start = end + 1;
  }
}

std::u16string WithoutTrailingSlash(std::u16string path) {
  // Keeps a lone "/", so the root folder stays "/"; "/a//" becomes "/a".
  while (path.size() > 1 && path.back() == u'/') {
    path.pop_back();
  }
  return path;
}

// The path lies in the root folder or is it.
bool InsideRoot(const std::u16string& path, const std::u16string& root) {
  // An empty root admits any path.
  if (root.empty()) {
    return true;
  }
  std::u16string r = WithoutTrailingSlash(root);
  std::u16string p = WithoutTrailingSlash(path);
  // Root "/" admits any absolute path.
  if (r == u"/") {
    return !p.empty() && p[0] == u'/';
  }
  // The character after the prefix must be '/', so root "/data" accepts "/data" and "/data/x" but
  // not "/database".
  return p == r || (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == u'/');
}

bool IsDirectory(const std::u16string& path) {
  std::error_code error;
  // The error_code overload returns false for a missing or unreadable path instead of throwing.
  return !path.empty() && std::filesystem::is_directory(std::filesystem::path(ToUtf8(path)), error);
}

bool IsFile(const std::u16string& path) {
  std::error_code error;
  return !path.empty() &&
         std::filesystem::is_regular_file(std::filesystem::path(ToUtf8(path)), error);
}

// The chooser's own texts in the current language (FLTK keeps the
// pointers; the labels are static members of the chooser).
void TranslateChooser() {
  // The array is static so the c_str() pointers stay valid after return. Each call translates
  // again, picking up the current language.
  static std::string texts[7];
  const char16_t* keys[7] = {u"Forms->All Files (*)", u"Forms->Filename:",
                             u"Forms->Show:",         u"Forms->Save",
                             u"Forms->File Systems",  u"Forms->Favorites",
                             u"Forms->The file exists. Replace it?"};
  for (int i = 0; i < 7; ++i) {
    texts[i] = ToUtf8(QorvTranslate(keys[i]));
  }
  Fl_File_Chooser::all_files_label = texts[0].c_str();
  Fl_File_Chooser::filename_label = texts[1].c_str();
  Fl_File_Chooser::show_label = texts[2].c_str();
  Fl_File_Chooser::save_label = texts[3].c_str();
  Fl_File_Chooser::filesystems_label = texts[4].c_str();
  Fl_File_Chooser::favorites_label = texts[5].c_str();
  Fl_File_Chooser::existing_file_label = texts[6].c_str();
}

// FLTK's own chooser, run until it is closed; empty when cancelled.
std::u16string RunChooser(const TQorvFileDialog& dialog) {
  TranslateChooser();
  std::u16string start = dialog.fileName;
  // For a folder, the start is fileName if it is a folder, else initialDir if it is one, else
  // root.
  if (dialog.kind == TQorvFileDialogKind::kFolder) {
    if (!IsDirectory(start)) {
      start = IsDirectory(dialog.initialDir) ? dialog.initialDir : dialog.root;
    }
  } else if (start.find(u'/') == std::u16string::npos && !dialog.initialDir.empty()) {
    // A bare file name is put in initialDir with one slash: "/home/u" and "db.rbtdb" give
    // "/home/u/db.rbtdb".
    start = dialog.initialDir + (dialog.initialDir.back() == u'/' ? u"" : u"/") + start;
  }
  int type = Fl_File_Chooser::SINGLE;
  if (dialog.kind == TQorvFileDialogKind::kSave) {
    type = Fl_File_Chooser::CREATE;
  } else if (dialog.kind == TQorvFileDialogKind::kFolder) {
    type = Fl_File_Chooser::DIRECTORY;
  }
  std::string filter = QorvFltkFilter(dialog.filter);
  std::string title = ToUtf8(QorvStripAccelerator(dialog.caption));
  Fl_File_Chooser chooser(ToUtf8(start).c_str(), filter.empty() ? nullptr : filter.c_str(), type,
                          title.c_str());
  chooser.preview(0);
  chooser.show();
  // Pumps FLTK events until the chooser hides, which makes this call modal.
  while (chooser.shown()) {
    Fl::wait();
  }
  const char* chosen = chooser.value();
  return chosen != nullptr ? FromUtf8(chosen) : std::u16string();
}

}  // namespace

// Reads description and pattern parts in pairs; an unpaired last description is dropped.
// "Databases|*.rbtdb;*.bak|All|*" gives "Databases (*.{rbtdb,bak})" and "All (*)", separated by a
// tab.
std::string QorvFltkFilter(const std::u16string& filter) {
  if (filter.empty()) {
    return std::string();
  }
  std::vector<std::u16string> parts = Split(filter, u'|');
  std::string out;
  for (size_t i = 0; i + 1 < parts.size(); i += 2) {
    std::vector<std::u16string> patterns = Split(parts[i + 1], u';');
    std::u16string joined;
    for (const std::u16string& pattern : patterns) {
      if (!pattern.empty()) {
        joined += (joined.empty() ? u"" : u",") + pattern;
      }
    }
    // A pair whose patterns are all empty adds nothing.
    if (joined.empty()) {
      continue;
    }
    if (joined.find(u',') != std::u16string::npos) {
      // Several patterns: "*.{a,b}" when they share their "*." start, else
      // FLTK's alternatives "{x,y}".
      bool shared = true;
      std::u16string tails;
      for (const std::u16string& pattern : patterns) {
        if (pattern.empty()) {
          continue;
        }
        // "*" is shorter than "*." and fails this test, so "*.txt;*" gives "{*.txt,*}".
        if (pattern.compare(0, 2, u"*.") != 0) {
          shared = false;
          break;
        }
        tails += (tails.empty() ? u"" : u",") + pattern.substr(2);
      }
      joined = shared ? u"*.{" + tails + u"}" : u"{" + joined + u"}";
    }
    if (!out.empty()) {
      out += '\t';
    }
    out += ToUtf8(parts[i]) + " (" + ToUtf8(joined) + ")";
  }
  return out;
}

void QorvFormsSetFileDialogDriver(TQorvFileDialogDriver driver) { g_driver = std::move(driver); }

bool QorvExecuteFileDialog(TQorvFileDialog& dialog) {
  // Works on a copy: the caller's dialog changes only on success, when fileName is written at the
  // end.
  TQorvFileDialog asked = dialog;
  std::u16string chosen;
  if (g_driver) {
    if (!g_driver(asked)) {
      return false;
    }
    chosen = asked.fileName;
  } else {
    if (!QorvFormsOpenDisplay()) {
      return false;
    }
    while (true) {
      chosen = RunChooser(asked);
      if (chosen.empty()) {
        return false;
      }
      // An open picker asks again until an existing file is chosen.
      if (dialog.kind != TQorvFileDialogKind::kOpen || !dialog.mustExist || IsFile(chosen) ||
          (!dialog.defaultExtension.empty() && IsFile(chosen + u"." + dialog.defaultExtension))) {
        break;
      }
      asked.fileName = chosen;
    }
  }
  // A driver that returns true with an empty fileName counts as a cancel.
  if (chosen.empty()) {
    return false;
  }
  if (dialog.kind == TQorvFileDialogKind::kFolder) {
    chosen = WithoutTrailingSlash(chosen);
    // A folder outside the root fails, leaving the caller's dialog untouched.
    if (!InsideRoot(chosen, dialog.root)) {
      return false;
    }
  } else if (!dialog.defaultExtension.empty()) {
    size_t slash = chosen.rfind(u'/');
    std::u16string name = chosen.substr(slash == std::u16string::npos ? 0 : slash + 1);
    // Only the last path component is tested for a dot: "/d/x.y/name" gains the extension, while
    // "/d/name.old" is kept.
    if (name.find(u'.') == std::u16string::npos) {
      chosen += u"." + dialog.defaultExtension;
    }
  }
  dialog.fileName = chosen;
  return true;
}
