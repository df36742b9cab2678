// Walking a terminal text: escape sequences, line breaks, and grapheme
// clusters (what the terminal draws in one or two cells) with their display
// widths. Private to the styling engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <utf8proc.h>

namespace brovik::style::detail {

// Length of the escape sequence that starts at s[i] (an ESC byte): CSI
// (ESC [ ... final byte), OSC and the other string sequences (up to BEL or
// ESC \), or ESC with intermediates and one final byte. An unterminated
// sequence runs to the end of the text.
inline std::size_t EscapeLength(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
  std::size_t j = i + 1;
  if (j >= n) return 1;
  const char kind = s[j];
  if (kind == '[') {
    for (++j; j < n; ++j) {
      const auto c = static_cast<unsigned char>(s[j]);
      if (c >= 0x40 && c <= 0x7e) return j + 1 - i;
    }
    return n - i;
  }
  if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
    for (++j; j < n; ++j) {
      if (s[j] == '\a') return j + 1 - i;
      if (s[j] == '\x1b' && j + 1 < n && s[j + 1] == '\\') return j + 2 - i;
    }
    return n - i;
  }
  while (j < n && static_cast<unsigned char>(s[j]) >= 0x20 &&
         static_cast<unsigned char>(s[j]) <= 0x2f)
    ++j;
  return j < n ? j + 1 - i : n - i;
}

// Select Graphic Rendition sequences (ESC [ ... m) and the reset among them.
inline bool IsSgr(std::string_view seq) {
  return seq.size() >= 3 && seq[0] == '\x1b' && seq[1] == '[' && seq.back() == 'm';
}
inline bool IsSgrReset(std::string_view seq) {
  return seq == "\x1b[0m" || seq == "\x1b[m";
}

inline int CodepointWidth(std::int32_t cp) {
  if (cp < 0x20 || cp == 0x7f) return 0;
  if (cp < 0x7f) return 1;
  const int w = utf8proc_charwidth(cp);
  return w < 0 ? 0 : w;
}

// Calls on_escape(sequence) for each escape sequence and
// on_cluster(cluster, width) for each grapheme cluster, in order. A line
// break is a cluster of its own with width 0; a byte that is not valid UTF-8
// is a cluster of width 1 (the terminal shows a replacement mark).
//
// A cluster is as wide as its widest code point; an emoji presentation
// selector (U+FE0F) or a pair of regional indicators (a flag) makes it 2.
template <typename OnEscape, typename OnCluster>
void Scan(std::string_view s, OnEscape&& on_escape, OnCluster&& on_cluster) {
  const std::size_t n = s.size();
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  std::size_t start = 0;       // of the open cluster
  std::size_t end = 0;         // end of the open cluster; start == end: none
  int width = 0;
  bool emoji_selector = false;
  int regional = 0;
  std::int32_t prev = -1;      // last code point of the open cluster
  std::int32_t state = 0;      // utf8proc's grapheme break state

  auto flush = [&] {
    if (end > start) {
      int w = width;
      if (regional >= 2 || (emoji_selector && w == 1)) w = 2;
      on_cluster(s.substr(start, end - start), w);
    }
    start = end;
    width = 0;
    emoji_selector = false;
    regional = 0;
    prev = -1;
    state = 0;
  };

  std::size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0x1b) {
      flush();
      const std::size_t len = EscapeLength(s, i);
      on_escape(s.substr(i, len));
      i += len;
      start = end = i;
      continue;
    }
    if (c == '\n') {
      flush();
      on_cluster(s.substr(i, 1), 0);
      ++i;
      start = end = i;
      continue;
    }
    if (c < 0x80 && (i + 1 >= n || static_cast<unsigned char>(s[i + 1]) < 0x80)) {
      // Plain ASCII followed by ASCII: a cluster of its own (the common case).
      flush();
      on_cluster(s.substr(i, 1), CodepointWidth(c));
      ++i;
      start = end = i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t len = utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(n - i), &cp);
    if (len <= 0) {
      flush();
      on_cluster(s.substr(i, 1), 1);
      ++i;
      start = end = i;
      continue;
    }
    if (prev < 0 || utf8proc_grapheme_break_stateful(prev, cp, &state)) {
      flush();
      start = i;
    }
    const int w = CodepointWidth(cp);
    if (w > width) width = w;
    if (cp == 0xFE0F) emoji_selector = true;
    if (cp >= 0x1F1E6 && cp <= 0x1F1FF) ++regional;
    prev = cp;
    i += static_cast<std::size_t>(len);
    end = i;
  }
  flush();
}

}  // namespace brovik::style::detail
