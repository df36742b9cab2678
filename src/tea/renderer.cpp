/*
 * Computes the bytes for drawing a view inline below the cursor. shown_ holds the lines currently
 * on screen, and printed_ holds text waiting to go above the view. Frame rewrites either the whole
 * area or only the changed lines. Finish draws the full unclipped view, and Abandon leaves the
 * cursor visible on a fresh line. Without a terminal, only printed text and the final view are
 * output.
 */
#include "tea/renderer.hpp"

#include <fmt/format.h>

#include "style/style.hpp"

namespace brovik::tea::detail {
namespace {

constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kShowCursor = "\x1b[?25h";
constexpr std::string_view kEraseLineRight = "\x1b[K";
constexpr std::string_view kEraseBelow = "\x1b[J";

// Always yields at least one line, and a trailing newline gives a final empty line: "a\r\n"
// becomes {"a", ""}.
std::vector<std::string> Split(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

}  // namespace

void Renderer::Resize(int width, int height) {
  if (width == width_ && height == height_) return;
  width_ = width;
  height_ = height;
  repaint_ = true;
}

void Renderer::Print(std::string text) {
  for (auto& line : Split(text)) printed_.push_back(std::move(line));
}

std::string Renderer::Start() const { return terminal_ ? std::string(kHideCursor) : std::string(); }

std::vector<std::string> Renderer::Lines(std::string_view view, bool clip) const {
  std::vector<std::string> lines = Split(view);
  if (clip && height_ > 0 && static_cast<int>(lines.size()) > height_)
    lines.erase(lines.begin(), lines.end() - height_);
  if (width_ > 0) {
    for (auto& line : lines)
      if (style::Width(line) > width_) line = style::Truncate(line, width_);
  }
  return lines;
}

std::string Renderer::MoveToTop() const {
  if (!drawn_) return "\r";
  if (shown_.size() <= 1) return "\r";
  // The cursor is left on the last shown line, so moving up size minus one lines reaches the first
  // line.
  return fmt::format("\r\x1b[{}A", shown_.size() - 1);
}

std::string Renderer::TakePrinted() {
  std::string out;
  for (const auto& line : printed_) {
    out += line;
    // On a terminal each printed line erases what remains of the old view on that row.
    out += terminal_ ? "\x1b[K\r\n" : "\n";
  }
  printed_.clear();
  return out;
}

std::string Renderer::Frame(std::string_view view) {
  if (!terminal_) return TakePrinted();
  // An unchanged view with nothing pending gives empty bytes, which Write skips.
  if (drawn_ && !repaint_ && printed_.empty() && view == last_view_) return {};
  last_view_.assign(view);
  std::vector<std::string> lines = Lines(view, true);

  std::string out = MoveToTop();
  // Printed text, a resize or a shorter view: clear the area and draw it
  // whole. Otherwise rewrite only the lines that differ.
  const bool whole = !drawn_ || repaint_ || !printed_.empty() || lines.size() < shown_.size();
  if (whole) {
    out += kEraseBelow;
    out += TakePrinted();
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\r\n";
    // Unchanged lines are skipped, but the "\r\n" above still moves the cursor past them.
    if (!whole && i < shown_.size() && shown_[i] == lines[i]) continue;
    out += lines[i];
    // Erasing is needed only where the new line may be shorter than the old one; a line that fills
    // the whole width skips it.
    if (!whole && (width_ == 0 || style::Width(lines[i]) < width_)) out += kEraseLineRight;
  }
  shown_ = std::move(lines);
  drawn_ = true;
  repaint_ = false;
  return out;
}

std::string Renderer::Finish(std::string_view view) {
  if (!terminal_) {
    std::string out = TakePrinted();
    out.append(view);
    if (!view.empty() && view.back() != '\n') out += '\n';
    return out;
  }
  std::string out;
  std::vector<std::string> lines = Lines(view, false);
  // If the screen already shows exactly this unclipped view, it is not redrawn.
  if (!drawn_ || repaint_ || !printed_.empty() || lines != shown_) {
    out = MoveToTop();
    out += kEraseBelow;
    out += TakePrinted();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) out += "\r\n";
      out += lines[i];
    }
    shown_ = std::move(lines);
    drawn_ = true;
  }
  out += Abandon();
  return out;
}

std::string Renderer::Abandon() const {
  if (!terminal_) return {};
  std::string out;
  // The cursor is somewhere on the view's last line; the shell's prompt
  // belongs on the line below unless that line is empty already.
  if (drawn_ && !shown_.empty() && !shown_.back().empty()) out += "\r\n";
  out += kShowCursor;
  return out;
}

}  // namespace brovik::tea::detail
