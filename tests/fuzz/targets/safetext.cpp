// Text from the lab service made safe for the terminal (utils::SafeLine,
// utils::SafeText).
//
// For every input: the output is UTF-8; it holds no control character (C0
// with ESC, DEL, C1; SafeText keeps line breaks, nothing else); and no
// printable character is lost, added or reordered: with the visible
// replacements (the control pictures and "�") left out, the output is the
// input's printable characters in order.
#include <optional>
#include <string>
#include <string_view>

#include "fuzz.hpp"
#include "utils/safetext.hpp"

namespace {

// Decodes one well-formed UTF-8 character at s[i] (the shortest form, no
// surrogates, at most U+10FFFF); its code point and length, or nothing.
std::optional<std::pair<char32_t, std::size_t>> Decode(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) return std::make_pair(char32_t(c), std::size_t(1));
  std::size_t n = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((c & 0xe0) == 0xc0) n = 2, cp = c & 0x1f, min = 0x80;
  else if ((c & 0xf0) == 0xe0) n = 3, cp = c & 0x0f, min = 0x800;
  else if ((c & 0xf8) == 0xf0) n = 4, cp = c & 0x07, min = 0x10000;
  else return std::nullopt;
  if (i + n > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xc0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b(k) & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
  return std::make_pair(cp, n);
}

bool IsControl(char32_t cp) { return cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0); }
// What the safe text shows in place of a control character or a byte that
// is not UTF-8.
bool IsReplacement(char32_t cp) { return (cp >= 0x2400 && cp <= 0x2421) || cp == 0xfffd; }

// The printable characters of text, as UTF-8, without replacement glyphs;
// line breaks kept when asked.
std::string Printable(std::string_view text, bool keep_line_breaks) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto ch = Decode(text, i);
    if (!ch) {
      ++i;
      continue;
    }
    const auto [cp, n] = *ch;
    if ((cp == '\n' && keep_line_breaks) || (!IsControl(cp) && !IsReplacement(cp))) out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

void Check(std::string_view input, const std::string& output, bool keep_line_breaks) {
  using brovik::fuzz::Escaped;
  FUZZ_CHECK(!brovik::utils::InvalidUtf8(output), "output is not UTF-8\ninput:  {}\noutput: {}", Escaped(input),
             Escaped(output));
  for (std::size_t i = 0; i < output.size();) {
    const auto ch = Decode(output, i);
    FUZZ_CHECK(ch.has_value(), "output is not well-formed UTF-8 at {}\ninput:  {}\noutput: {}", i, Escaped(input),
               Escaped(output));
    const auto [cp, n] = *ch;
    FUZZ_CHECK(!IsControl(cp) || (cp == '\n' && keep_line_breaks), "control character U+{:04X} shown\ninput:  {}\noutput: {}",
               static_cast<unsigned>(cp), Escaped(input), Escaped(output));
    i += n;
  }
  const std::string kept = Printable(output, keep_line_breaks);
  const std::string expected = Printable(input, keep_line_breaks);
  FUZZ_CHECK(kept == expected, "printable text lost or changed\ninput:    {}\nexpected: {}\nshown:    {}", Escaped(input),
             Escaped(expected), Escaped(kept));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Check(input, brovik::utils::SafeLine(input), false);
  Check(input, brovik::utils::SafeText(input), true);
  return 0;
}
