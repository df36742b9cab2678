// Text codecs of the simulator's HTTP side (Base64Encode, which the sides
// use, is in labsim.hpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace labsim {

// Equal without regard to ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);
// "%2F" as "/" (and "+" as a blank when plus_is_space, as forms write it);
// a broken escape stays as it is.
std::string PercentDecode(std::string_view s, bool plus_is_space);
// "/a/b%2Fc" as {"a", "b%2Fc"}: segments still percent-coded.
std::vector<std::string> SplitPath(std::string_view path);
// Standard base64; padding, line breaks and other characters are skipped.
std::string Base64Decode(std::string_view in);
// Whether the bytes are UTF-8 text (JSON can carry them as a string).
bool ValidUtf8(std::string_view s);

}  // namespace labsim
