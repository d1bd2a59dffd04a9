// The report-style list view of the forms layer, the small image list its
// rows and the tool bars take their pictures from, and text measuring.
//
// - TQorvListView: columns (caption, width) and rows (TQorvListItem:
//   caption, sub-items for the further columns, image, a user data
//   pointer, selected, and a drawing style: normal black or struck-out
//   red). Several rows selectable, whole-row selection, grid lines,
//   read-only, selection kept visible when unfocused; double click and
//   Enter handlers; a pop-up menu on a right click; BeginUpdate/EndUpdate
//   gather changes into one redraw. onDeletion runs for each row that goes
//   (the owner frees the row's data there), also for the rows left when
//   the form is destroyed (then while the whole form still exists).
// - TQorvImageList: pictures of a fixed size (16 x 16 by default), drawn
//   by code from a small set (TQorvPicture).
// - QorvTextWidth: a text's width in a font: measured with a display, a
//   fixed estimate without (so that logic that sizes columns gives the same
//   widths in tests).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/forms/forms.h"

class TQorvListView;
class TQorvPopupMenu;

// The pictures an image list can hold.
enum class TQorvPicture {
  kDatabase,     // a blue cylinder
  kWeb,          // a page with a globe
  kServer,       // a grey box
  kGlobe,        // a green globe
  kErpDatabase,  // an orange cylinder
  kStart,        // a green triangle
  kStop,         // a red square
  kSave,         // a floppy disk
  kAdd,          // a green plus
  kEdit,         // a pencil
  kRemove,       // a red cross
  kExit,         // a door with an arrow
  kUser,         // a person
  kSettings,     // a gear
  kInfo,         // a blue "i"
  kUpdate,       // two arrows in a circle
  kHome,         // a house
};

// Pictures of one size. No widget; Add it to the form.
class TQorvImageList : public TQorvControl {
public:
  TQorvImageList(TQorvContainer* parent, std::u16string name);
  // The index of the picture added.
  int32_t Add(TQorvPicture picture);
  int32_t GetCount() const { return static_cast<int32_t>(m_pictures.size()); }
  TQorvPicture GetPicture(int32_t index) const { return m_pictures.at(static_cast<size_t>(index)); }
  int32_t GetImageWidth() const { return m_width; }
  int32_t GetImageHeight() const { return m_height; }
  void SetImageSize(int32_t width, int32_t height);
  // Draws the picture with its top left corner at the window point (a
  // display is needed; nothing for an index outside the list).
  void Draw(int32_t index, int32_t x, int32_t y) const;

  void CreatePeer(int32_t, int32_t) override {}
  void PlacePeer() override {}

private:
  std::vector<TQorvPicture> m_pictures;
  int32_t m_width = 16;
  int32_t m_height = 16;
};

enum class TQorvListItemStyle { kNormal, kStruckOutRed };

class TQorvListItem {
public:
  TQorvListItem(TQorvListView* owner) : m_owner(owner) {}
  TQorvListItem(const TQorvListItem&) = delete;
  TQorvListItem& operator=(const TQorvListItem&) = delete;

  TQorvListView* GetOwner() const { return m_owner; }
  // The row's position, or -1 when it is no longer in the view.
  int32_t GetIndex() const;

  // The first column's text.
  const std::u16string& GetCaption() const { return m_caption; }
  void SetCaption(const std::u16string& caption);
  // The texts of the second and further columns.
  const std::vector<std::u16string>& GetSubItems() const { return m_subItems; }
  void SetSubItems(std::vector<std::u16string> subItems);
  void AddSubItem(const std::u16string& text);
  // Sets sub-item i (the column i + 1), adding empty ones before it.
  void SetSubItem(int32_t index, const std::u16string& text);
  // Empty for a sub-item the row does not have.
  std::u16string GetSubItem(int32_t index) const;
  // The text of the column (0: the caption).
  std::u16string GetColumnText(int32_t column) const;

  int32_t GetImageIndex() const { return m_imageIndex; }
  void SetImageIndex(int32_t index);
  void* GetData() const { return m_data; }
  void SetData(void* data) { m_data = data; }
  bool IsSelected() const { return m_selected; }
  void SetSelected(bool selected);
  TQorvListItemStyle GetStyle() const { return m_style; }
  void SetStyle(TQorvListItemStyle style);

private:
  friend class TQorvListView;
  void Changed();
  TQorvListView* m_owner;
  std::u16string m_caption;
  std::vector<std::u16string> m_subItems;
  int32_t m_imageIndex = -1;
  void* m_data = nullptr;
  bool m_selected = false;
  TQorvListItemStyle m_style = TQorvListItemStyle::kNormal;
};

struct TQorvListColumn {
  std::u16string caption;
  int32_t width = 50;
};

class TQorvListView : public TQorvControl {
public:
  using TQorvControl::TQorvControl;
  ~TQorvListView() override;
  bool IsFocusable() const override { return true; }

  // ---- Columns ----
  int32_t AddColumn(const std::u16string& caption, int32_t width);
  void ClearColumns();
  int32_t GetColumnCount() const { return static_cast<int32_t>(m_columns.size()); }
  const TQorvListColumn& GetColumn(int32_t index) const {
    return m_columns.at(static_cast<size_t>(index));
  }
  void SetColumnCaption(int32_t index, const std::u16string& caption);
  void SetColumnWidth(int32_t index, int32_t width);

  // ---- Rows ----
  TQorvListItem* AddItem();
  TQorvListItem* InsertItem(int32_t index);
  // onDeletion runs for the row before it goes.
  void DeleteItem(int32_t index);
  void Clear();
  int32_t GetItemCount() const { return static_cast<int32_t>(m_items.size()); }
  // Null for an index outside the rows.
  TQorvListItem* GetItem(int32_t index) const;
  int32_t IndexOf(const TQorvListItem* item) const;

  // ---- Selection ----
  int32_t GetSelCount() const;
  // The first selected row, or null.
  TQorvListItem* GetSelected() const;
  // Selects only that row (null: none).
  void SetSelected(TQorvListItem* item);
  void SelectAll();
  void ClearSelection();
  // The row that has (or last had) the keyboard's cursor, or null.
  TQorvListItem* GetItemFocused() const;
  void SetItemFocused(TQorvListItem* item);

  // ---- Options ----
  bool GetMultiSelect() const { return m_multiSelect; }
  // Turning it off keeps only the first selected row.
  void SetMultiSelect(bool value);
  bool GetRowSelect() const { return m_rowSelect; }
  void SetRowSelect(bool value);
  bool GetGridLines() const { return m_gridLines; }
  void SetGridLines(bool value);
  bool GetReadOnly() const { return m_readOnly; }
  void SetReadOnly(bool value) { m_readOnly = value; }
  bool GetHideSelection() const { return m_hideSelection; }
  void SetHideSelection(bool value);
  bool GetCheckBoxes() const { return m_checkBoxes; }
  void SetCheckBoxes(bool value);
  TQorvImageList* GetSmallImages() const { return m_smallImages; }
  void SetSmallImages(TQorvImageList* images);
  TQorvImageList* GetStateImages() const { return m_stateImages; }
  void SetStateImages(TQorvImageList* images);
  TQorvPopupMenu* GetPopupMenu() const { return m_popupMenu; }
  void SetPopupMenu(TQorvPopupMenu* menu) { m_popupMenu = menu; }

  // Changes between BeginUpdate and the matching EndUpdate are shown once,
  // at EndUpdate.
  void BeginUpdate();
  void EndUpdate();
  bool IsUpdating() const { return m_updating > 0; }

  std::function<void()> onDoubleClick;
  // Enter pressed in the view.
  std::function<void()> onReturn;
  std::function<void()> onSelectionChange;
  std::function<void(TQorvListItem&)> onDeletion;

  // ---- What the user does, as the widget reports it (also for tests) ----
  // A click on a row (-1: below the rows): as the mouse selects, with the
  // Ctrl (toggle) and Shift (range) keys.
  void ClickRow(int32_t row, bool ctrl, bool shift);
  // A right click: the row under it is selected (when it was not), then
  // the pop-up menu shows at the screen point.
  void RightClickRow(int32_t row, int32_t screenX, int32_t screenY);
  void DoubleClickRow(int32_t row);
  void PressReturn();
  void NoteColumnWidthFromPeer(int32_t index, int32_t width);

  void CreatePeer(int32_t windowLeft, int32_t windowTop) override;
  // Deletes the rows while the form still exists (onDeletion may use it).
  void FormDestroying() override { Clear(); }

protected:
  void ApplyToPeer(Fl_Widget& widget) override;

private:
  friend class TQorvListItem;
  void ItemChanged();
  void SelectionChanged();
  void Refresh();
  std::vector<TQorvListColumn> m_columns;
  std::vector<std::unique_ptr<TQorvListItem>> m_items;
  int32_t m_focused = -1;
  int32_t m_anchor = -1;
  bool m_multiSelect = false;
  bool m_rowSelect = false;
  bool m_gridLines = false;
  bool m_readOnly = false;
  bool m_hideSelection = true;
  bool m_checkBoxes = false;
  TQorvImageList* m_smallImages = nullptr;
  TQorvImageList* m_stateImages = nullptr;
  TQorvPopupMenu* m_popupMenu = nullptr;
  int32_t m_updating = 0;
  bool m_dirty = false;
  bool m_selectionDirty = false;
};

// The width in pixels of the text in the font: measured on the display
// when one is open, else estimated (every character of the Basic
// Multilingual Plane's wide scripts counts twice): a fixed width per
// character of (height * 7 + 7) / 15 pixels, one more when bold.
int32_t QorvTextWidth(const TQorvFont& font, const std::u16string& text);
// The same, in the control's font.
int32_t QorvTextWidth(const TQorvControl& control, const std::u16string& text);
