// Helpers for the tests: temporary directories, running a program with a
// given environment and input, and the paths of the built binaries.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <functional>
#include <thread>
#include <string>
#include <vector>

namespace brovik::test {

// A directory under /tmp removed (recursively) at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct RunResult {
  int exit_code = -1;       // exit status, or 128 + signal number
  bool timed_out = false;
  std::string out;
  std::string err;
};

struct RunOptions {
  // Variables set (or, with nullopt, removed) on top of the test's own
  // environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string input;            // written to standard input, then closed
  std::string cwd;              // empty: the test's own
  std::chrono::milliseconds timeout{30000};
  // Sends the signal to the program (once) as soon as its standard output
  // holds the text and the time has passed.
  struct Interrupt {
    std::string once_output_has;
    int signal = 15;  // SIGTERM
    std::chrono::milliseconds after{0};
  };
  std::optional<Interrupt> interrupt;
};

RunResult Run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Path of the built brovik binary and the lab simulator.
std::string BrovikPath();
std::string LabsimPath();
// The source tree (for fixtures).
std::string SourceDir();

std::string ReadFile(const std::string& path);

// Polls the condition every 10 ms until it holds or the time is up; true when
// it held. For effects that follow an action asynchronously.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}
void WriteFile(const std::string& path, const std::string& content, int mode = 0644);
// n bytes from /dev/urandom (files whose transfer must not compress or repeat).
std::string RandomBytes(std::size_t n);
// Permission bits of a file, or -1 when it does not exist.
int FileMode(const std::string& path);
bool Exists(const std::string& path);

// Whether the text contains any escape sequence.
bool HasEscapes(const std::string& text);

// The text inside the fatal error box (the framed box a failed command
// ends with), its lines joined by blanks.
std::string BoxText(const std::string& out);

}  // namespace brovik::test
