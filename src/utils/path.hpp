// File paths joined and cleaned lexically: repeated separators collapse,
// "." elements go, ".." removes the element before it (and stays at the start
// of a relative path), and an empty result is ".".
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace brovik::utils {

std::string CleanPath(std::string_view path);
// The non-empty elements joined with "/", then cleaned; "" when all are empty.
std::string JoinPath(std::initializer_list<std::string_view> elements);

}  // namespace brovik::utils
