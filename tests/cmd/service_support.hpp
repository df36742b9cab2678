// Running the built program against the lab simulator, with a home of its own.
#pragma once

#include <string>
#include <vector>

#include "labsim.hpp"
#include "support.hpp"

namespace brovik::test {

inline constexpr const char* kGoodKey = "bk-good0123456789abcdefghijklmn";

inline RunResult Brovik(const TempDir& home, std::vector<std::string> args, RunOptions options = {}) {
  args.insert(args.begin(), BrovikPath());
  options.env.emplace("HOME", home.Path());
  options.env.emplace("BROVIK_LOGGING", std::nullopt);
  options.env.emplace("TERM", "xterm-256color");
  if (options.cwd.empty()) options.cwd = home.Path();
  return Run(args, options);
}

// The text inside the fatal error box, its lines joined by blanks.
inline std::string BoxText(const std::string& out) {
  std::string text;
  std::size_t pos = 0;
  while (pos < out.size()) {
    const auto end = out.find('\n', pos);
    std::string line = out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? out.size() : end + 1;
    if (!line.starts_with("│")) continue;
    line = line.substr(std::string("│").size());
    if (line.ends_with("│")) line.resize(line.size() - std::string("│").size());
    const auto first = line.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    line = line.substr(first, line.find_last_not_of(' ') - first + 1);
    text += (text.empty() ? "" : " ") + line;
  }
  return text;
}

inline std::string ApiKeyPath(const TempDir& home) { return home / ".brovik/api_key.dev"; }
inline std::string LogText(const TempDir& home) { return ReadFile(home / ".brovik/logs/brovik.log"); }

}  // namespace brovik::test
