// Running the built program against the lab simulator, with a home of its own.
#pragma once

#include <sys/stat.h>

#include <chrono>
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
  options.env.emplace("BROVIK_API_KEY", std::nullopt);  // the home's key file, unless a test gives one
  options.env.emplace("TERM", "xterm-256color");
  if (options.cwd.empty()) options.cwd = home.Path();
  return Run(args, options);
}

inline std::string ApiKeyPath(const TempDir& home) { return home / ".brovik/api_key.dev"; }
inline std::string LogText(const TempDir& home) { return ReadFile(home / ".brovik/logs/brovik.log"); }

// A home with the demo key stored, as `brovik auth` leaves it (tests of
// `test` and `upload`).
class Home {
 public:
  Home() {
    ::mkdir((dir_ / ".brovik").c_str(), 0755);
    WriteFile(dir_ / ".brovik/api_key.dev", std::string(kDemoKey), 0600);
  }
  const std::string& Path() const { return dir_.Path(); }
  std::string operator/(const std::string& name) const { return dir_ / name; }
  std::string Log() const { return ReadFile(dir_ / ".brovik/logs/brovik.log"); }
  RunResult Brovik(std::vector<std::string> args, std::chrono::seconds timeout = std::chrono::seconds(30)) const {
    args.insert(args.begin(), BrovikPath());
    RunOptions options;
    options.env["HOME"] = dir_.Path();
    options.env["BROVIK_LOGGING"] = std::nullopt;
    options.env["BROVIK_API_KEY"] = std::nullopt;
    options.timeout = timeout;
    options.cwd = dir_.Path();
    return Run(args, options);
  }

 private:
  TempDir dir_;
};

// A shell command for tmux: runs brovik in the home, then shows its status.
inline std::string Command(const Home& home, const std::string& args) {
  return "cd " + home.Path() + " && " + BrovikPath() + " " + args + "; echo \"exit=$?\"; sleep 600";
}

}  // namespace brovik::test
