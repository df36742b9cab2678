// Turns the bytes a terminal sends in raw mode into named keys.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tea/tea.hpp"

namespace brovik::tea::detail {

class KeyParser {
 public:
  // Parses what can be parsed; an escape sequence or UTF-8 character cut off
  // at the end is kept until more bytes come or Flush is called.
  std::vector<KeyMsg> Feed(std::string_view bytes);
  // No more bytes came in time: what is pending is taken as it stands (a
  // lone Escape is "esc").
  std::vector<KeyMsg> Flush();
  bool Pending() const { return !pending_.empty(); }

 private:
  std::vector<KeyMsg> Parse(bool final);
  std::string pending_;
};

}  // namespace brovik::tea::detail
