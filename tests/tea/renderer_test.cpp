/*
 * Checks Renderer, which turns successive views into terminal bytes, by feeding its output to
 * Screen, a small terminal model, and then inspecting the rows. The tests cover repainting in
 * place below earlier output through random views, writing only changed lines, showing the bottom
 * of a view taller than the screen and leaving all of it on Finish, printing lines above the view,
 * leaving the cursor on a fresh line, and the no-terminal mode where only printed text and the
 * final view are written.
 */
#include "tea/renderer.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "style/style.hpp"

namespace brovik::tea::detail {
namespace {

// Just enough of a terminal to check what the renderer's bytes do: cursor
// up, carriage return, line feed (scrolling at the bottom), erase to the end
// of the line and of the screen, and automatic wrap after the last column
// (with the cursor waiting on the last column until the next character).
class Screen {
 public:
  Screen(int width, int height) : width_(width), rows_(static_cast<std::size_t>(height)) {}

  void Feed(std::string_view bytes) {
    // Bytes are split into escape sequences, carriage returns, line feeds and characters, and each
    // UTF-8 character fills one cell.
    for (std::size_t i = 0; i < bytes.size();) {
      const char c = bytes[i];
      if (c == '\x1b') {
        // A sequence is taken as Escape, one introducer byte, parameter bytes, then a final byte
        // in 0x40–0x7e; for "\x1b[2A" Control gets params "2" and final 'A'.
        std::size_t j = i + 2;
        while (j < bytes.size() && !(bytes[j] >= 0x40 && bytes[j] <= 0x7e)) ++j;
        Control(bytes.substr(i + 2, j - i - 2), bytes[j]);
        i = j + 1;
      } else if (c == '\r') {
        col_ = 0;
        pending_wrap_ = false;
        ++i;
      } else if (c == '\n') {
        LineFeed();
        pending_wrap_ = false;
        ++i;
      } else {
        std::size_t len = 1;
        const auto b = static_cast<unsigned char>(c);
        // The lead byte sets the length: 0xf0 and up is four bytes, 0xe0 three, 0xc0 two, anything
        // else one; so "✓" fills a single cell.
        if (b >= 0xf0) len = 4;
        else if (b >= 0xe0) len = 3;
        else if (b >= 0xc0) len = 2;
        Put(std::string(bytes.substr(i, len)));
        i += len;
      }
    }
  }

  // The screen's rows, trailing blanks removed.
  std::vector<std::string> Rows() const {
    std::vector<std::string> out;
    for (const auto& row : rows_) {
      std::string line;
      for (const auto& cell : row) line += cell.empty() ? " " : cell;
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out.push_back(line);
    }
    return out;
  }
  const std::vector<std::string>& Scrollback() const { return scrollback_; }
  int Row() const { return row_; }
  bool CursorVisible() const { return cursor_visible_; }

 private:
  using Line = std::vector<std::string>;

  void Put(std::string ch) {
    // A write on the last column only sets pending_wrap_. The next character first moves to a new
    // line, so a line exactly as wide as the screen does not scroll by itself, and a carriage
    // return or line feed cancels the wrap.
    if (pending_wrap_) {
      col_ = 0;
      LineFeed();
      pending_wrap_ = false;
    }
    Line& line = rows_[static_cast<std::size_t>(row_)];
    // resize pads a short or erased row back to full width with empty cells, which Rows shows as
    // blanks.
    line.resize(static_cast<std::size_t>(width_));
    line[static_cast<std::size_t>(col_)] = std::move(ch);
    if (col_ == width_ - 1) {
      pending_wrap_ = true;
    } else {
      ++col_;
    }
  }

  void LineFeed() {
    // On the bottom row, the top row goes to scrollback, trimmed like Rows, and an empty row is
    // added, so the row count stays fixed.
    if (row_ + 1 < static_cast<int>(rows_.size())) {
      ++row_;
      return;
    }
    std::string first;
    for (const auto& cell : rows_.front()) first += cell.empty() ? " " : cell;
    while (!first.empty() && first.back() == ' ') first.pop_back();
    scrollback_.push_back(first);
    rows_.erase(rows_.begin());
    rows_.emplace_back();
  }

  void Control(std::string_view params, char final) {
    // The count defaults to 1 when there are no params or they start with '?'; stoi reads the
    // leading number, so "1;2" gives 1.
    const int n = params.empty() || params[0] == '?' ? 1 : std::stoi(std::string(params));
    switch (final) {
      case 'A':
        row_ = std::max(0, row_ - n);
        pending_wrap_ = false;
        break;
      case 'K':
        EraseRight();
        break;
      case 'J':
        EraseRight();
        // Erases from the cursor to the end of the screen: the rest of the current row, then every
        // row below.
        for (std::size_t r = static_cast<std::size_t>(row_) + 1; r < rows_.size(); ++r) rows_[r].clear();
        break;
      case 'l':
        if (params == "?25") cursor_visible_ = false;
        break;
      case 'h':
        if (params == "?25") cursor_visible_ = true;
        break;
      default:
        break;  // colours
    }
  }

  void EraseRight() {
    Line& line = rows_[static_cast<std::size_t>(row_)];
    // Cells right of the cursor are removed rather than blanked; Put pads them back and Rows reads
    // the missing cells as blanks.
    if (static_cast<int>(line.size()) > col_) line.resize(static_cast<std::size_t>(col_));
  }

  int width_;
  std::vector<Line> rows_;
  std::vector<std::string> scrollback_;
  int row_ = 0;
  int col_ = 0;
  bool pending_wrap_ = false;
  bool cursor_visible_ = true;
};

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  // Joins with "\n" and no trailing newline, so {"a", "b"} gives "a\nb".
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

class RendererTest : public ::testing::Test {
 protected:
  void SetUp() override { style::SetColorProfile(style::Profile::Ascii); }
  void TearDown() override { style::ResetColorProfile(); }
};

TEST_F(RendererTest, RepaintsInPlaceBelowEarlierOutputThroughAnySequenceOfViews) {
  constexpr int kWidth = 20;
  constexpr int kHeight = 8;
  Screen screen(kWidth, kHeight);
  // Output already on the screen before the renderer starts must never be overwritten.
  screen.Feed("earlier\r\n");
  Renderer renderer(true);
  renderer.Resize(kWidth, kHeight);
  screen.Feed(renderer.Start());
  EXPECT_FALSE(screen.CursorVisible());

  // The fixed seed keeps the 300 frames repeatable; each frame has 1 to 6 lines drawn from words,
  // including empty and over-width ones.
  std::mt19937 random(7);
  const std::vector<std::string> words = {"", "a", "spinner", "a line longer than twenty columns", "ok", "✓ done"};
  for (int frame = 0; frame < 300; ++frame) {
    std::vector<std::string> lines(random() % 6 + 1);
    for (auto& line : lines) line = words[random() % words.size()];
    screen.Feed(renderer.Frame(Join(lines)));
    // The view fills the rows from the one below "earlier", cut at the width.
    auto rows = screen.Rows();
    ASSERT_EQ(rows[0], "earlier") << "frame " << frame;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Lines wider than 20 columns must be cut at the width, not wrapped.
      const std::string expected = style::Truncate(lines[i], kWidth);
      ASSERT_EQ(rows[i + 1], expected) << "frame " << frame << " line " << i;
    }
    for (std::size_t i = lines.size() + 1; i < rows.size(); ++i) ASSERT_EQ(rows[i], "") << "frame " << frame;
    // After each frame the cursor sits on the view's last line, and "earlier" at row 0 makes that
    // row number lines.size().
    ASSERT_EQ(screen.Row(), static_cast<int>(lines.size())) << "cursor off the view's last line";
  }
}

TEST_F(RendererTest, WritesNothingForAnUnchangedViewAndOnlyTheChangedLine) {
  Renderer renderer(true);
  renderer.Resize(40, 10);
  const std::string first = renderer.Frame("title\nspinner |\nfooter");
  EXPECT_NE(first.find("title"), std::string::npos);
  // An identical view writes nothing, and a view changed in one line writes only that line.
  EXPECT_EQ(renderer.Frame("title\nspinner |\nfooter"), "");
  const std::string next = renderer.Frame("title\nspinner /\nfooter");
  EXPECT_NE(next.find("spinner /"), std::string::npos);
  EXPECT_EQ(next.find("title"), std::string::npos);
  EXPECT_EQ(next.find("footer"), std::string::npos);
}

TEST_F(RendererTest, ShowsTheEndOfATallViewAndLeavesAllOfItAtTheEnd) {
  Screen screen(30, 5);
  Renderer renderer(true);
  renderer.Resize(30, 5);
  std::vector<std::string> lines;
  for (int i = 0; i < 12; ++i) lines.push_back("line " + std::to_string(i));
  // The trailing empty line makes the view 13 lines, more than the 5 rows, so the screen shows
  // only its last five.
  lines.push_back("");
  screen.Feed(renderer.Frame(Join(lines)));
  EXPECT_EQ(screen.Rows(), (std::vector<std::string>{"line 8", "line 9", "line 10", "line 11", ""}));
  lines[11] = "line eleven";
  screen.Feed(renderer.Frame(Join(lines)));
  EXPECT_EQ(screen.Rows()[3], "line eleven");

  // Finish writes the whole view, so scrollback followed by the screen ends with all 13 lines,
  // including "line eleven".
  screen.Feed(renderer.Finish(Join(lines)));
  std::vector<std::string> all = screen.Scrollback();
  for (const auto& row : screen.Rows()) all.push_back(row);
  std::vector<std::string> expected;
  for (int i = 0; i < 11; ++i) expected.push_back("line " + std::to_string(i));
  expected.push_back("line eleven");
  expected.push_back("");
  // Rows scrolled away by the first frame hold only what the view showed.
  std::vector<std::string> tail(all.end() - static_cast<std::ptrdiff_t>(expected.size()), all.end());
  EXPECT_EQ(tail, expected);
  EXPECT_TRUE(screen.CursorVisible());
}

TEST_F(RendererTest, PrintsAboveTheViewAndKeepsThePrintedLines) {
  Screen screen(30, 10);
  Renderer renderer(true);
  renderer.Resize(30, 10);
  screen.Feed(renderer.Frame("view 1\nstatus"));
  // Print writes nothing by itself; the text reaches the screen with the next Frame, above the
  // view, and stays there when the view is redrawn.
  renderer.Print("printed A");
  screen.Feed(renderer.Frame("view 2\nstatus"));
  renderer.Print("printed B\nprinted C");
  screen.Feed(renderer.Frame("view 2\nstatus"));
  auto rows = screen.Rows();
  EXPECT_EQ(std::vector<std::string>(rows.begin(), rows.begin() + 6),
            (std::vector<std::string>{"printed A", "printed B", "printed C", "view 2", "status", ""}));
}

TEST_F(RendererTest, FinishPutsTheCursorOnAFreshLineBelowTheView) {
  // With or without a trailing newline in the view, the prompt lands on the row right after "b",
  // so Finish adds no blank line.
  for (const std::string view : {"a\nb", "a\nb\n"}) {
    Screen screen(20, 6);
    Renderer renderer(true);
    renderer.Resize(20, 6);
    screen.Feed(renderer.Frame(view));
    screen.Feed(renderer.Finish(view));
    screen.Feed("$ prompt");
    auto rows = screen.Rows();
    EXPECT_EQ(rows[0], "a");
    EXPECT_EQ(rows[1], "b");
    EXPECT_EQ(rows[2], "$ prompt") << "view: " << view;
  }
}

TEST_F(RendererTest, WithoutATerminalPrintsOnlyPrintedTextUntilTheFinalViewOnce) {
  Renderer renderer(false);
  EXPECT_EQ(renderer.Start(), "");
  EXPECT_EQ(renderer.Frame("live view"), "");
  renderer.Print("note");
  EXPECT_EQ(renderer.Frame("live view 2"), "note\n");
  EXPECT_EQ(renderer.Finish("final\nview"), "final\nview\n");
  // After Finish, Abandon writes nothing.
  EXPECT_EQ(renderer.Abandon(), "");
}

}  // namespace
}  // namespace brovik::tea::detail
