#include "utils/decode.hpp"

#include <sstream>

namespace brovik::utils {
namespace {

// Far beyond any reply of the service, and shallow enough that code which
// recurses over a parsed value never exhausts a thread's stack.
constexpr int kMaxDepth = 512;

// Whether the first value of the body nests deeper than kMaxDepth; the parse
// result would be safe to hold, but copying or printing it recurses.
bool TooDeep(std::string_view body) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : body) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      if (--depth <= 0) return false;  // the first value ended
    } else if (depth == 0 && c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      return false;  // a scalar first value
    }
  }
  return false;
}

bool OnlyWhitespace(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Folds one letter at the front of s onto lower-case ASCII; returns the
// folded byte and how many bytes it took.
std::pair<char, std::size_t> FoldFront(std::string_view s) {
  const unsigned char c = static_cast<unsigned char>(s[0]);
  if (c >= 'A' && c <= 'Z') return {static_cast<char>(c - 'A' + 'a'), 1};
  if (s.starts_with("\xC5\xBF")) return {'s', 2};      // LATIN SMALL LETTER LONG S
  if (s.starts_with("\xE2\x84\xAA")) return {'k', 3};  // KELVIN SIGN
  return {static_cast<char>(c), 1};
}

}  // namespace

bool EqualFoldKey(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const auto [ca, na] = FoldFront(a);
    const auto [cb, nb] = FoldFront(b);
    if (ca != cb) return false;
    // A multi-byte letter folded onto ASCII must meet an ASCII letter, and
    // raw non-ASCII bytes must match byte for byte.
    a.remove_prefix(na);
    b.remove_prefix(nb);
  }
  return a.empty() && b.empty();
}

base::Result<nlohmann::ordered_json> ParseFirstJSONValue(std::string_view body) {
  if (OnlyWhitespace(body)) return base::Fail("unexpected end of JSON input");
  if (TooDeep(body)) return base::Fail("json: exceeded max depth");
  std::istringstream in{std::string(body)};
  nlohmann::ordered_json value;
  try {
    in >> value;  // reads one value, leaves the rest
  } catch (const nlohmann::json::exception& e) {
    std::string text = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (text.starts_with("[json.exception.")) {
      const auto close = text.find("] ");
      if (close != std::string::npos) text.erase(0, close + 2);
    }
    // The parser's message quotes the bytes it stopped at.
    return base::Fail("invalid JSON: " + SafeLine(text));
  }
  return value;
}

}  // namespace brovik::utils
