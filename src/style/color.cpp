// Colours: reading colour texts, the terminal's colour profile, reducing
// colours to what the profile can show, and the SGR sequences.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>

#include "style/internal.hpp"
#include "style/style.hpp"

namespace brovik::style {
namespace {

// Channels are held as int, not as bytes, so the differences and weighted products in Distance can
// go negative or past 255 without wrapping.
struct Rgb {
  int r, g, b;
};

// The usual (xterm) values of the 16 basic colours.
constexpr Rgb kBasic[16] = {
    {0, 0, 0},       {128, 0, 0},   {0, 128, 0},   {128, 128, 0},
    {0, 0, 128},     {128, 0, 128}, {0, 128, 128}, {192, 192, 192},
    {128, 128, 128}, {255, 0, 0},   {0, 255, 0},   {255, 255, 0},
    {0, 0, 255},     {255, 0, 255}, {0, 255, 255}, {255, 255, 255},
};
// The six channel levels of the palette's 6×6×6 colour cube (indices 16 to 231); CubeStep maps a
// channel value back to a position in this table.
constexpr int kCubeLevels[6] = {0, 95, 135, 175, 215, 255};

// The colour a palette index shows. Below 16 it comes from the basic table. From 16 to 231 it is
// the cube, with i = index − 16 split as 36·red + 6·green + blue steps. From 232 to 255 it is a
// grey ramp. Example: 196 gives i = 180, steps 5, 0, 0, so {255, 0, 0}; 244 gives 8 + 10·12 = 128
// grey. Callers keep the index within 0 to 255.
Rgb PaletteRgb(int index) {
  if (index < 16) return kBasic[index];
  if (index < 232) {
    const int i = index - 16;
    return {kCubeLevels[i / 36], kCubeLevels[(i / 6) % 6], kCubeLevels[i % 6]};
  }
  const int v = 8 + 10 * (index - 232);
  return {v, v, v};
}

// A cheap perceptual distance ("redmean" weighting of squared differences),
// good enough among the dense entries of the 256-colour palette.
long Distance(Rgb a, Rgb b) {
  // The mean red level shifts the weights: for redder pairs red differences count more and blue
  // differences less.
  const long mean = (a.r + b.r) / 2;
  const long dr = a.r - b.r, dg = a.g - b.g, db = a.b - b.b;
  // Green counts 4 times; red counts (512 + mean)/256 and blue (767 − mean)/256 times, each
  // between 2 and 3. Example: black against (255, 0, 0) has mean 127, so the distance is 639·65025
  // >> 8 = 162308.
  return ((512 + mean) * dr * dr >> 8) + 4 * dg * dg + ((767 - mean) * db * db >> 8);
}

// Nearest cube step for one channel. Below 48 (midway between 0 and 95) is step 0, and below 115
// (midway between 95 and 135) is step 1. Above that the levels are 40 apart and (v − 35)/40 rounds
// to the nearest. Example: 200 gives 165/40 = 4, level 215, which is 15 away against 25 for 175.
int CubeStep(int v) { return v < 48 ? 0 : v < 115 ? 1 : (v - 35) / 40; }

// Either case is accepted; −1 marks any other character, and Parse rejects the whole text on it.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ASCII-only lowering, independent of the locale, so COLORTERM compares case-insensitively.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// SGR parameters of a basic colour.
std::string BasicParams(int n, bool background) {
  // Colours 0 to 7 use SGR 30 to 37 (40 to 47 on the background); 8 to 15 use the bright 90 to 97
  // (100 to 107). n % 8 picks the hue within the group. Example: 9 as a background gives 100 + 1 =
  // 101.
  const int base = n < 8 ? (background ? 40 : 30) : (background ? 100 : 90);
  return std::to_string(base + n % 8);
}

// Returns empty for an unset colour or a profile below ANSI. Palette colours below 16 always use
// the basic codes. Higher palette colours send 5;n from ANSI256 upwards, and otherwise the nearest
// basic colour.
std::string ColorParams(const Color& color, Profile profile, bool background) {
  if (color.IsNone() || profile < Profile::ANSI) return {};
  const char* extended = background ? "48;" : "38;";
  if (color.kind == Color::Kind::Palette) {
    if (color.index < 16) return BasicParams(color.index, background);
    if (profile >= Profile::ANSI256) return extended + std::string("5;") + std::to_string(color.index);
    return BasicParams(NearestBasic16(color.index), background);
  }
  // RGB is sent exactly (2;r;g;b) only under TrueColor. Otherwise it is reduced to the nearest
  // palette entry, and under ANSI further to a basic colour.
  if (profile == Profile::TrueColor)
    return extended + std::string("2;") + std::to_string(color.r) + ";" + std::to_string(color.g) +
           ";" + std::to_string(color.b);
  const int index = NearestPalette256(color.r, color.g, color.b);
  if (profile == Profile::ANSI256) return extended + std::string("5;") + std::to_string(index);
  return BasicParams(NearestBasic16(index), background);
}

// g_override holds the profile from SetColorProfile and wins over detection. g_detected caches the
// detected profile so the environment is read once. kUnset marks either one as empty.
constexpr int kUnset = -1;
std::atomic<int> g_override{kUnset};
std::atomic<int> g_detected{kUnset};

}  // namespace

// Any unreadable text returns c as default-constructed. '#' with 3 or 6 hex digits is RGB: '#1a2'
// multiplies each digit by 17, giving 17, 170, 34, and '#ff8000' gives 255, 128, 0.
Color Color::Parse(std::string_view text) {
  Color c;
  if (text.empty()) return c;
  if (text[0] == '#') {
    const std::string_view hex = text.substr(1);
    if (hex.size() != 6 && hex.size() != 3) return c;
    // Six slots suffice because the length was checked to be 3 or 6 just above.
    int v[6];
    for (std::size_t i = 0; i < hex.size(); ++i)
      if ((v[i] = HexDigit(hex[i])) < 0) return c;
    c.kind = Kind::RGB;
    if (hex.size() == 6) {
      c.r = static_cast<std::uint8_t>(v[0] * 16 + v[1]);
      c.g = static_cast<std::uint8_t>(v[2] * 16 + v[3]);
      c.b = static_cast<std::uint8_t>(v[4] * 16 + v[5]);
    } else {
      c.r = static_cast<std::uint8_t>(v[0] * 17);
      c.g = static_cast<std::uint8_t>(v[1] * 17);
      c.b = static_cast<std::uint8_t>(v[2] * 17);
    }
    return c;
  }
  // One to three decimal digits name a palette index; '007' is 7, while '256' and '1234' are
  // rejected. The length limit also keeps n small.
  if (text.size() > 3) return c;
  int n = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return c;
    n = n * 10 + (ch - '0');
  }
  if (n > 255) return c;
  c.kind = Kind::Palette;
  c.index = static_cast<std::uint8_t>(n);
  return c;
}

// Two candidates compete: the nearest cube entry per channel and the nearest grey-ramp entry for
// the channel average. The smaller Distance wins, and the cube wins a tie. Example: (128, 128,
// 128) gives cube 16 + 72 + 12 + 2 = 102, which is (135, 135, 135), and grey 244, which is exactly
// 128. Grey's distance 0 wins.
int NearestPalette256(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  const Rgb want{r, g, b};
  const int cr = CubeStep(r), cg = CubeStep(g), cb = CubeStep(b);
  const int cube = 16 + 36 * cr + 6 * cg + cb;
  const int average = (r + g + b) / 3;
  // Averages above 238 take the last ramp entry, 255 (grey 238); averages below 3 take 232.
  const int grey = average > 238 ? 255 : 232 + (average < 3 ? 0 : (average - 3) / 10);
  return Distance(want, PaletteRgb(grey)) < Distance(want, PaletteRgb(cube)) ? grey : cube;
}

int NearestBasic16(int palette_index) {
  // Out-of-range indices fall back to 7; the basic sixteen map to themselves.
  if (palette_index < 0 || palette_index > 255) return 7;
  if (palette_index < 16) return palette_index;
  // Plain distance would turn most muted colours grey, and a red or blue
  // text is better shown red or blue: colours keep their hue family (the
  // channels above the middle of the colour's range) and are bright when
  // their strongest channel is; only near-greys become black, grey or white.
  const Rgb c = PaletteRgb(palette_index);
  const int high = std::max({c.r, c.g, c.b}), low = std::min({c.r, c.g, c.b});
  // A channel spread of at most a fifth of the strongest channel counts as grey. Example: 250 is
  // (188, 188, 188), with spread 0 and average 188, so it becomes 7.
  if ((high - low) * 5 <= high) {
    const int average = (c.r + c.g + c.b) / 3;
    return average < 64 ? 0 : average < 160 ? 8 : average < 224 ? 7 : 15;
  }
  const int middle = high + low;  // twice the middle of the range
  // The bits 1 red, 2 green and 4 blue follow the order of the basic colours. Example: 208 is
  // (255, 135, 0). Red (510) and green (270) exceed middle 255, giving hue 3, and high 255 makes
  // it 11.
  const int hue = (2 * c.r > middle ? 1 : 0) | (2 * c.g > middle ? 2 : 0) | (2 * c.b > middle ? 4 : 0);
  return hue + (high >= 192 ? 8 : 0);
}

TerminalInfo TerminalInfo::FromProcess() {
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  TerminalInfo info;
  // Only standard output is checked; unset variables read as empty.
  info.is_terminal = ::isatty(STDOUT_FILENO) == 1;
  info.term = env("TERM");
  info.colorterm = env("COLORTERM");
  info.no_color = env("NO_COLOR");
  info.clicolor_force = env("CLICOLOR_FORCE");
  return info;
}

Profile DetectColorProfile(const TerminalInfo& info) {
  // A CLICOLOR_FORCE other than empty or "0" keeps colour on for a non-terminal or a dumb TERM. A
  // non-empty NO_COLOR is still checked after it and overrides it.
  const bool forced = !info.clicolor_force.empty() && info.clicolor_force != "0";
  if (!forced && (!info.is_terminal || info.term == "dumb")) return Profile::Ascii;
  if (!info.no_color.empty()) return Profile::NoColor;
  const std::string colorterm = Lower(info.colorterm);
  if (colorterm == "truecolor" || colorterm == "24bit") return Profile::TrueColor;
  const std::string& term = info.term;
  if (term == "xterm-kitty" || term == "wezterm" || term == "alacritty" || term == "xterm-ghostty")
    return Profile::TrueColor;
  // COLORTERM's truecolor and 24bit are checked before this, so they win over a 256color TERM.
  if (term.find("256color") != std::string::npos) return Profile::ANSI256;
  if (colorterm == "yes" || colorterm == "true") return Profile::ANSI256;
  return Profile::ANSI;
}

// An override from SetColorProfile comes first. Otherwise the cached detection is used, or the
// environment is detected once and stored.
Profile ColorProfile() {
  const int forced = g_override.load(std::memory_order_acquire);
  if (forced != kUnset) return static_cast<Profile>(forced);
  int detected = g_detected.load(std::memory_order_acquire);
  if (detected == kUnset) {
    // Detection is cheap and always gives the same answer, so threads racing
    // here at most detect twice.
    detected = static_cast<int>(DetectColorProfile(TerminalInfo::FromProcess()));
    g_detected.store(detected, std::memory_order_release);
  }
  return static_cast<Profile>(detected);
}

void SetColorProfile(Profile profile) {
  // The override lasts until ResetColorProfile.
  g_override.store(static_cast<int>(profile), std::memory_order_release);
}

void ResetColorProfile() {
  // Both values are cleared, so the next ColorProfile reads the environment again.
  g_override.store(kUnset, std::memory_order_release);
  g_detected.store(kUnset, std::memory_order_release);
}

namespace detail {

// Ascii emits no escapes at all. Otherwise the attributes come first, then the foreground and
// background, joined by ';'. Example: bold with palette 9 as foreground under ANSI gives
// ESC[1;91m. Empty parameters give "", so callers add no wrapping.
std::string OpenSequence(Profile profile, const Attributes& a, const Color& fg, const Color& bg) {
  if (profile == Profile::Ascii) return {};
  std::string params;
  auto add = [&params](std::string_view p) {
    if (p.empty()) return;
    if (!params.empty()) params += ';';
    params += p;
  };
  if (a.bold) add("1");
  if (a.faint) add("2");
  if (a.italic) add("3");
  if (a.underline) add("4");
  add(ColorParams(fg, profile, false));
  add(ColorParams(bg, profile, true));
  if (params.empty()) return {};
  return "\x1b[" + params + "m";
}

}  // namespace detail
}  // namespace brovik::style
