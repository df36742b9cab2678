/*
 * Gives each test its own tmux server, so screens can be driven and read back. Each Tmux names a
 * unique socket, and all commands go to that server through Cmd. Start creates the single session
 * "t", which Screen, Format, Keys and WaitFor then target, so Start must come first. The
 * destructor kills the server.
 */
#include "tmux.hpp"

#include <unistd.h>

#include <atomic>
#include <thread>

namespace brovik::test {

Tmux::Tmux() {
  static std::atomic<int> counter{0};
  // The pid keeps parallel test processes apart, and the counter keeps several Tmux objects in one
  // process apart.
  socket_ = "brovik-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

Tmux::~Tmux() { Cmd({"kill-server"}); }

RunResult Tmux::Cmd(std::vector<std::string> args) const {
  // "-f /dev/null" keeps the user's tmux configuration out of the session.
  std::vector<std::string> argv{"tmux", "-L", socket_, "-f", "/dev/null"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.env["TERM"] = "xterm-256color";
  options.timeout = std::chrono::seconds(10);
  return Run(argv, options);
}

bool Tmux::Start(const std::string& command, int width, int height, const std::map<std::string, std::string>& env) {
  // "-d" leaves the session detached, and "-x" and "-y" fix its size. The command runs under "sh
  // -c", so it may use shell syntax.
  std::vector<std::string> args{"new-session", "-d", "-s", "t", "-x", std::to_string(width), "-y", std::to_string(height)};
  for (const auto& [name, value] : env) {
    args.push_back("-e");
    args.push_back(name + "=" + value);
  }
  args.insert(args.end(), {"sh", "-c", command});
  return Cmd(args).exit_code == 0;
}

std::string Tmux::Screen() const { return Cmd({"capture-pane", "-p", "-t", "t"}).out; }

std::string Tmux::Format(const std::string& format) const {
  std::string out = Cmd({"display-message", "-p", "-t", "t", format}).out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void Tmux::Keys(const std::string& keys) const { Cmd({"send-keys", "-t", "t", keys}); }

// Each poll runs a full capture-pane, every 50 ms until the deadline.
bool Tmux::WaitFor(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Screen().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace brovik::test
