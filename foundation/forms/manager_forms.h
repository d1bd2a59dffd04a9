// Members of the foundation that only the desktop manager uses and that
// need the forms layer (this folder's library, qorvfoundationforms, links
// it): the folder picker and the fitting of a list view's columns.
// CQorvApp::CreateMainFormAndRun (foundation/app.h) runs through the same
// layer.
#pragma once

#include <string>

class TQorvListView;

// Asks for a folder (the forms layer's folder picker) with the caption,
// limited to the root (anywhere when empty), starting at the given folder
// when it exists. True and folder set (without a trailing separator) when
// the operator chose one; false and folder unchanged otherwise.
bool SelectFolder(const std::u16string& caption, const std::u16string& root,
                  std::u16string& folder);

// Fits the columns of the list view to their contents: each column at
// least as wide as its caption + 12; the first column as wide as each
// row's caption + the image width (the small images', else the state
// images', else 18; 18 more with check boxes) + 12; every further column as
// wide as each row's text in it + 12. Texts are measured in the view's
// font, plain, cut to their first 128 characters. Only the widths that
// change are set.
void AutoSizeListViewColumns(TQorvListView& view);
