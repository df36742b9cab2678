// What the fuzz targets share: an invariant check that stops the run with
// the broken rule (libFuzzer then keeps the input), and a reader that cuts
// one input into the several values a target needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace brovik::fuzz {

// Bytes as C-style escapes, so that a broken rule's report shows exactly
// what came in.
inline std::string Escaped(std::string_view bytes, std::size_t limit = 400) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '\\') out += "\\\\";
    else if (c >= 0x20 && c < 0x7f) out.push_back(static_cast<char>(c));
    else out += fmt::format("\\x{:02x}", c);
  }
  if (bytes.size() > limit) out += fmt::format("... ({} bytes)", bytes.size());
  return out;
}

[[noreturn]] inline void Broken(const char* file, int line, const char* rule, const std::string& detail) {
  std::fprintf(stderr, "\ninvariant broken at %s:%d: %s\n%s\n", file, line, rule, detail.c_str());
  std::fflush(stderr);
  std::abort();
}

// The rest of the input after values were taken from its front.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}
  explicit Input(std::string_view text) : rest_(text) {}

  bool Empty() const { return rest_.empty(); }

  // One byte (0 when nothing is left).
  std::uint8_t Byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }

  // The text up to the next separator (which is dropped), or all that is left.
  std::string_view Field(char separator = '\n') {
    const auto at = rest_.find(separator);
    const std::string_view field = rest_.substr(0, at);
    rest_.remove_prefix(at == std::string_view::npos ? rest_.size() : at + 1);
    return field;
  }

  std::string_view Rest() {
    const std::string_view all = rest_;
    rest_ = {};
    return all;
  }

 private:
  std::string_view rest_;
};

}  // namespace brovik::fuzz

// Checks a rule that must hold for every input; when it does not, prints the
// rule and the formatted detail and aborts.
#define FUZZ_CHECK(rule, ...)                                                                 \
  do {                                                                                        \
    if (!(rule)) ::brovik::fuzz::Broken(__FILE__, __LINE__, #rule, ::fmt::format(__VA_ARGS__)); \
  } while (false)
