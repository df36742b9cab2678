// Table: columns with titles and widths, rows of cells, a cursor on one row,
// and a window of `height` rows that follows the cursor. When focused it
// moves the cursor on these keys:
//   "up", "k"             one row up          "down", "j"            one row down
//   "b", "pgup"           one page up         "f", "pgdown", " "     one page down
//   "u", "ctrl+u"         half a page up      "d", "ctrl+d"          half a page down
//   "home", "g"           first row           "end", "G"             last row
// Cells wider than their column end in "…"; narrower ones are filled.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "style/style.hpp"
#include "tea/tea.hpp"

namespace brovik::tea {

struct Column {
  std::string title;
  int width = 0;
};

using Row = std::vector<std::string>;

struct TableStyles {
  style::Style header;    // each header cell
  style::Style cell;      // each body cell
  style::Style selected;  // the whole row under the cursor
};

// Header cells bold with one blank each side, body cells with one blank
// each side, the selected row bold in colour "212".
TableStyles DefaultTableStyles();

class Table {
 public:
  Table() = default;

  void SetColumns(std::vector<Column> columns);
  // New rows; the cursor stays where it was, moved onto the last row when
  // the rows got fewer.
  void SetRows(std::vector<Row> rows);
  // The number of body rows shown at once (at least 1).
  void SetHeight(int rows);
  void SetStyles(TableStyles styles);
  void Focus() { focused_ = true; }
  void Blur() { focused_ = false; }

  const std::vector<Column>& Columns() const { return columns_; }
  const std::vector<Row>& Rows() const { return rows_; }
  int Height() const { return height_; }
  bool Focused() const { return focused_; }
  int Cursor() const { return cursor_; }
  void SetCursor(int row);
  // The row under the cursor; none when the cursor is outside the rows (as
  // when the table is empty).
  std::optional<Row> SelectedRow() const;
  // First row of the visible window.
  int Offset() const { return offset_; }

  void MoveUp(int rows);
  void MoveDown(int rows);
  void GotoTop();
  void GotoBottom();

  // Navigation keys while focused; never a command.
  Cmd Update(const Msg& msg);
  // The header line(s), then the visible rows.
  std::string View() const;

 private:
  void FollowCursor();
  std::string RenderCell(const std::string& text, int width, const style::Style& style) const;

  std::vector<Column> columns_;
  std::vector<Row> rows_;
  TableStyles styles_ = DefaultTableStyles();
  int height_ = 10;
  int cursor_ = 0;
  int offset_ = 0;
  bool focused_ = false;
};

}  // namespace brovik::tea
