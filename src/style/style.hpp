// A terminal styling engine: text attributes and colours, borders, padding,
// margins, a width with word wrap, alignment, and joining rendered blocks.
//
// Widths are display columns: wide characters and emoji count 2, combining
// marks 0, and escape sequences inside a text count nothing, so already styled
// texts can be measured, wrapped, cut and framed.
//
// What is emitted depends on the colour profile of standard output
// (ColorProfile), detected once on first use:
//   - not a terminal (unless CLICOLOR_FORCE is set and not "0"), or
//     TERM=dumb: the text only, no escape sequences at all;
//   - NO_COLOR set to a non-empty value: bold, italics and the other
//     attributes, but no colours (as no-color.org asks);
//   - COLORTERM=truecolor or 24bit (or a terminal known for it): true colour;
//     TERM containing "256color": the 256-colour palette; any other terminal:
//     the 16 basic colours.
// Colours a terminal cannot show are reduced: a true colour to the nearest
// entry of the 256-colour palette, a palette entry to the nearest of the 16
// basic colours.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brovik::style {

// Where blocks line up when joined, or where a line sits within a width: a
// fraction from the top or left edge (0) to the bottom or right edge (1).
using Position = double;
inline constexpr Position Top = 0.0;
inline constexpr Position Bottom = 1.0;
inline constexpr Position Left = 0.0;
inline constexpr Position Right = 1.0;
inline constexpr Position Center = 0.5;

// ---------------------------------------------------------------------------
// Colours and the terminal's colour profile

enum class Profile {
  Ascii,      // plain text, no escape sequences at all
  NoColor,    // attributes (bold, italic, ...) but no colours
  ANSI,       // the 16 basic colours
  ANSI256,    // the 256-colour palette
  TrueColor,  // 24-bit colours
};

// The profile used for rendering: the override when one is set, otherwise
// detected from standard output and the environment on first use.
Profile ColorProfile();
// Overrides the detected profile for the rest of the process (tests, flags).
void SetColorProfile(Profile profile);
// Drops the override and detects again on next use.
void ResetColorProfile();

// What detection looks at.
struct TerminalInfo {
  bool is_terminal = false;     // standard output is a terminal
  std::string term;             // TERM
  std::string colorterm;        // COLORTERM
  std::string no_color;         // NO_COLOR
  std::string clicolor_force;   // CLICOLOR_FORCE
  // Standard output and the process's environment.
  static TerminalInfo FromProcess();
};
Profile DetectColorProfile(const TerminalInfo& info);

// A colour given as "#RRGGBB" (true colour; "#RGB" also reads) or as a
// number of the 256-colour palette "0".."255", of which "0".."15" are the 16
// basic colours. Empty or unreadable text means no colour.
struct Color {
  enum class Kind { None, Palette, RGB };
  Kind kind = Kind::None;
  std::uint8_t index = 0;             // Palette
  std::uint8_t r = 0, g = 0, b = 0;   // RGB

  static Color Parse(std::string_view text);
  bool IsNone() const { return kind == Kind::None; }
};

// The nearest entry of the 256-colour palette (16..255; the first 16 vary by
// terminal and are never chosen) to a true colour.
int NearestPalette256(std::uint8_t r, std::uint8_t g, std::uint8_t b);
// The basic colour (of 16) that best stands for a palette entry: same hue
// family, bright when the entry is; near-greys become black, grey or white.
int NearestBasic16(int palette_index);

// ---------------------------------------------------------------------------
// Borders

// The runes of a border; the edges repeat to the block's width and height.
struct Border {
  std::string top, bottom, left, right;
  std::string top_left, top_right, bottom_left, bottom_right;
};
Border NormalBorder();   // ─ │ ┌ ┐ └ ┘
Border RoundedBorder();  // ─ │ ╭ ╮ ╰ ╯

// ---------------------------------------------------------------------------
// Styles

// A style value. Every setter returns a modified copy, so styles are built by
// chaining and a style handed out can be extended without affecting others.
//
// Rendering joins the texts with one blank (after the style's own text, when
// it has one), word-wraps to the width minus the horizontal padding, styles
// every line, adds padding, fills the lines to one width (at least Width) in
// the alignment, then adds the border and the margins. Padding and fill take
// the background colour; margins are plain blanks.
class Style {
 public:
  Style() = default;

  Style Bold(bool on = true) const;
  Style Italic(bool on = true) const;
  Style Underline(bool on = true) const;
  Style Faint(bool on = true) const;
  // Colour texts as Color::Parse reads them; "" removes the colour.
  Style Foreground(std::string_view color) const;
  Style Background(std::string_view color) const;

  // The rune set. With no side switched explicitly, all four sides are
  // drawn; once any side is switched, only the sides switched on are.
  Style BorderStyle(const style::Border& border) const;
  Style Border(const style::Border& border) const;  // all four sides on
  Style Border(const style::Border& border, bool top, bool right, bool bottom,
               bool left) const;
  Style BorderTop(bool on) const;
  Style BorderRight(bool on) const;
  Style BorderBottom(bool on) const;
  Style BorderLeft(bool on) const;
  Style BorderForeground(std::string_view color) const;
  Style BorderBackground(std::string_view color) const;

  // CSS-like shorthands: (all), (vertical, horizontal),
  // (top, horizontal, bottom), (top, right, bottom, left).
  Style Padding(int all) const;
  Style Padding(int vertical, int horizontal) const;
  Style Padding(int top, int horizontal, int bottom) const;
  Style Padding(int top, int right, int bottom, int left) const;
  Style PaddingTop(int n) const;
  Style PaddingRight(int n) const;
  Style PaddingBottom(int n) const;
  Style PaddingLeft(int n) const;

  Style Margin(int all) const;
  Style Margin(int vertical, int horizontal) const;
  Style Margin(int top, int horizontal, int bottom) const;
  Style Margin(int top, int right, int bottom, int left) const;
  Style MarginTop(int n) const;
  Style MarginRight(int n) const;
  Style MarginBottom(int n) const;
  Style MarginLeft(int n) const;

  // Width and height of the block inside the border, padding included; 0 (or
  // less) means as wide / as high as the text. A line longer than the width
  // after wrapping (none is, unless the width is smaller than the padding)
  // widens the block.
  Style Width(int columns) const;
  Style Height(int lines) const;
  // Hard limits on the finished block (border and margins included): longer
  // lines are cut, further lines dropped. 0 means no limit.
  Style MaxWidth(int columns) const;
  Style MaxHeight(int lines) const;
  Style Align(Position horizontal) const;
  // One line: line breaks are removed, and padding, border and margins are
  // not drawn (Width still fills).
  Style Inline(bool on = true) const;
  // The style's own text, rendered before the texts given to Render.
  Style SetString(std::string_view text) const;

  std::string Render() const;
  std::string Render(std::initializer_list<std::string_view> texts) const;
  std::string Render(const std::vector<std::string>& texts) const;
  template <typename... T>
    requires(sizeof...(T) > 0 && (std::convertible_to<const T&, std::string_view> && ...))
  std::string Render(const T&... texts) const {
    return Render({std::string_view(texts)...});
  }

  bool GetBold() const { return bold_; }
  bool GetItalic() const { return italic_; }
  const std::string& GetForeground() const { return fg_text_; }
  const std::string& GetBackground() const { return bg_text_; }
  const std::string& GetBorderForeground() const { return border_fg_text_; }
  const std::string& GetString() const { return value_; }
  int GetWidth() const { return width_; }
  int GetHeight() const { return height_; }
  Position GetAlign() const { return align_; }
  int GetPaddingTop() const { return padding_[0]; }
  int GetPaddingRight() const { return padding_[1]; }
  int GetPaddingBottom() const { return padding_[2]; }
  int GetPaddingLeft() const { return padding_[3]; }
  int GetMarginTop() const { return margin_[0]; }
  int GetMarginRight() const { return margin_[1]; }
  int GetMarginBottom() const { return margin_[2]; }
  int GetMarginLeft() const { return margin_[3]; }
  bool GetBorderTop() const;
  bool GetBorderRight() const;
  bool GetBorderBottom() const;
  bool GetBorderLeft() const;
  // Columns / lines taken by the border, by the padding, and by margins,
  // border and padding together (what a caller subtracts from the space it
  // has to know how wide the text may be).
  int GetHorizontalBorderSize() const;
  int GetVerticalBorderSize() const;
  int GetHorizontalPadding() const { return padding_[1] + padding_[3]; }
  int GetVerticalPadding() const { return padding_[0] + padding_[2]; }
  int GetHorizontalFrameSize() const;
  int GetVerticalFrameSize() const;

 private:
  struct Sides {
    std::optional<bool> top, right, bottom, left;
  };

  std::string RenderJoined(std::string text) const;
  void ApplyBorder(std::vector<std::string>& lines, Profile profile) const;
  bool HasSide(const std::optional<bool>& side) const;
  bool AnySideSet() const;

  bool bold_ = false;
  bool italic_ = false;
  bool underline_ = false;
  bool faint_ = false;
  Color fg_, bg_, border_fg_, border_bg_;
  std::string fg_text_, bg_text_, border_fg_text_;
  std::shared_ptr<const style::Border> border_;
  Sides sides_;
  int padding_[4] = {0, 0, 0, 0};  // top, right, bottom, left
  int margin_[4] = {0, 0, 0, 0};
  int width_ = 0;
  int height_ = 0;
  int max_width_ = 0;
  int max_height_ = 0;
  Position align_ = Left;
  bool inline_ = false;
  std::string value_;
};

// ---------------------------------------------------------------------------
// Text measurement and layout (all aware of escape sequences)

// Display width of the widest line.
int Width(std::string_view text);
// Number of lines (a text without a line break has one).
int Height(std::string_view text);

// Cuts every line to at most `width` display columns, ending a cut line with
// `tail` (which counts towards the width). Escape sequences are kept intact,
// including those after the cut, so a style's closing reset survives. A wide
// character that would straddle the limit is left out.
std::string Truncate(std::string_view text, int width, std::string_view tail = {});

// Word-wraps every line to at most `width` columns: breaks at blanks (which
// are dropped at the break), and breaks a word longer than the width where
// it must. Styling that is open at a break is closed at the end of the line
// and reopened on the next, so every line is styled on its own.
// A width of 0 or less leaves the text unchanged.
std::string Wrap(std::string_view text, int width);

// Places blocks side by side; shorter blocks are filled with blank lines
// according to `position` (Top, Center, Bottom) and every block keeps its
// own width.
std::string JoinHorizontal(Position position, std::initializer_list<std::string_view> blocks);
std::string JoinHorizontal(Position position, const std::vector<std::string>& blocks);

// Stacks blocks; narrower lines are filled with blanks according to
// `position` (Left, Center, Right).
std::string JoinVertical(Position position, std::initializer_list<std::string_view> blocks);
std::string JoinVertical(Position position, const std::vector<std::string>& blocks);

// Removes every escape sequence.
std::string Strip(std::string_view text);

}  // namespace brovik::style
