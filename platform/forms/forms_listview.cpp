// The list view's rows, columns and selection, the image list's contents
// and the text-width estimate, without a display. The widgets and the
// pictures' drawing live in forms_listview_fltk.cpp.
#include "platform/forms/forms_listview.h"

#include <algorithm>

#include "platform/forms/forms_display.h"
#include "platform/forms/forms_menus.h"

// The width measured on the display (forms_listview_fltk.cpp).
int32_t QorvFltkTextWidth(const TQorvFont& font, const std::u16string& text);

// ---- TQorvImageList ----

TQorvImageList::TQorvImageList(TQorvContainer* parent, std::u16string name)
    : TQorvControl(parent, std::move(name)) {}

// Duplicates are allowed. The returned index is the count after the push minus one, so the first
// picture added gets 0.
int32_t TQorvImageList::Add(TQorvPicture picture) {
  m_pictures.push_back(picture);
  return GetCount() - 1;
}

// Each side is raised to at least 1, so (0, -5) gives a 1 x 1 size. No view using the list is
// refreshed here.
void TQorvImageList::SetImageSize(int32_t width, int32_t height) {
  m_width = std::max(1, width);
  m_height = std::max(1, height);
}

// ---- TQorvListItem ----

int32_t TQorvListItem::GetIndex() const {
  // IndexOf is a linear search. A row that DeleteItem detached has a null owner, so it answers -1.
  return m_owner != nullptr ? m_owner->IndexOf(this) : -1;
}

void TQorvListItem::SetCaption(const std::u16string& caption) {
  m_caption = caption;
  Changed();
}

void TQorvListItem::SetSubItems(std::vector<std::u16string> subItems) {
  m_subItems = std::move(subItems);
  Changed();
}

void TQorvListItem::AddSubItem(const std::u16string& text) {
  m_subItems.push_back(text);
  Changed();
}

// A negative index is ignored. An index past the end pads with empty strings: on a row with no
// sub-items, SetSubItem(2, "x") leaves {"", "", "x"}.
void TQorvListItem::SetSubItem(int32_t index, const std::u16string& text) {
  if (index < 0) {
    return;
  }
  if (static_cast<size_t>(index) >= m_subItems.size()) {
    m_subItems.resize(static_cast<size_t>(index) + 1);
  }
  m_subItems[static_cast<size_t>(index)] = text;
  Changed();
}

std::u16string TQorvListItem::GetSubItem(int32_t index) const {
  if (index < 0 || static_cast<size_t>(index) >= m_subItems.size()) {
    return std::u16string();
  }
  return m_subItems[static_cast<size_t>(index)];
}

// Column 2 maps to sub-item 1. A negative column maps to a negative sub-item index and so gives an
// empty string.
std::u16string TQorvListItem::GetColumnText(int32_t column) const {
  return column == 0 ? m_caption : GetSubItem(column - 1);
}

void TQorvListItem::SetImageIndex(int32_t index) {
  m_imageIndex = index;
  Changed();
}

// In single-select mode the others are cleared first, which raises one SelectionChanged, and this
// row's change raises another. A row with no owner only flips its flag.
void TQorvListItem::SetSelected(bool selected) {
  if (selected == m_selected) {
    return;
  }
  if (selected && m_owner != nullptr && !m_owner->GetMultiSelect()) {
    m_owner->ClearSelection();
  }
  m_selected = selected;
  if (m_owner != nullptr) {
    m_owner->SelectionChanged();
  }
}

void TQorvListItem::SetStyle(TQorvListItemStyle style) {
  m_style = style;
  Changed();
}

// A detached row (null owner) changes without any redraw.
void TQorvListItem::Changed() {
  if (m_owner != nullptr) {
    m_owner->ItemChanged();
  }
}

// ---- TQorvListView ----

TQorvListView::~TQorvListView() {
  // The owner frees each row's data in onDeletion.
  m_updating = 1;
  // Setting m_updating to 1 first means Clear's own BeginUpdate/EndUpdate pair takes it to 2 and
  // back to 1, never to 0, so the destructor makes no peer update and calls no onSelectionChange.
  // onDeletion still runs for each row.
  Clear();
}

// A negative width is stored as 0. The result is the new column's index.
int32_t TQorvListView::AddColumn(const std::u16string& caption, int32_t width) {
  m_columns.push_back({caption, std::max(0, width)});
  Refresh();
  return GetColumnCount() - 1;
}

void TQorvListView::ClearColumns() {
  m_columns.clear();
  Refresh();
}

void TQorvListView::SetColumnCaption(int32_t index, const std::u16string& caption) {
  if (index >= 0 && index < GetColumnCount()) {
    m_columns[static_cast<size_t>(index)].caption = caption;
    Refresh();
  }
}

void TQorvListView::SetColumnWidth(int32_t index, int32_t width) {
  if (index >= 0 && index < GetColumnCount()) {
    m_columns[static_cast<size_t>(index)].width = std::max(0, width);
    Refresh();
  }
}

TQorvListItem* TQorvListView::AddItem() { return InsertItem(GetItemCount()); }

// The index is clamped: -3 becomes 0, and 99 with 4 rows becomes 4, an append. Focus and anchor at
// or after the index move up one so they keep naming the same row; a focus on row 2 with an insert
// at 1 becomes 3.
TQorvListItem* TQorvListView::InsertItem(int32_t index) {
  index = std::clamp(index, 0, GetItemCount());
  m_items.insert(m_items.begin() + index, std::make_unique<TQorvListItem>(this));
  if (m_focused >= index) {
    ++m_focused;
  }
  if (m_anchor >= index) {
    ++m_anchor;
  }
  Refresh();
  return m_items[static_cast<size_t>(index)].get();
}

// onDeletion sees the row while it is still in the list. The focus or anchor on the deleted row
// becomes -1, and those after it move down one. Only a deleted selected row raises
// SelectionChanged.
void TQorvListView::DeleteItem(int32_t index) {
  if (index < 0 || index >= GetItemCount()) {
    return;
  }
  TQorvListItem& item = *m_items[static_cast<size_t>(index)];
  if (onDeletion) {
    onDeletion(item);
  }
  bool wasSelected = item.m_selected;
  item.m_owner = nullptr;
  m_items.erase(m_items.begin() + index);
  if (m_focused == index) {
    m_focused = -1;
  } else if (m_focused > index) {
    --m_focused;
  }
  if (m_anchor == index) {
    m_anchor = -1;
  } else if (m_anchor > index) {
    --m_anchor;
  }
  Refresh();
  if (wasSelected) {
    SelectionChanged();
  }
}

// Rows go from the last, so the remaining indices never shift. The pair around the loop turns the
// per-row refreshes into one peer update at the end.
void TQorvListView::Clear() {
  BeginUpdate();
  while (!m_items.empty()) {
    DeleteItem(GetItemCount() - 1);
  }
  m_focused = -1;
  m_anchor = -1;
  EndUpdate();
}

TQorvListItem* TQorvListView::GetItem(int32_t index) const {
  if (index < 0 || index >= GetItemCount()) {
    return nullptr;
  }
  return m_items[static_cast<size_t>(index)].get();
}

// Null or a row of another view gives -1.
int32_t TQorvListView::IndexOf(const TQorvListItem* item) const {
  for (size_t i = 0; i < m_items.size(); ++i) {
    if (m_items[i].get() == item) {
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

int32_t TQorvListView::GetSelCount() const {
  return static_cast<int32_t>(std::count_if(
      m_items.begin(), m_items.end(), [](const auto& item) { return item->m_selected; }));
}

TQorvListItem* TQorvListView::GetSelected() const {
  for (const auto& item : m_items) {
    if (item->m_selected) {
      return item.get();
    }
  }
  return nullptr;
}

// Every row is compared, so null clears all. A row from another view also clears all, and IndexOf
// sets focus and anchor to -1. Multi-select mode is not consulted here.
void TQorvListView::SetSelected(TQorvListItem* item) {
  bool changed = false;
  for (const auto& row : m_items) {
    bool selected = row.get() == item;
    if (row->m_selected != selected) {
      row->m_selected = selected;
      changed = true;
    }
  }
  if (item != nullptr) {
    m_focused = IndexOf(item);
    m_anchor = m_focused;
  }
  if (changed) {
    SelectionChanged();
  }
}

// Does nothing in single-select mode.
void TQorvListView::SelectAll() {
  if (!m_multiSelect) {
    return;
  }
  bool changed = false;
  for (const auto& row : m_items) {
    // The flag is computed before the row is set, so it reflects whether any row was unselected.
    changed = changed || !row->m_selected;
    row->m_selected = true;
  }
  if (changed) {
    SelectionChanged();
  }
}

void TQorvListView::ClearSelection() {
  bool changed = false;
  for (const auto& row : m_items) {
    changed = changed || row->m_selected;
    row->m_selected = false;
  }
  if (changed) {
    SelectionChanged();
  }
}

TQorvListItem* TQorvListView::GetItemFocused() const { return GetItem(m_focused); }

// A row not in this view sets the focus to -1. The anchor is left unchanged.
void TQorvListView::SetItemFocused(TQorvListItem* item) {
  m_focused = IndexOf(item);
  Refresh();
}

// Turning it off with rows 1 and 3 selected keeps row 1, which SetSelected also makes the focus
// and the anchor.
void TQorvListView::SetMultiSelect(bool value) {
  m_multiSelect = value;
  if (!value) {
    TQorvListItem* first = GetSelected();
    if (first != nullptr && GetSelCount() > 1) {
      SetSelected(first);
    }
  }
}

void TQorvListView::SetRowSelect(bool value) {
  m_rowSelect = value;
  Refresh();
}

void TQorvListView::SetGridLines(bool value) {
  m_gridLines = value;
  Refresh();
}

void TQorvListView::SetHideSelection(bool value) {
  m_hideSelection = value;
  Refresh();
}

void TQorvListView::SetCheckBoxes(bool value) {
  m_checkBoxes = value;
  Refresh();
}

void TQorvListView::SetSmallImages(TQorvImageList* images) {
  m_smallImages = images;
  Refresh();
}

void TQorvListView::SetStateImages(TQorvImageList* images) {
  m_stateImages = images;
  Refresh();
}

void TQorvListView::BeginUpdate() { ++m_updating; }

// An unmatched EndUpdate is ignored. Only the outermost one flushes: first one peer update, then
// one onSelectionChange.
void TQorvListView::EndUpdate() {
  if (m_updating == 0) {
    return;
  }
  if (--m_updating == 0) {
    if (m_dirty) {
      m_dirty = false;
      UpdatePeer();
    }
    if (m_selectionDirty) {
      m_selectionDirty = false;
      if (onSelectionChange) {
        onSelectionChange();
      }
    }
  }
}

// All changes are gathered into one update. With an anchor of 2, a Shift click on row 5 selects
// rows 2 to 5 and clears the others, unless Ctrl keeps them. The anchor stays at 2, so the next
// Shift click measures from it. Shift without multi-select or without an anchor falls through to
// the Ctrl toggle or a plain click.
void TQorvListView::ClickRow(int32_t row, bool ctrl, bool shift) {
  if (!IsEnabled()) {
    return;
  }
  BeginUpdate();
  TQorvListItem* item = GetItem(row);
  if (item == nullptr) {
    // A click below the rows leaves a multiple selection empty.
    if (!ctrl && !shift) {
      ClearSelection();
    }
  } else if (m_multiSelect && shift && m_anchor >= 0) {
    int32_t from = std::min(m_anchor, row);
    int32_t to = std::max(m_anchor, row);
    for (int32_t i = 0; i < GetItemCount(); ++i) {
      bool selected = (i >= from && i <= to) || (ctrl && m_items[static_cast<size_t>(i)]->m_selected);
      if (m_items[static_cast<size_t>(i)]->m_selected != selected) {
        m_items[static_cast<size_t>(i)]->m_selected = selected;
        // Inside the update this only marks the view dirty, so many changed rows give one
        // callback.
        SelectionChanged();
      }
    }
    m_focused = row;
  } else if (m_multiSelect && ctrl) {
    item->m_selected = !item->m_selected;
    SelectionChanged();
    m_focused = row;
    m_anchor = row;
  } else {
    SetSelected(item);
  }
  Refresh();
  EndUpdate();
}

// Clicking an already selected row keeps a multiple selection for the menu. The menu also shows
// for row -1.
void TQorvListView::RightClickRow(int32_t row, int32_t screenX, int32_t screenY) {
  if (!IsEnabled()) {
    return;
  }
  TQorvListItem* item = GetItem(row);
  if (item != nullptr && !item->m_selected) {
    ClickRow(row, false, false);
  }
  if (m_popupMenu != nullptr) {
    m_popupMenu->Popup(screenX, screenY);
  }
}

void TQorvListView::DoubleClickRow(int32_t row) {
  if (!IsEnabled()) {
    return;
  }
  // As for the right click, a selected row is not clicked again, so a multiple selection survives
  // the double click.
  if (GetItem(row) != nullptr && !GetItem(row)->m_selected) {
    ClickRow(row, false, false);
  }
  if (onDoubleClick) {
    onDoubleClick();
  }
}

void TQorvListView::PressReturn() {
  if (IsEnabled() && onReturn) {
    onReturn();
  }
}

// There is no Refresh here, because the widget already shows that width.
void TQorvListView::NoteColumnWidthFromPeer(int32_t index, int32_t width) {
  if (index >= 0 && index < GetColumnCount()) {
    m_columns[static_cast<size_t>(index)].width = std::max(0, width);
  }
}

void TQorvListView::ItemChanged() { Refresh(); }

// During an update both flags are set, so EndUpdate does the peer update and the callback once.
void TQorvListView::SelectionChanged() {
  if (m_updating > 0) {
    m_selectionDirty = true;
    m_dirty = true;
    return;
  }
  UpdatePeer();
  if (onSelectionChange) {
    onSelectionChange();
  }
}

// UpdatePeer is deferred while an update is open.
void TQorvListView::Refresh() {
  if (m_updating > 0) {
    m_dirty = true;
    return;
  }
  UpdatePeer();
}

// ---- Text width ----

namespace {

// Characters of the wide scripts (CJK, Hangul, full-width forms) take two
// cells.
bool IsWide(char16_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6);
}

}  // namespace

int32_t QorvTextWidth(const TQorvFont& font, const std::u16string& text) {
  if (QorvFormsHasDisplay()) {
    return QorvFltkTextWidth(font, text);
  }
  // The per-character width is max(1, (height * 7 + 7) / 15), plus one when bold. For height 13,
  // (91 + 7) / 15 = 6, so "AB" is 12 pixels, or 14 when bold. Height 0 gives 1.
  int32_t per = std::max(1, (font.height * 7 + 7) / 15) + (font.bold ? 1 : 0);
  int32_t width = 0;
  for (char16_t c : text) {
    // The first half of a surrogate pair is outside every IsWide range, so a whole pair counts as
    // one narrow character.
    if (c >= 0xDC00 && c <= 0xDFFF) {
      continue;  // the second half of a pair counts with the first
    }
    width += IsWide(c) ? 2 * per : per;
  }
  return width;
}

int32_t QorvTextWidth(const TQorvControl& control, const std::u16string& text) {
  return QorvTextWidth(control.GetFont(), text);
}
