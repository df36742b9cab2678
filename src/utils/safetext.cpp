/*
 * Validates and sanitises UTF-8 with utf8proc's decoder. InvalidUtf8 reports where decoding first
 * fails, and SafeLine and SafeText turn text into something printable; the two differ only in
 * whether line breaks survive.
 */
#include "utils/safetext.hpp"

#include <utf8proc.h>

namespace brovik::utils {

std::optional<std::size_t> InvalidUtf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    // Returns the byte offset where the first undecodable sequence starts, so a truncated
    // multi-byte character at the end gives the offset of its first byte.
    if (n <= 0) return i;
    i += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// C0 controls and DEL become their control pictures (U+2400 + code, U+2421),
// C1 controls and bytes that are not UTF-8 the replacement character.
std::string MakeSafe(std::string_view text, bool keep_line_breaks) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    // Skipping just one byte lets decoding resync on the next byte, so a broken three-byte
    // sequence may yield up to three replacement characters.
    if (n <= 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    if (cp == '\n' && keep_line_breaks) {
      out.push_back('\n');
    } else if (cp < 0x20 || cp == 0x7f) {
      utf8proc_uint8_t picture[4];
      // Tab (0x09) becomes U+2409, and in SafeLine a line break (0x0A) becomes U+240A.
      const auto len = utf8proc_encode_char(cp == 0x7f ? 0x2421 : 0x2400 + cp, picture);
      out.append(reinterpret_cast<const char*>(picture), static_cast<std::size_t>(len));
    } else if (cp >= 0x80 && cp < 0xa0) {
      out.append(kReplacement);
    } else {
      out.append(text.substr(i, static_cast<std::size_t>(n)));
    }
    i += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace

std::string SafeLine(std::string_view text) { return MakeSafe(text, false); }
std::string SafeText(std::string_view text) { return MakeSafe(text, true); }

}  // namespace brovik::utils
