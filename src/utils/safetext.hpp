// Text from outside the program made safe to show on a terminal. This is not
// styling: the service calls, the socket's log lines and the screens all use
// it, so it sits below every one of them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brovik::utils {

// The offset of the first byte that is not part of well-formed UTF-8, or
// nothing when the whole text is UTF-8.
std::optional<std::size_t> InvalidUtf8(std::string_view text);

// Text from outside the program (what the lab service names and says), made
// safe to show: control characters (C0 including ESC, DEL, C1) become
// visible replacements (␛, ␊, ...) and bytes that are not UTF-8 become "�",
// so such text can never move the cursor, recolour or clear the screen, set
// the window title or the clipboard, or forge lines. SafeLine is for
// one-line fields (a line break becomes ␊); SafeText keeps line breaks.
std::string SafeLine(std::string_view text);
std::string SafeText(std::string_view text);

}  // namespace brovik::utils
