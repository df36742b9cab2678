// Pieces shared by the styling engine's files. Private to the engine.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "style/style.hpp"

namespace brovik::style::detail {

inline constexpr std::string_view kReset = "\x1b[0m";

struct Attributes {
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool faint = false;
};

// The opening sequence for the attributes and colours under the profile, or
// "" when there is nothing to emit. The closing sequence is kReset.
std::string OpenSequence(Profile profile, const Attributes& attributes, const Color& fg,
                         const Color& bg);

// The text's lines (a text without a line break has one).
std::vector<std::string> SplitLines(std::string_view text);
std::string JoinLines(const std::vector<std::string>& lines);

// Word-wraps every line of the text to the width (> 0).
std::vector<std::string> WrapLines(std::string_view text, int width);

// Makes every line carry its own styling: styling still open at the end of a
// line is closed there and reopened at the start of the next.
void CarryStylingAcrossLines(std::vector<std::string>& lines);

}  // namespace brovik::style::detail
