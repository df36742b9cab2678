// Style values and their rendering.
#include "style/style.hpp"

#include <algorithm>
#include <cmath>

#include "style/internal.hpp"
#include "style/scan.hpp"

namespace brovik::style {
namespace {

// Each tab becomes exactly this many blanks, whatever the column; tab stops are not aligned.
constexpr int kTabWidth = 4;

// Line breaks as "\n" only, tabs as blanks.
std::string Normalize(std::string text) {
  // Text without CR or tab is returned unchanged, without copying.
  if (text.find_first_of("\r\t") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Only CR directly before LF is dropped; a lone CR is kept.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c == '\t')
      out.append(kTabWidth, ' ');
    else
      out += c;
  }
  return out;
}

// The line with `open` applied after every reset inside it, so that styling
// nested in the line does not end this style early.
std::string Reopen(const std::string& line, const std::string& open) {
  // Example: the line "a" ESC[0m "b" with open ESC[1m becomes "a" ESC[0m ESC[1m "b". Only full
  // resets reopen the style; other SGR sequences are copied as they are.
  if (line.find('\x1b') == std::string::npos) return line;
  std::string out;
  out.reserve(line.size() + open.size());
  std::size_t i = 0;
  while (i < line.size()) {
    const std::size_t esc = line.find('\x1b', i);
    if (esc == std::string::npos) {
      out.append(line, i);
      break;
    }
    out.append(line, i, esc - i);
    // Each sequence is copied whole; an unterminated one runs to the end of the line.
    const std::size_t len = detail::EscapeLength(line, esc);
    const std::string_view seq(line.data() + esc, len);
    out += seq;
    if (detail::IsSgrReset(seq)) out += open;
    i = esc + len;
  }
  return out;
}

std::string Wrapped(const std::string& open, std::string_view text) {
  // With no opening or no text, nothing is added, so empty lines and blanks carry no escapes.
  if (open.empty() || text.empty()) return std::string(text);
  std::string out;
  out.reserve(open.size() + text.size() + detail::kReset.size());
  out += open;
  out += text;
  out += detail::kReset;
  return out;
}

// `columns` of the rune (repeated, the last one cut when it does not fit).
std::string Repeat(const std::string& rune, int columns) {
  // Example: a rune of width 2 and columns 5 gives two copies plus the rune truncated to 1 column.
  // A rune of width 0 gives nothing.
  const int w = Width(rune);
  if (w <= 0 || columns <= 0) return {};
  std::string out;
  for (int i = 0; i < columns / w; ++i) out += rune;
  if (columns % w != 0) out += Truncate(rune, columns % w);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Setters

Style Style::Bold(bool on) const { Style s = *this; s.bold_ = on; return s; }
// Every setter returns a changed copy and leaves *this untouched, so styles can be chained and
// shared.
Style Style::Italic(bool on) const { Style s = *this; s.italic_ = on; return s; }
Style Style::Underline(bool on) const { Style s = *this; s.underline_ = on; return s; }
Style Style::Faint(bool on) const { Style s = *this; s.faint_ = on; return s; }

// The given text is kept beside the parsed colour, even when it does not parse.
Style Style::Foreground(std::string_view color) const {
  Style s = *this;
  s.fg_ = Color::Parse(color);
  s.fg_text_ = color;
  return s;
}

Style Style::Background(std::string_view color) const {
  Style s = *this;
  s.bg_ = Color::Parse(color);
  s.bg_text_ = color;
  return s;
}

// The border is stored as an immutable copy that copies of the Style share; the sides stay as they
// were.
Style Style::BorderStyle(const style::Border& border) const {
  Style s = *this;
  s.border_ = std::make_shared<const style::Border>(border);
  return s;
}

Style Style::Border(const style::Border& border) const {
  // Setting all four sides explicitly means later side setters only turn individual sides off.
  return Border(border, true, true, true, true);
}

Style Style::Border(const style::Border& border, bool top, bool right, bool bottom, bool left) const {
  Style s = BorderStyle(border);
  s.sides_ = {top, right, bottom, left};
  return s;
}

// Once any side is set, HasSide treats unset sides as off. BorderStyle(b).BorderTop(true) draws
// only the top.
Style Style::BorderTop(bool on) const { Style s = *this; s.sides_.top = on; return s; }
Style Style::BorderRight(bool on) const { Style s = *this; s.sides_.right = on; return s; }
Style Style::BorderBottom(bool on) const { Style s = *this; s.sides_.bottom = on; return s; }
Style Style::BorderLeft(bool on) const { Style s = *this; s.sides_.left = on; return s; }

Style Style::BorderForeground(std::string_view color) const {
  Style s = *this;
  s.border_fg_ = Color::Parse(color);
  s.border_fg_text_ = color;
  return s;
}

Style Style::BorderBackground(std::string_view color) const {
  Style s = *this;
  s.border_bg_ = Color::Parse(color);
  return s;
}

// Index order is top, right, bottom, left. Two values are vertical and horizontal; three are top,
// horizontal and bottom. Negative values become 0.
Style Style::Padding(int all) const { return Padding(all, all, all, all); }
Style Style::Padding(int v, int h) const { return Padding(v, h, v, h); }
Style Style::Padding(int t, int h, int b) const { return Padding(t, h, b, h); }
Style Style::Padding(int t, int r, int b, int l) const {
  Style s = *this;
  s.padding_[0] = std::max(t, 0);
  s.padding_[1] = std::max(r, 0);
  s.padding_[2] = std::max(b, 0);
  s.padding_[3] = std::max(l, 0);
  return s;
}
Style Style::PaddingTop(int n) const { Style s = *this; s.padding_[0] = std::max(n, 0); return s; }
Style Style::PaddingRight(int n) const { Style s = *this; s.padding_[1] = std::max(n, 0); return s; }
Style Style::PaddingBottom(int n) const { Style s = *this; s.padding_[2] = std::max(n, 0); return s; }
Style Style::PaddingLeft(int n) const { Style s = *this; s.padding_[3] = std::max(n, 0); return s; }

// Same argument order and clamping as Padding.
Style Style::Margin(int all) const { return Margin(all, all, all, all); }
Style Style::Margin(int v, int h) const { return Margin(v, h, v, h); }
Style Style::Margin(int t, int h, int b) const { return Margin(t, h, b, h); }
Style Style::Margin(int t, int r, int b, int l) const {
  Style s = *this;
  s.margin_[0] = std::max(t, 0);
  s.margin_[1] = std::max(r, 0);
  s.margin_[2] = std::max(b, 0);
  s.margin_[3] = std::max(l, 0);
  return s;
}
Style Style::MarginTop(int n) const { Style s = *this; s.margin_[0] = std::max(n, 0); return s; }
Style Style::MarginRight(int n) const { Style s = *this; s.margin_[1] = std::max(n, 0); return s; }
Style Style::MarginBottom(int n) const { Style s = *this; s.margin_[2] = std::max(n, 0); return s; }
Style Style::MarginLeft(int n) const { Style s = *this; s.margin_[3] = std::max(n, 0); return s; }

// 0 means no fixed width or height, because RenderJoined only acts on values above 0.
Style Style::Width(int columns) const { Style s = *this; s.width_ = std::max(columns, 0); return s; }
Style Style::Height(int lines) const { Style s = *this; s.height_ = std::max(lines, 0); return s; }
Style Style::MaxWidth(int columns) const { Style s = *this; s.max_width_ = std::max(columns, 0); return s; }
Style Style::MaxHeight(int lines) const { Style s = *this; s.max_height_ = std::max(lines, 0); return s; }
Style Style::Align(Position horizontal) const {
  Style s = *this;
  // 0 puts the extra space after the text (left-aligned), 1 before it, and 0.5 splits it evenly.
  s.align_ = std::clamp(horizontal, 0.0, 1.0);
  return s;
}
Style Style::Inline(bool on) const { Style s = *this; s.inline_ = on; return s; }
// This text comes first in every Render, ahead of the texts passed to it.
Style Style::SetString(std::string_view text) const { Style s = *this; s.value_ = text; return s; }

// ---------------------------------------------------------------------------
// Getters

bool Style::AnySideSet() const {
  return sides_.top.has_value() || sides_.right.has_value() || sides_.bottom.has_value() ||
         sides_.left.has_value();
}

// Without a border there is no side. With a border but no side set, all four sides are drawn.
// Otherwise only the sides set true are drawn.
bool Style::HasSide(const std::optional<bool>& side) const {
  if (!border_) return false;
  return AnySideSet() ? side.value_or(false) : true;
}

bool Style::GetBorderTop() const { return HasSide(sides_.top); }
bool Style::GetBorderRight() const { return HasSide(sides_.right); }
bool Style::GetBorderBottom() const { return HasSide(sides_.bottom); }
bool Style::GetBorderLeft() const { return HasSide(sides_.left); }

int Style::GetHorizontalBorderSize() const {
  // Each drawn side counts its widest rune among the edge and its two corners.
  if (!border_) return 0;
  int size = 0;
  if (GetBorderLeft())
    size += std::max({style::Width(border_->left), style::Width(border_->top_left),
                      style::Width(border_->bottom_left)});
  if (GetBorderRight())
    size += std::max({style::Width(border_->right), style::Width(border_->top_right),
                      style::Width(border_->bottom_right)});
  return size;
}

int Style::GetVerticalBorderSize() const {
  // The top and bottom edges are one line each.
  return (GetBorderTop() ? 1 : 0) + (GetBorderBottom() ? 1 : 0);
}

// Margins, padding and border only; the content width is not included.
int Style::GetHorizontalFrameSize() const {
  return margin_[1] + margin_[3] + GetHorizontalPadding() + GetHorizontalBorderSize();
}

int Style::GetVerticalFrameSize() const {
  return margin_[0] + margin_[2] + GetVerticalPadding() + GetVerticalBorderSize();
}

// ---------------------------------------------------------------------------
// Rendering

std::string Style::Render() const { return RenderJoined(value_); }

// Texts are joined with single blanks after the SetString value, with no leading blank when that
// is empty. Example: value "a" and texts {"b", "c"} give "a b c".
std::string Style::Render(std::initializer_list<std::string_view> texts) const {
  std::string joined = value_;
  bool first = value_.empty();
  for (std::string_view t : texts) {
    if (!first) joined += ' ';
    joined += t;
    first = false;
  }
  return RenderJoined(std::move(joined));
}

std::string Style::Render(const std::vector<std::string>& texts) const {
  std::string joined = value_;
  bool first = value_.empty();
  for (const std::string& t : texts) {
    if (!first) joined += ' ';
    joined += t;
    first = false;
  }
  return RenderJoined(std::move(joined));
}

std::string Style::RenderJoined(std::string text) const {
  // The steps run in a fixed order, each on the result of the one before. Normalize, then wrap or
  // split, then colour, then padding, then height, then fill to one width, then border, then
  // margins, then the max limits.
  const Profile profile = ColorProfile();
  text = Normalize(std::move(text));
  // Inline joins everything into one line and skips wrapping, padding, the border and margins.
  if (inline_) std::erase(text, '\n');

  std::vector<std::string> lines;
  // Wrapping uses the width inside the padding. Example: Width 20 with padding 2 and 3 wraps at
  // 15. At 0 or less, no wrapping happens.
  const int wrap_at = width_ - padding_[1] - padding_[3];
  if (!inline_ && width_ > 0 && wrap_at > 0)
    lines = detail::WrapLines(text, wrap_at);
  else
    lines = detail::SplitLines(text);
  if (text.find('\x1b') != std::string::npos) detail::CarryStylingAcrossLines(lines);

  const std::string open = detail::OpenSequence(
      profile, {.bold = bold_, .italic = italic_, .underline = underline_, .faint = faint_}, fg_, bg_);
  // Each line opens and closes the style itself, and reopens it after any reset nested inside the
  // line.
  if (!open.empty())
    for (auto& line : lines) line = Wrapped(open, Reopen(line, open));

  // Blanks added around the text take its background.
  const std::string blank_open = detail::OpenSequence(profile, {}, {}, bg_);
  auto blanks = [&blank_open](int n) {
    return n > 0 ? Wrapped(blank_open, std::string(static_cast<std::size_t>(n), ' ')) : std::string();
  };

  if (!inline_) {
    if (padding_[1] > 0 || padding_[3] > 0) {
      const std::string left = blanks(padding_[3]), right = blanks(padding_[1]);
      for (auto& line : lines) line = left + line + right;
    }
    // Padding lines start empty; the fill step below turns them into background blanks.
    lines.insert(lines.begin(), static_cast<std::size_t>(padding_[0]), std::string());
    lines.insert(lines.end(), static_cast<std::size_t>(padding_[2]), std::string());
  }
  // Shorter text is filled with empty lines; taller text is cut only by MaxHeight.
  if (height_ > 0 && lines.size() < static_cast<std::size_t>(height_))
    lines.resize(static_cast<std::size_t>(height_));

  // Fill every line to one width: the widest line, at least Width.
  if (lines.size() > 1 || width_ > 0) {
    std::vector<int> widths(lines.size());
    int block = width_;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      widths[i] = style::Width(lines[i]);
      block = std::max(block, widths[i]);
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const int extra = block - widths[i];
      if (extra <= 0) continue;
      // The extra columns are split by the alignment. Example: block 10, a line of width 4 and
      // align 0.5 give extra 6, with 3 blanks before and 3 after.
      const int before = static_cast<int>(std::floor(extra * align_));
      lines[i] = blanks(before) + lines[i] + blanks(extra - before);
    }
  }

  if (!inline_) {
    // The border comes after filling, so every line it wraps has the same width. Margins are plain
    // spaces without the background.
    ApplyBorder(lines, profile);
    if (margin_[1] > 0 || margin_[3] > 0) {
      const std::string left(static_cast<std::size_t>(margin_[3]), ' ');
      const std::string right(static_cast<std::size_t>(margin_[1]), ' ');
      for (auto& line : lines) line = left + line + right;
    }
    lines.insert(lines.begin(), static_cast<std::size_t>(margin_[0]), std::string());
    lines.insert(lines.end(), static_cast<std::size_t>(margin_[2]), std::string());
  }

  // MaxHeight cuts from the bottom, including margin and border lines. MaxWidth then truncates
  // every line.
  if (max_height_ > 0 && lines.size() > static_cast<std::size_t>(max_height_))
    lines.resize(static_cast<std::size_t>(max_height_));
  if (max_width_ > 0)
    for (auto& line : lines) line = Truncate(line, max_width_);
  return detail::JoinLines(lines);
}

// The inner width is measured before the side runes are added. Each side and edge line takes the
// border's colours. The top and bottom edges repeat their rune over that width and add a corner
// only where that side is drawn.
void Style::ApplyBorder(std::vector<std::string>& lines, Profile profile) const {
  const bool top = GetBorderTop(), right = GetBorderRight(), bottom = GetBorderBottom(),
             left = GetBorderLeft();
  if (!top && !right && !bottom && !left) return;
  const style::Border& b = *border_;
  const std::string open = detail::OpenSequence(profile, {}, border_fg_, border_bg_);
  auto styled = [&open](const std::string& s) { return Wrapped(open, s); };

  int inner = 0;
  for (const auto& line : lines) inner = std::max(inner, style::Width(line));

  if (left || right) {
    const std::string l = left ? styled(b.left) : "", r = right ? styled(b.right) : "";
    for (auto& line : lines) line = l + line + r;
  }
  auto edge = [&](const std::string& rune, const std::string& corner_left,
                  const std::string& corner_right) {
    return styled((left ? corner_left : "") + Repeat(rune, inner) + (right ? corner_right : ""));
  };
  if (top) lines.insert(lines.begin(), edge(b.top, b.top_left, b.top_right));
  if (bottom) lines.push_back(edge(b.bottom, b.bottom_left, b.bottom_right));
}

// The normal and rounded borders differ only in their corners.
Border NormalBorder() {
  return {.top = "─", .bottom = "─", .left = "│", .right = "│",
          .top_left = "┌", .top_right = "┐", .bottom_left = "└", .bottom_right = "┘"};
}

Border RoundedBorder() {
  return {.top = "─", .bottom = "─", .left = "│", .right = "│",
          .top_left = "╭", .top_right = "╮", .bottom_left = "╰", .bottom_right = "╯"};
}

}  // namespace brovik::style
