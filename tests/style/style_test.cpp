#include "style/style.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "child.hpp"
#include "support.hpp"

namespace brovik::style {
namespace {

// Renders under a fixed profile; the process's own is restored afterwards.
class StyleTest : public ::testing::Test {
 protected:
  void SetUp() override { SetColorProfile(Profile::Ascii); }
  void TearDown() override { ResetColorProfile(); }
};

TEST(TextTest, WidthCountsDisplayColumns) {
  struct Case {
    std::string text;
    int width;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"🚨", 2},
      {"🚨 ERROR:", 9},
      {"⣾ ⣽", 3},                                           // braille
      {"┌──┐╭╯", 6},                                         // box drawing
      {"e\u0301", 1},                                       // combining mark
      {"中文", 4},
      {"👨\u200d👩\u200d👧", 2},                            // one emoji sequence
      {"❤\ufe0f", 2},                                       // emoji presentation
      {"🇩🇪", 2},                                            // flag
      {"\x1b[1;38;5;93m✓\x1b[0m", 1},                       // SGR ignored
      {"\x1b]8;;https://x.example\x1b\\link\x1b]8;;\x07", 4},  // hyperlink ignored
      {"ab\ncdef\n", 4},                                    // widest line
      {"a\tb", 2},                                          // controls take no cells
  };
  for (const auto& c : cases) EXPECT_EQ(Width(c.text), c.width) << c.text;
  EXPECT_EQ(Height(""), 1);
  EXPECT_EQ(Height("a\nb\n"), 3);
}

TEST(TextTest, TruncateCutsDisplayColumnsAndKeepsEscapes) {
  struct Case {
    std::string text;
    int width;
    std::string tail;
    std::string want;
  } cases[] = {
      {"hello", 3, "", "hel"},
      {"hello", 5, "", "hello"},
      {"hello", 0, "", ""},
      {"\x1b[1mhello\x1b[0m", 3, "", "\x1b[1mhel\x1b[0m"},
      {"a🚨b", 2, "", "a"},        // the wide character would straddle the limit
      {"a🚨b", 3, "", "a🚨"},
      {"hello world", 8, "…", "hello w…"},
      {"ab\nabcdef", 3, "", "ab\nabc"},
      {"\x1b[31m⣾ spinner\x1b[0m", 4, "", "\x1b[31m⣾ sp\x1b[0m"},
  };
  for (const auto& c : cases) EXPECT_EQ(Truncate(c.text, c.width, c.tail), c.want) << c.text;
}

TEST(TextTest, WrapBreaksAtBlanksAndSplitsLongWords) {
  struct Case {
    std::string text;
    int width;
    std::string want;
  } cases[] = {
      {"the quick brown fox", 10, "the quick\nbrown fox"},
      {"the quick brown fox", 9, "the quick\nbrown fox"},
      {"a  b", 1, "a\nb"},
      {"abcdefghij", 4, "abcd\nefgh\nij"},
      {"go abcdefghij", 4, "go\nabcd\nefgh\nij"},
      {"ab\n\ncd ef", 5, "ab\n\ncd ef"},
      {"🚨🚨🚨", 4, "🚨🚨\n🚨"},
      {"🚨", 1, "🚨"},  // a character wider than the width still goes somewhere
      {"unchanged text", 0, "unchanged text"},
      // Styling open at a break is closed and reopened, so each line stands alone.
      {"\x1b[1maaa bbb\x1b[0m", 3, "\x1b[1maaa\x1b[0m\n\x1b[1mbbb\x1b[0m"},
  };
  for (const auto& c : cases) EXPECT_EQ(Wrap(c.text, c.width), c.want) << c.text;
}

TEST(TextTest, JoinsLineBlocksUp) {
  EXPECT_EQ(JoinHorizontal(Top, {"a\nb\nc", "xx"}), "axx\nb  \nc  ");
  EXPECT_EQ(JoinHorizontal(Bottom, {"a\nb\nc", "xx"}), "a  \nb  \ncxx");
  EXPECT_EQ(JoinHorizontal(Center, {"a\nb\nc", "xx"}), "a  \nbxx\nc  ");
  EXPECT_EQ(JoinHorizontal(Top, {"🚨\nx", "|"}), "🚨|\nx  ");
  EXPECT_EQ(JoinVertical(Left, {"abc", "a"}), "abc\na  ");
  EXPECT_EQ(JoinVertical(Right, {"abc", "a"}), "abc\n  a");
  EXPECT_EQ(JoinVertical(Center, {"abc", "a"}), "abc\n a ");
  EXPECT_EQ(JoinVertical(Left, std::vector<std::string>{"\x1b[1mab\x1b[0m", "a"}),
            "\x1b[1mab\x1b[0m\na ");
}

TEST_F(StyleTest, RendersLayout) {
  const Style box = Style().Border(NormalBorder());
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"texts joined by a blank", Style().Render("a", "b"), "a b"},
      {"fixed text alone", Style().SetString("✓").Render(), "✓"},
      {"fixed text first", Style().SetString("✓").Render("done"), "✓ done"},
      {"normal border", box.Render("hi"), "┌──┐\n│hi│\n└──┘"},
      {"rounded border", Style().Border(RoundedBorder()).Render("🚨"), "╭──╮\n│🚨│\n╰──╯"},
      {"bottom side only", Style().Border(NormalBorder(), false, false, true, false).Padding(0, 1).Render("ID"),
       " ID \n────"},
      {"sides switched off one by one", box.BorderTop(false).BorderLeft(false).Render("x"),
       "x│\n─┘"},
      {"padding", Style().Padding(1, 2).Render("x"), "     \n  x  \n     "},
      {"width fills", Style().Width(5).Render("ab"), "ab   "},
      {"width wraps inside padding", Style().Width(6).Padding(0, 1).Render("aaa bbb"),
       " aaa  \n bbb  "},
      {"centre", Style().Width(6).Align(Center).Render("ab"), "  ab  "},
      {"right", Style().Width(6).Align(Right).Render("ab"), "    ab"},
      {"lines filled to the widest", Style().Render("a\nabc"), "a  \nabc"},
      {"height", Style().Height(3).Render("a"), "a\n \n "},
      {"margins", Style().Margin(1, 2).Render("a"), "\n  a  \n"},
      {"inline", Style().Inline().Padding(1).Border(NormalBorder()).Render("a\nb"), "ab"},
      {"inline keeps width", Style().Inline().Width(4).Render("ab"), "ab  "},
      {"max width", Style().MaxWidth(3).Render("abcdef"), "abc"},
      {"tabs become blanks", Style().Render("a\tb"), "a    b"},
      {"empty text in a box", box.Render(""), "┌┐\n││\n└┘"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST_F(StyleTest, BoxOfAWidthWrapsToItsInnerWidth) {
  const Style box = Style().Border(RoundedBorder()).Padding(1, 3).Width(20);
  EXPECT_EQ(box.Render("🚨 ERROR:\n\nsomething failed: the connection was refused"),
            "╭────────────────────╮\n"
            "│                    │\n"
            "│   🚨 ERROR:        │\n"
            "│                    │\n"
            "│   something        │\n"
            "│   failed: the      │\n"
            "│   connection was   │\n"
            "│   refused          │\n"
            "│                    │\n"
            "╰────────────────────╯");
}

TEST_F(StyleTest, FrameSizes) {
  const Style s = Style().Border(NormalBorder()).Padding(1, 2).Margin(0, 1);
  EXPECT_EQ(s.GetHorizontalBorderSize(), 2);
  EXPECT_EQ(s.GetHorizontalFrameSize(), 2 + 4 + 2);
  EXPECT_EQ(s.GetVerticalFrameSize(), 2 + 2);
  EXPECT_EQ(s.BorderLeft(false).BorderRight(true).GetHorizontalBorderSize(), 1);
  EXPECT_EQ(Style().Padding(1).GetHorizontalFrameSize(), 2);
}

TEST_F(StyleTest, SettersReturnIndependentCopies) {
  const Style base = Style().Bold();
  const Style wide = base.Width(10).Foreground("1");
  EXPECT_EQ(base.GetWidth(), 0);
  EXPECT_EQ(base.GetForeground(), "");
  EXPECT_TRUE(wide.GetBold());
  EXPECT_EQ(wide.GetWidth(), 10);
}

TEST_F(StyleTest, ColoursFollowTheProfile) {
  const Style red = Style().Bold().Foreground("#e74c3c");
  const Style purple = Style().Foreground("93");
  const Style basic = Style().Foreground("9").Background("1");
  struct Case {
    Profile profile;
    const Style* style;
    std::string want;
  } cases[] = {
      {Profile::TrueColor, &red, "\x1b[1;38;2;231;76;60mx\x1b[0m"},
      {Profile::ANSI256, &red, "\x1b[1;38;5;167mx\x1b[0m"},
      {Profile::ANSI, &red, "\x1b[1;91mx\x1b[0m"},
      {Profile::NoColor, &red, "\x1b[1mx\x1b[0m"},
      {Profile::Ascii, &red, "x"},
      {Profile::TrueColor, &purple, "\x1b[38;5;93mx\x1b[0m"},
      {Profile::ANSI256, &purple, "\x1b[38;5;93mx\x1b[0m"},
      {Profile::ANSI, &purple, "\x1b[95mx\x1b[0m"},  // purple stays purple
      {Profile::NoColor, &purple, "x"},
      {Profile::ANSI, &basic, "\x1b[91;41mx\x1b[0m"},
      {Profile::TrueColor, &basic, "\x1b[91;41mx\x1b[0m"},
  };
  for (const auto& c : cases) {
    SetColorProfile(c.profile);
    EXPECT_EQ(c.style->Render("x"), c.want) << static_cast<int>(c.profile) << " " << c.style->GetForeground();
  }
}

TEST(ColorTest, ReducesToNearestPaletteEntries) {
  struct Case {
    const char* hex;
    int palette;
    int basic;
  } cases[] = {
      {"#000000", 16, 0},   {"#ffffff", 231, 15}, {"#808080", 244, 8},
      {"#ff0000", 196, 9},  {"#4C2EFF", 57, 12},  {"#2ecc71", 41, 10},
      {"#0F0F0F", 233, 0},  {"#f1c40f", 220, 11}, {"#3498db", 68, 12},
      {"#e74c3c", 167, 9},  {"#8700ff", 93, 13},  {"#585858", 240, 8},
  };
  for (const auto& c : cases) {
    const Color color = Color::Parse(c.hex);
    ASSERT_EQ(color.kind, Color::Kind::RGB) << c.hex;
    const int palette = NearestPalette256(color.r, color.g, color.b);
    EXPECT_EQ(palette, c.palette) << c.hex;
    EXPECT_EQ(NearestBasic16(palette), c.basic) << c.hex;
  }
  EXPECT_EQ(Color::Parse("#abc").r, 0xaa);
  for (const char* bad : {"", "#12345", "#gg0000", "256", "-1", "red", "1234"})
    EXPECT_TRUE(Color::Parse(bad).IsNone()) << bad;
  EXPECT_EQ(Color::Parse("240").index, 240);
}

TEST_F(StyleTest, NestedStylingDoesNotEndTheOuterStyle) {
  SetColorProfile(Profile::ANSI);
  const std::string inner = Style().Bold().Render("b");
  EXPECT_EQ(inner, "\x1b[1mb\x1b[0m");
  EXPECT_EQ(Style().Foreground("1").Render("a" + inner + "c"),
            "\x1b[31ma\x1b[1mb\x1b[0m\x1b[31mc\x1b[0m");
}

TEST_F(StyleTest, PaddingAndFillTakeTheBackground) {
  SetColorProfile(Profile::ANSI);
  EXPECT_EQ(Style().Background("1").Foreground("2").Padding(0, 1).Render("x"),
            "\x1b[41m \x1b[0m\x1b[32;41mx\x1b[0m\x1b[41m \x1b[0m");
  EXPECT_EQ(Style().Border(NormalBorder()).BorderForeground("8").Render("x"),
            "\x1b[90m┌─┐\x1b[0m\n\x1b[90m│\x1b[0mx\x1b[90m│\x1b[0m\n\x1b[90m└─┘\x1b[0m");
}

TEST(ProfileTest, DetectionFromTerminalAndEnvironment) {
  auto info = [](bool terminal, std::string term, std::string colorterm = "", std::string no_color = "",
                 std::string force = "") {
    return TerminalInfo{terminal, std::move(term), std::move(colorterm), std::move(no_color), std::move(force)};
  };
  struct Case {
    TerminalInfo info;
    Profile want;
  } cases[] = {
      {info(false, "xterm-256color", "truecolor"), Profile::Ascii},
      {info(true, "dumb"), Profile::Ascii},
      {info(true, "xterm-256color", "truecolor", "1"), Profile::NoColor},
      {info(true, "xterm", "truecolor"), Profile::TrueColor},
      {info(true, "xterm", "24bit"), Profile::TrueColor},
      {info(true, "xterm-kitty"), Profile::TrueColor},
      {info(true, "screen-256color"), Profile::ANSI256},
      {info(true, "xterm"), Profile::ANSI},
      {info(true, "linux"), Profile::ANSI},
      {info(false, "xterm-256color", "", "", "1"), Profile::ANSI256},
      {info(false, "xterm-256color", "", "", "0"), Profile::Ascii},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DetectColorProfile(c.info), c.want) << c.info.term << " " << c.info.colorterm;
}

// The process-wide profile looks at the real standard output.
TEST(ProfileTest, ProcessProfileFollowsStandardOutput) {
  auto render = [] {
    ResetColorProfile();
    const std::string s = Style().Bold().Foreground("#e74c3c").Render("x");
    std::fwrite(s.data(), 1, s.size(), stdout);
  };
  const std::map<std::string, std::optional<std::string>> truecolor = {
      {"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"NO_COLOR", std::nullopt},
      {"CLICOLOR_FORCE", std::nullopt}};
  auto no_color = truecolor;
  no_color["NO_COLOR"] = "1";

  auto piped = test::RunInChild(render, {.output = test::Stream::Pipe, .env = truecolor});
  EXPECT_EQ(piped.out, "x");
  auto terminal = test::RunInChild(render, {.output = test::Stream::Terminal, .env = truecolor});
  EXPECT_EQ(terminal.out, "\x1b[1;38;2;231;76;60mx\x1b[0m");
  auto plain = test::RunInChild(render, {.output = test::Stream::Terminal, .env = no_color});
  EXPECT_EQ(plain.out, "\x1b[1mx\x1b[0m");
}

// Styles are shared between the UI thread and workers; the profile is
// detected by whichever renders first.
TEST(ProfileTest, RenderingFromManyThreads) {
  ResetColorProfile();
  const Style shared = Style().Bold().Foreground("#4C2EFF").Border(RoundedBorder()).Width(10);
  const std::string want = shared.Render("same text everywhere");
  ResetColorProfile();
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        if (shared.Render("same text everywhere") != want) ++mismatches[t];
    });
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
  ResetColorProfile();
}

}  // namespace
}  // namespace brovik::style
