// The FLTK side of the list view (a table drawn row by row from the
// control's rows), the image list's pictures, and text measuring.
#include "platform/forms/forms_listview.h"
#include "platform/forms/forms_display.h"

#include <FL/Fl.H>
#include <FL/Fl_Table.H>
#include <FL/fl_draw.H>

#include <algorithm>
#include <cmath>
#include <string>

#include "foundation/strings.h"
#include "platform/forms/forms_fltk_internal.h"

namespace {

// Every row gets this height. It is also the divisor that turns the table's inner height (tih)
// into a count of visible rows for Page Up, Page Down and ShowRow; for example, tih 200 gives 10
// rows.
constexpr int kRowHeight = 20;
constexpr int kHeaderHeight = 22;
// The longest text drawn in a cell (longer ones are cut; nobody reads past
// it and FLTK measures every character of what it is given).
constexpr size_t kMaxCellText = 1024;

// An FLTK table that holds no row data of its own. Each draw_cell asks the TQorvListView for the
// cell's text and state, and mouse and key input goes back to the view through ClickRow,
// RightClickRow, DoubleClickRow and PressReturn.
class ListViewPeer : public QorvPeer<Fl_Table> {
public:
  // Turns on one header row with resizable column borders and no row header. end() closes the
  // group so that widgets created afterwards are not added as children of the table.
  ListViewPeer(TQorvListView* view, int x, int y, int w, int h)
      : QorvPeer<Fl_Table>(view, x, y, w, h), m_view(view) {
    box(FL_DOWN_FRAME);
    color(FL_BACKGROUND2_COLOR);
    col_header(1);
    col_header_height(kHeaderHeight);
    col_resize(1);
    row_header(0);
    row_height_all(kRowHeight);
    end();
  }

  // The control's columns and rows, counted again.
  void Sync() {
    // Each count and width is compared before it is set, so a Sync with nothing changed does not
    // make the table lay itself out again.
    int columns = m_view->GetColumnCount();
    if (cols() != columns) {
      cols(columns);
    }
    for (int c = 0; c < columns; ++c) {
      int width = m_view->GetColumn(c).width;
      if (col_width(c) != width) {
        col_width(c, width);
      }
    }
    int count = m_view->GetItemCount();
    if (rows() != count) {
      rows(count);
      // Once the row count changes, kRowHeight is applied to every row again, the new ones
      // included.
      row_height_all(kRowHeight);
    }
    // Redraws even when no count changed, because a row's text, style or selection may have
    // changed.
    redraw();
  }

  int handle(int event) override {
    switch (event) {
      // Selection colours and the dotted focus lines depend on Fl::focus(), so a change of focus
      // needs a redraw. Returning 1 accepts the focus.
      case FL_FOCUS:
      case FL_UNFOCUS:
        redraw();
        QorvPeer<Fl_Table>::handle(event);
        return 1;
      case FL_PUSH: {
        int row = -1;
        int col = -1;
        ResizeFlag resize = RESIZE_NONE;
        // Tells where the press landed: on a cell, on the empty table area below the rows, on a
        // header, or on a column border being dragged.
        TableContext context = cursor2rowcol(row, col, resize);
        // Presses that are neither on a cell nor on the empty area, and any press that starts a
        // column resize, go to Fl_Table.
        if (context == CONTEXT_COL_HEADER || resize != RESIZE_NONE ||
            (context != CONTEXT_CELL && context != CONTEXT_TABLE)) {
          // Column headers (and their borders, to resize) and scroll bars.
          return QorvPeer<Fl_Table>::handle(event);
        }
        // Taking focus here is what lets the arrow keys reach HandleKey afterwards.
        if (Fl::focus() != this) {
          take_focus();
        }
        // A press on the empty area becomes row -1. The view treats it as a click below the rows,
        // which clears the selection.
        if (context != CONTEXT_CELL) {
          row = -1;
        }
        if (Fl::event_button() == FL_RIGHT_MOUSE) {
          m_view->RightClickRow(row, Fl::event_x_root(), Fl::event_y_root());
        } else if (Fl::event_button() == FL_LEFT_MOUSE) {
          // event_clicks() above zero marks a double click. It is reset so that a third quick
          // click counts as a plain click again. A double click on the empty area falls through to
          // ClickRow(-1).
          if (Fl::event_clicks() > 0 && row >= 0) {
            Fl::event_clicks(0);
            m_view->DoubleClickRow(row);
          } else {
            m_view->ClickRow(row, (Fl::event_state() & FL_CTRL) != 0,
                             (Fl::event_state() & FL_SHIFT) != 0);
          }
        }
        return 1;
      }
      case FL_RELEASE:
      case FL_DRAG: {
        // Fl_Table resizes the column while the border is dragged. The loop below then reports
        // each width that now differs, for example column 1 dragged from 120 to 150 sends
        // NoteColumnWidthFromPeer(1, 150). It is bounded by both column counts in case they
        // disagree.
        int used = QorvPeer<Fl_Table>::handle(event);
        // A column border dragged: the widths go back to the control.
        for (int c = 0; c < cols() && c < m_view->GetColumnCount(); ++c) {
          if (col_width(c) != m_view->GetColumn(c).width) {
            m_view->NoteColumnWidthFromPeer(c, col_width(c));
          }
        }
        return used;
      }
      case FL_KEYBOARD:
        return HandleKey();
      default:
        return QorvPeer<Fl_Table>::handle(event);
    }
  }

protected:
  // Called by Fl_Table for each visible header and cell. Other contexts, such as row headers or
  // the start and end of a draw pass, paint nothing.
  void draw_cell(TableContext context, int R, int C, int X, int Y, int W, int H) override {
    switch (context) {
      case CONTEXT_COL_HEADER:
        DrawHeader(C, X, Y, W, H);
        return;
      case CONTEXT_CELL:
        DrawCell(R, C, X, Y, W, H);
        return;
      default:
        return;
    }
  }

private:
  // Works out a target row from the focused item. With no focused item, current is -1, so Up gives
  // max(0, -2) = 0 and Down gives min(count - 1, 0) = 0. A page step is the visible rows minus
  // one, at least 1; with tih 200 that is 9 rows.
  int HandleKey() {
    int key = Fl::event_key();
    bool shift = (Fl::event_state() & FL_SHIFT) != 0;
    bool ctrl = (Fl::event_state() & FL_CTRL) != 0;
    int count = m_view->GetItemCount();
    TQorvListItem* focused = m_view->GetItemFocused();
    int current = focused != nullptr ? focused->GetIndex() : -1;
    int target = -1;
    switch (key) {
      case FL_Enter:
      case FL_KP_Enter:
        m_view->PressReturn();
        return 1;
      case FL_Up:
        target = std::max(0, current - 1);
        break;
      case FL_Down:
        // With no rows, count - 1 is -1, so the target stays negative and the check below consumes
        // the key without doing anything.
        target = std::min(count - 1, current + 1);
        break;
      case FL_Home:
        target = 0;
        break;
      case FL_End:
        target = count - 1;
        break;
      case FL_Page_Up:
        target = std::max(0, current - std::max(1, tih / kRowHeight - 1));
        break;
      case FL_Page_Down:
        target = std::min(count - 1, current + std::max(1, tih / kRowHeight - 1));
        break;
      default:
        // Ctrl+A selects every row. Every other key is left to Fl_Table.
        if (ctrl && (key == 'a' || key == 'A')) {
          m_view->SelectAll();
          return 1;
        }
        return QorvPeer<Fl_Table>::handle(FL_KEYBOARD);
    }
    if (count == 0 || target < 0) {
      return 1;
    }
    // Moves the focus as a click would. Shift extends the selection from the anchor, and Ctrl is
    // never passed on.
    m_view->ClickRow(target, false, shift);
    ShowRow(target);
    return 1;
  }

  // toprow and botrow are the first and one-past-last visible rows. A row above the view is
  // scrolled to the top. A row below it becomes the last visible row: with 10 rows visible, row 25
  // gives row_position(16), which shows rows 16 to 25.
  void ShowRow(int row) {
    if (row < toprow) {
      row_position(row);
    } else if (row > botrow - 1 && botrow >= 0) {
      row_position(std::max(0, row - std::max(1, tih / kRowHeight) + 1));
    }
  }

  // Clipped so that a long caption cannot spill into the next header. Header cells past the
  // control's column count get only the box.
  void DrawHeader(int C, int X, int Y, int W, int H) {
    fl_push_clip(X, Y, W, H);
    fl_draw_box(FL_THIN_UP_BOX, X, Y, W, H, FL_BACKGROUND_COLOR);
    if (C < m_view->GetColumnCount()) {
      TQorvFont font = m_view->GetFont();
      fl_font(QorvFltkFont(font), font.height);
      fl_color(FL_FOREGROUND_COLOR);
      std::string text = ToUtf8(m_view->GetColumn(C).caption);
      fl_draw(text.c_str(), X + 4, Y, W - 8, H, FL_ALIGN_LEFT | FL_ALIGN_CLIP, nullptr, 0);
    }
    fl_pop_clip();
  }

  // Draws in order: background, icon, text, strike line, grid lines, focus lines. Each later step
  // paints over the earlier ones inside the cell's clip.
  void DrawCell(int R, int C, int X, int Y, int W, int H) {
    TQorvListItem* item = m_view->GetItem(R);
    if (item == nullptr) {
      return;
    }
    bool focused = Fl::focus() == this;
    // A selected row is highlighted while the table has focus, or always when HideSelection is
    // off. Without row select, only column 0 shows it.
    bool highlighted = item->IsSelected() && (focused || !m_view->GetHideSelection()) &&
                       (m_view->GetRowSelect() || C == 0);
    Fl_Color background = FL_BACKGROUND2_COLOR;
    if (highlighted) {
      // Without focus the selection is shown in a neutral grey instead of the system selection
      // colour.
      background = focused ? FL_SELECTION_COLOR : fl_rgb_color(0xd0, 0xd0, 0xd0);
    }
    fl_push_clip(X, Y, W, H);
    fl_color(background);
    fl_rectf(X, Y, W, H);
    int left = X + 3;
    TQorvImageList* images = m_view->GetSmallImages();
    // The icon is drawn only in column 0. The text is moved past the image width even when the
    // index is out of range, so captions line up in every row.
    if (C == 0 && images != nullptr) {
      int index = item->GetImageIndex();
      if (index >= 0 && index < images->GetCount()) {
        // Centred vertically: a 16-pixel image in a 20-pixel row starts 2 pixels down.
        images->Draw(index, left, Y + (H - images->GetImageHeight()) / 2);
      }
      left += images->GetImageWidth() + 3;
    }
    // Struck-out rows use red text. On a focused highlight they switch to a light red so the text
    // stays readable on the selection colour.
    bool struck = item->GetStyle() == TQorvListItemStyle::kStruckOutRed;
    Fl_Color text = struck ? FL_RED : FL_BLACK;
    if (highlighted && focused) {
      text = struck ? fl_rgb_color(0xff, 0xc0, 0xc0) : FL_WHITE;
    }
    TQorvFont font = m_view->GetFont();
    fl_font(QorvFltkFont(font), font.height);
    fl_color(text);
    std::u16string shown = item->GetColumnText(C);
    // Cut in UTF-16 units before conversion, so FLTK never measures more than kMaxCellText units.
    if (shown.size() > kMaxCellText) {
      shown.resize(kMaxCellText);
    }
    std::string bytes = ToUtf8(shown);
    // The width from the text's start to 3 pixels before the cell's right edge.
    int room = X + W - left - 3;
    fl_draw(bytes.c_str(), left, Y, room, H, FL_ALIGN_LEFT | FL_ALIGN_CLIP, nullptr, 0);
    if (struck && !bytes.empty()) {
      // The strike line follows the drawn text's width but never runs past room. It sits one pixel
      // below the middle of the row.
      int width = std::min(room, static_cast<int>(std::ceil(fl_width(bytes.c_str()))));
      int middle = Y + H / 2 + 1;
      fl_line(left, middle, left + width, middle);
    }
    // Only the bottom and right edges are drawn, so neighbouring cells share one line between
    // them.
    if (m_view->GetGridLines()) {
      fl_color(fl_rgb_color(0xd8, 0xd8, 0xd8));
      fl_xyline(X, Y + H - 1, X + W - 1);
      fl_yxline(X + W - 1, Y, Y + H - 1);
    }
    // The focused item in a focused table gets dotted top and bottom lines, white over a highlight
    // and dark otherwise. fl_line_style(0) restores the solid style for later drawing.
    if (focused && m_view->GetItemFocused() == item && (m_view->GetRowSelect() || C == 0)) {
      fl_color(highlighted ? FL_WHITE : FL_DARK3);
      fl_line_style(FL_DOT);
      fl_xyline(X, Y, X + W - 1);
      fl_xyline(X, Y + H - 1, X + W - 1);
      fl_line_style(0);
    }
    fl_pop_clip();
  }

  // The control this peer draws and reports to.
  TQorvListView* m_view;
};

// ---- The pictures, drawn on a 16 x 16 grid scaled to the list's size ----

struct Pen {
  // Pixel origin of the picture.
  int x;
  int y;
  // Pixels per grid unit, so 16 units span the image.
  double scale;
  // Grid to pixels, rounded: with scale 1.5, v = 3 gives x + lround(4.5) = x + 5.
  int X(double v) const { return x + static_cast<int>(std::lround(v * scale)); }
  int Y(double v) const { return y + static_cast<int>(std::lround(v * scale)); }
  // A size never drops below one pixel, so thin parts still show when the image is small.
  int S(double v) const { return std::max(1, static_cast<int>(std::lround(v * scale))); }
  void Rect(double l, double t, double w, double h, Fl_Color c) const {
    fl_color(c);
    fl_rectf(X(l), Y(t), S(w), S(h));
  }
  void Frame(double l, double t, double w, double h, Fl_Color c) const {
    fl_color(c);
    fl_rect(X(l), Y(t), S(w), S(h));
  }
  // A filled full ellipse inside the scaled box.
  void Pie(double l, double t, double w, double h, Fl_Color c) const {
    fl_color(c);
    fl_pie(X(l), Y(t), S(w), S(h), 0, 360);
  }
  void Arc(double l, double t, double w, double h, Fl_Color c) const {
    fl_color(c);
    fl_arc(X(l), Y(t), S(w), S(h), 0, 360);
  }
  void Line(double x1, double y1, double x2, double y2, Fl_Color c) const {
    fl_color(c);
    fl_line(X(x1), Y(y1), X(x2), Y(y2));
  }
  void Triangle(double x1, double y1, double x2, double y2, double x3, double y3,
                Fl_Color c) const {
    fl_color(c);
    fl_polygon(X(x1), Y(y1), X(x2), Y(y2), X(x3), Y(y3));
  }
};

// A filled body and a bottom ellipse, then the top ellipse drawn over them, then a dark outline of
// the top and both sides.
void DrawCylinder(const Pen& p, Fl_Color body, Fl_Color top) {
  p.Rect(3, 4, 10, 9, body);
  p.Pie(3, 10, 10, 5, body);
  p.Pie(3, 2, 10, 5, top);
  p.Arc(3, 2, 10, 5, FL_DARK3);
  p.Line(3, 4.5, 3, 12.5, FL_DARK3);
  p.Line(13, 4.5, 13, 12.5, FL_DARK3);
}

// A filled circle with an equator, a meridian and an inner ellipse, placed at (l, t) with the
// given size in grid units.
void DrawGlobe(const Pen& p, double l, double t, double size) {
  p.Pie(l, t, size, size, fl_rgb_color(0x3c, 0x9a, 0x4a));
  p.Arc(l, t, size, size, fl_rgb_color(0x1f, 0x5f, 0x2a));
  p.Line(l, t + size / 2, l + size, t + size / 2, FL_WHITE);
  p.Line(l + size / 2, t, l + size / 2, t + size, FL_WHITE);
  p.Arc(l + size / 4, t, size / 2, size, FL_WHITE);
}

// Each case paints in grid units from 0 to 16 on the Pen's scale. Later calls draw over earlier
// ones.
void DrawPicture(TQorvPicture picture, const Pen& p) {
  const Fl_Color blue = fl_rgb_color(0x2f, 0x6f, 0xc0);
  const Fl_Color green = fl_rgb_color(0x2e, 0x9e, 0x3e);
  const Fl_Color red = fl_rgb_color(0xd0, 0x30, 0x30);
  const Fl_Color grey = fl_rgb_color(0x90, 0x90, 0x98);
  switch (picture) {
    case TQorvPicture::kDatabase:
      DrawCylinder(p, blue, fl_rgb_color(0x7f, 0xaf, 0xf0));
      break;
    case TQorvPicture::kErpDatabase:
      DrawCylinder(p, fl_rgb_color(0xe0, 0x80, 0x20), fl_rgb_color(0xf5, 0xc0, 0x80));
      break;
    case TQorvPicture::kWeb:
      p.Rect(2, 1, 10, 13, FL_WHITE);
      p.Frame(2, 1, 10, 13, FL_DARK3);
      p.Line(4, 4, 10, 4, grey);
      p.Line(4, 6, 10, 6, grey);
      DrawGlobe(p, 7, 7, 8);
      break;
    case TQorvPicture::kServer:
      p.Rect(3, 1, 10, 14, grey);
      p.Frame(3, 1, 10, 14, FL_DARK3);
      p.Line(5, 4, 11, 4, FL_WHITE);
      p.Line(5, 7, 11, 7, FL_WHITE);
      p.Pie(9, 11, 2, 2, green);
      break;
    case TQorvPicture::kGlobe:
      DrawGlobe(p, 1, 1, 14);
      break;
    case TQorvPicture::kStart:
      p.Triangle(4, 2, 4, 14, 14, 8, green);
      break;
    case TQorvPicture::kStop:
      p.Rect(3, 3, 10, 10, red);
      p.Frame(3, 3, 10, 10, fl_rgb_color(0x80, 0x10, 0x10));
      break;
    case TQorvPicture::kSave:
      p.Rect(2, 2, 12, 12, blue);
      p.Rect(4, 2, 8, 5, FL_WHITE);
      p.Rect(5, 10, 6, 4, grey);
      p.Frame(2, 2, 12, 12, FL_DARK3);
      break;
    case TQorvPicture::kAdd:
      p.Rect(6.5, 2, 3, 12, green);
      p.Rect(2, 6.5, 12, 3, green);
      break;
    case TQorvPicture::kEdit:
      // The thick stroke is scaled with the picture. fl_line_style(0) resets it so that later
      // drawing is not thick.
      fl_line_style(FL_SOLID, p.S(3));
      p.Line(4, 12, 12, 4, fl_rgb_color(0xe0, 0xb0, 0x30));
      fl_line_style(0);
      p.Triangle(2, 14, 3, 11, 5, 13, FL_DARK3);
      break;
    case TQorvPicture::kRemove:
      fl_line_style(FL_SOLID, p.S(3));
      p.Line(3, 3, 13, 13, red);
      p.Line(13, 3, 3, 13, red);
      fl_line_style(0);
      break;
    case TQorvPicture::kExit:
      p.Rect(2, 1, 8, 14, fl_rgb_color(0x9a, 0x6a, 0x3a));
      p.Frame(2, 1, 8, 14, FL_DARK3);
      p.Rect(8, 7, 5, 2, green);
      p.Triangle(12, 4, 12, 12, 15, 8, green);
      break;
    case TQorvPicture::kUser:
      p.Pie(5, 1, 6, 6, fl_rgb_color(0xe8, 0xb8, 0x90));
      p.Pie(2, 8, 12, 12, blue);
      break;
    case TQorvPicture::kSettings:
      p.Pie(2, 2, 12, 12, grey);
      p.Rect(7, 0, 2, 16, grey);
      p.Rect(0, 7, 16, 2, grey);
      p.Pie(5, 5, 6, 6, FL_WHITE);
      break;
    case TQorvPicture::kInfo:
      p.Pie(1, 1, 14, 14, blue);
      p.Rect(7, 7, 2, 6, FL_WHITE);
      p.Rect(7, 4, 2, 2, FL_WHITE);
      break;
    case TQorvPicture::kUpdate:
      fl_line_style(FL_SOLID, p.S(2));
      fl_color(green);
      // An arc from 30 to 330 degrees leaves a gap where the arrow head goes.
      fl_arc(p.X(2), p.Y(2), p.S(12), p.S(12), 30, 330);
      fl_line_style(0);
      p.Triangle(12, 1, 15, 6, 10, 6, green);
      break;
    case TQorvPicture::kHome:
      p.Triangle(1, 8, 8, 1, 15, 8, red);
      p.Rect(3, 8, 10, 7, fl_rgb_color(0xe8, 0xd8, 0xb0));
      p.Rect(7, 10, 3, 5, fl_rgb_color(0x9a, 0x6a, 0x3a));
      break;
  }
}

}  // namespace

// ---- TQorvImageList ----

void TQorvImageList::Draw(int32_t index, int32_t x, int32_t y) const {
  // Nothing is drawn for an index out of range or when there is no display.
  if (index < 0 || index >= GetCount() || !QorvFormsHasDisplay()) {
    return;
  }
  // The scale comes from the shorter side so the picture keeps its shape: a 24 x 16 image draws at
  // scale 1.0. The clip keeps shapes inside the image.
  Pen pen{x, y, std::min(m_width, m_height) / 16.0};
  fl_push_clip(x, y, m_width, m_height);
  DrawPicture(m_pictures[static_cast<size_t>(index)], pen);
  fl_pop_clip();
}

// ---- TQorvListView ----

void TQorvListView::CreatePeer(int32_t windowLeft, int32_t windowTop) {
  // The table is placed in window coordinates with the control's size, and user_data points back
  // to the control. UpdatePeer then brings the new table up to date.
  auto* table = new ListViewPeer(this, windowLeft, windowTop, GetWidth(), GetHeight());
  table->user_data(this);
  SetPeer(table);
  UpdatePeer();
}

// The widget must be the ListViewPeer made by CreatePeer, since it is cast to that type without a
// check.
void TQorvListView::ApplyToPeer(Fl_Widget& widget) {
  // A table has no label of its own to show.
  widget.label(nullptr);
  // Columns, widths and row count are copied to the table.
  static_cast<ListViewPeer&>(widget).Sync();
}

// ---- Text width ----

int32_t QorvFltkTextWidth(const TQorvFont& font, const std::u16string& text) {
  // The font is set first because fl_width measures with the current FLTK font. The width is
  // rounded up, so 34.2 pixels gives 35.
  fl_font(QorvFltkFont(font), font.height);
  std::string bytes = ToUtf8(text);
  return static_cast<int32_t>(std::ceil(fl_width(bytes.c_str(), static_cast<int>(bytes.size()))));
}
