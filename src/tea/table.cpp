/*
 * Keeps rows, a cursor and a window of `height` rows starting at `offset_`. Every setter that can
 * move the cursor or change the row count or height ends with FollowCursor, so the window always
 * contains the cursor. Update turns keys into MoveUp, MoveDown, GotoTop or GotoBottom, and all of
 * these go through SetCursor's clamp. View draws the header and then rows `offset_` to `offset_ +
 * height_`, fitting each cell to its column's width.
 */
#include "tea/table.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

namespace brovik::tea {

TableStyles DefaultTableStyles() {
  return {
      .header = style::Style().Bold().Padding(0, 1),
      .cell = style::Style().Padding(0, 1),
      .selected = style::Style().Bold().Foreground("212"),
  };
}

void Table::SetColumns(std::vector<Column> columns) { columns_ = std::move(columns); }

void Table::SetRows(std::vector<Row> rows) {
  rows_ = std::move(rows);
  // The cursor moves only when it falls past the new last row: cursor 7 with 3 new rows becomes 2,
  // and with no rows it becomes 0.
  if (cursor_ >= static_cast<int>(rows_.size())) cursor_ = std::max(0, static_cast<int>(rows_.size()) - 1);
  FollowCursor();
}

void Table::SetHeight(int rows) {
  // Heights below 1 become 1, so the window always shows at least one row.
  height_ = std::max(1, rows);
  FollowCursor();
}

void Table::SetStyles(TableStyles styles) {
  styles_ = std::move(styles);
  FollowCursor();
}

void Table::SetCursor(int row) {
  // With no rows the range is [0, 0], so the cursor sits at 0 on no row, and SelectedRow then
  // returns nothing.
  cursor_ = std::clamp(row, 0, std::max(0, static_cast<int>(rows_.size()) - 1));
  FollowCursor();
}

std::optional<Row> Table::SelectedRow() const {
  if (cursor_ < 0 || cursor_ >= static_cast<int>(rows_.size())) return std::nullopt;
  return rows_[static_cast<std::size_t>(cursor_)];
}

void Table::MoveUp(int rows) { SetCursor(cursor_ - rows); }
void Table::MoveDown(int rows) { SetCursor(cursor_ + rows); }
void Table::GotoTop() { SetCursor(0); }
// On an empty table this asks for -1, which SetCursor clamps to 0.
void Table::GotoBottom() { SetCursor(static_cast<int>(rows_.size()) - 1); }

void Table::FollowCursor() {
  const int count = static_cast<int>(rows_.size());
  // Example with height 10: offset 0 and cursor 12 gives offset 3, showing rows 3 to 12.
  if (cursor_ < offset_) offset_ = cursor_;
  if (cursor_ >= offset_ + height_) offset_ = cursor_ - height_ + 1;
  // No empty space below the last row while there are rows above the window.
  offset_ = std::clamp(offset_, 0, std::max(0, count - height_));
}

Cmd Table::Update(const Msg& msg) {
  // While unfocused, every message is ignored.
  if (!focused_) return {};
  const auto* key = As<KeyMsg>(msg);
  if (key == nullptr) return {};
  const std::string& k = key->name;
  // Half a page is at least one row, so with height 1 the half-page keys still move.
  const int half = std::max(1, height_ / 2);
  if (k == "up" || k == "k") {
    MoveUp(1);
  } else if (k == "down" || k == "j") {
    MoveDown(1);
  } else if (k == "b" || k == "pgup") {
    MoveUp(height_);
  } else if (k == "f" || k == "pgdown" || k == " ") {
    MoveDown(height_);
  } else if (k == "u" || k == "ctrl+u") {
    MoveUp(half);
  } else if (k == "d" || k == "ctrl+d") {
    MoveDown(half);
  } else if (k == "home" || k == "g") {
    GotoTop();
  } else if (k == "end" || k == "G") {
    GotoBottom();
  }
  return {};
}

std::string Table::RenderCell(const std::string& text, int width, const style::Style& style) const {
  // Text is cut with "…" only when its width, as measured by style::Width, exceeds the column.
  std::string cell = style::Width(text) > width ? style::Truncate(text, width, "…") : text;
  // The inner style fills the text out to the column width on one line, and the given style (with
  // its padding) wraps that.
  return style.Render(style::Style().Inline().Width(width).Render(cell));
}

std::string Table::View() const {
  std::vector<std::string> header;
  for (const auto& column : columns_) {
    // Columns of width 0 or less are skipped here and in every row, so cells stay under their
    // headers.
    if (column.width <= 0) continue;
    header.push_back(RenderCell(column.title, column.width, styles_.header));
  }
  std::vector<std::string> lines{style::JoinHorizontal(style::Top, header)};
  const int end = std::min(static_cast<int>(rows_.size()), offset_ + height_);
  for (int r = offset_; r < end; ++r) {
    const Row& row = rows_[static_cast<std::size_t>(r)];
    std::vector<std::string> cells;
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      if (columns_[c].width <= 0) continue;
      // A row shorter than the column list gets empty cells, and cells beyond the columns are
      // never shown.
      cells.push_back(RenderCell(c < row.size() ? row[c] : std::string(), columns_[c].width, styles_.cell));
    }
    std::string line = style::JoinHorizontal(style::Top, cells);
    // The selected style wraps the whole joined line, not each cell.
    if (r == cursor_) line = styles_.selected.Render(line);
    lines.push_back(std::move(line));
  }
  return style::JoinVertical(style::Left, lines);
}

}  // namespace brovik::tea
