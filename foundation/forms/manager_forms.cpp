/*
 * Two list and dialog helpers built on the platform forms layer. SelectFolder runs a folder dialog
 * and writes back the chosen folder only on success. AutoSizeListViewColumns measures headers and
 * items and sets only the column widths that change. Cut limits how much of any item text gets
 * measured.
 */
#include "foundation/forms/manager_forms.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/forms/forms_listview.h"
#include "platform/forms/forms_pickers.h"

namespace {

constexpr size_t kMeasuredLength = 128;
constexpr int32_t kMargin = 12;
constexpr int32_t kDefaultImageWidth = 18;
constexpr int32_t kCheckBoxWidth = 18;

// The text's first 128 characters (a pair of surrogates is not split).
std::u16string Cut(const std::u16string& text) {
  if (text.size() <= kMeasuredLength) {
    return text;
  }
  size_t length = kMeasuredLength;
  // A high surrogate at index 127 would lose its partner, so it is dropped too, and a 130-unit
  // text then gives 127 units.
  if (text[length - 1] >= 0xD800 && text[length - 1] <= 0xDBFF) {
    --length;
  }
  return text.substr(0, length);
}

}  // namespace

bool SelectFolder(const std::u16string& caption, const std::u16string& root,
                  std::u16string& folder) {
  TQorvFileDialog dialog;
  dialog.kind = TQorvFileDialogKind::kFolder;
  dialog.caption = caption;
  dialog.root = root;
  dialog.initialDir = root;
  dialog.fileName = folder;
  // On a cancelled dialog, folder keeps the caller's value.
  if (!QorvExecuteFileDialog(dialog)) {
    return false;
  }
  folder = dialog.fileName;
  return true;
}

void AutoSizeListViewColumns(TQorvListView& view) {
  view.BeginUpdate();
  TQorvFont font = view.GetFont();
  // Measuring uses the regular weight even when the view's font is bold.
  font.bold = false;
  int32_t imageWidth = kDefaultImageWidth;
  if (view.GetSmallImages() != nullptr) {
    imageWidth = view.GetSmallImages()->GetImageWidth();
  } else if (view.GetStateImages() != nullptr) {
    imageWidth = view.GetStateImages()->GetImageWidth();
  }
  if (view.GetCheckBoxes()) {
    imageWidth += kCheckBoxWidth;
  }
  int32_t columns = view.GetColumnCount();
  std::vector<int32_t> widths(static_cast<size_t>(columns));
  for (int32_t c = 0; c < columns; ++c) {
    // Headers set the minimum, for example a caption 50 pixels wide gives 62.
    widths[static_cast<size_t>(c)] = QorvTextWidth(font, view.GetColumn(c).caption) + kMargin;
  }
  if (columns > 0) {
    for (int32_t r = 0; r < view.GetItemCount(); ++r) {
      const TQorvListItem& item = *view.GetItem(r);
      widths[0] =
          std::max(widths[0], QorvTextWidth(font, Cut(item.GetCaption())) + imageWidth + kMargin);
      for (int32_t c = 1; c < columns; ++c) {
        widths[static_cast<size_t>(c)] =
            std::max(widths[static_cast<size_t>(c)],
                     QorvTextWidth(font, Cut(item.GetSubItem(c - 1))) + kMargin);
      }
    }
  }
  for (int32_t c = 0; c < columns; ++c) {
    // Unchanged widths are skipped, so no needless resize happens inside the BeginUpdate and
    // EndUpdate pair.
    if (view.GetColumn(c).width != widths[static_cast<size_t>(c)]) {
      view.SetColumnWidth(c, widths[static_cast<size_t>(c)]);
    }
  }
  view.EndUpdate();
}
