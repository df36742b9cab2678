// The program's palette, text styles, glyphs, logo and error presentation.
// Other modules never spell a colour: they render their texts with these.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "style/style.hpp"

namespace brovik::ui {

// The texts joined by blanks, in bold / in italics.
std::string Bold(std::initializer_list<std::string_view> texts);
std::string Bold(std::string_view text);
std::string Italic(std::initializer_list<std::string_view> texts);
std::string Italic(std::string_view text);

std::string Logo();

style::Style Success();                        // bold, "93", fixed text "✓"
style::Style Error();                          // bold, "204", fixed text "✘"
style::Style StatusSymbol(std::string_view status);  // "ok", "error", anything else: "?"

struct TableStyles {
  style::Style header;
  style::Style cell;
  style::Style selected;
};
TableStyles TableStyle();
style::Style TableFrameStyle();
style::Style BoxStyle();
style::Style SuccessStyle();
style::Style InfoStyle();
style::Style EmphasizedStyle();
style::Style WarningStyle();
style::Style ErrorStyle();
style::Style ErrorBox(int width);

// The fatal error box on standard output (width from the terminal on
// standard input, 60 when it cannot be measured).
void PrintError(const base::Error& error);
// One log line "Error: <text>", bold in colour 204.
void LogError(const base::Error& error);
// Makes a hidden cursor visible again (runs "tput cnorm").
void RestoreCursor();

}  // namespace brovik::ui
