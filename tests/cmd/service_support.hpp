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

inline std::string ApiKeyPath(const TempDir& home) { return home / ".brovik/api_key.dev"; }
inline std::string LogText(const TempDir& home) { return ReadFile(home / ".brovik/logs/brovik.log"); }

}  // namespace brovik::test
