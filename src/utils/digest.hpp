// Digests of data, for log lines that name content without holding it.
#pragma once

#include <string>
#include <string_view>

namespace brovik::utils {

// SHA-256 of the data as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

}  // namespace brovik::utils
