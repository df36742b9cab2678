// Printing styled messages of the commands.
#pragma once

#include <string_view>

#include <fmt/format.h>

#include "style/style.hpp"

namespace brovik::cmd {

// Prints the text in the style as one line. Line breaks at the end of the
// text stay outside the styling, so a message ending in "\n" leaves a truly
// empty line after it rather than a line of styled blanks.
inline void PrintStyled(const style::Style& style, std::string_view text) {
  std::size_t breaks = 0;
  while (!text.empty() && text.back() == '\n') {
    text.remove_suffix(1);
    ++breaks;
  }
  fmt::print("{}{}\n", style.Render(text), std::string(breaks, '\n'));
}

}  // namespace brovik::cmd
