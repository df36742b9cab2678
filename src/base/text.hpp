// Trimming text: the one place that decides what counts as white space.
#pragma once

#include <string_view>

namespace brovik::base {

// The characters std::isspace accepts in the "C" locale (the program never
// changes its locale).
inline constexpr std::string_view kWhitespace = " \t\n\v\f\r";

// s without any of chars at either end; a view into s.
constexpr std::string_view Trim(std::string_view s, std::string_view chars = kWhitespace) {
  const auto first = s.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(chars) - first + 1);
}

// s without any of chars at its end; a view into s.
constexpr std::string_view TrimRight(std::string_view s, std::string_view chars = kWhitespace) {
  const auto last = s.find_last_not_of(chars);
  return last == std::string_view::npos ? std::string_view() : s.substr(0, last + 1);
}

}  // namespace brovik::base
