// A terminal for tests of interactive screens: a tmux server of the test's
// own (its own socket, so parallel tests never meet), one session running a
// shell command, keys sent and the screen read back as a person sees it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support.hpp"

namespace brovik::test {

class Tmux {
 public:
  Tmux();
  ~Tmux();
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // Runs the shell command in a new session of that size (TERM
  // xterm-256color; env adds variables).
  bool Start(const std::string& command, int width = 100, int height = 30,
             const std::map<std::string, std::string>& env = {});
  RunResult Cmd(std::vector<std::string> args) const;

  std::string Screen() const;
  // "#{cursor_flag}" and the like, for the session's pane.
  std::string Format(const std::string& format) const;
  // Keys in tmux's names: "q", "Escape", "C-c", "M-q".
  void Keys(const std::string& keys) const;
  // Polls the screen until it shows the text; false after the timeout.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;

 private:
  std::string socket_;
};

}  // namespace brovik::test
