// Running other programs: one run with an optional deadline (RunProcess), and
// the command runner with retries that the platform handlers use for the
// vendor tools (Executor). RunProcess is the program's only way to start
// another program.
//
// A child gets /dev/null as its standard input, the program's environment
// (including PATH changes made at run time) and default signal handling, and
// by default runs in a process group of its own, so that a deadline kills
// the whole group (a shell script and whatever it started), not just the
// first process.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace brovik::utils {

enum class StderrMode {
  Merge,     // standard error goes into the collected output with standard output
  Discard,   // standard error goes to /dev/null
  Separate,  // standard error comes through a pipe of its own: collected too,
             // and handed to on_stderr chunk by chunk
};

// A piece of output as it arrived.
using OutputFunc = std::function<void(std::string_view chunk)>;

struct ProcessOptions {
  std::chrono::milliseconds timeout{0};  // 0 or less: no limit
  StderrMode stderr_mode = StderrMode::Merge;
  // Standard output is this program's own (a terminal stays a terminal)
  // instead of being collected.
  bool inherit_stdout = false;
  // Called on the caller's thread with each chunk as it arrives, while the
  // program still runs: standard output (with standard error when merged),
  // and standard error with StderrMode::Separate.
  OutputFunc on_stdout = nullptr;
  OutputFunc on_stderr = nullptr;
  // On: the child leads a session of its own (so also its own process group)
  // without a controlling terminal, and a deadline kills the whole group.
  // Off: the child stays in this program's process group, so the terminal's
  // Ctrl-C reaches it too and it may use the terminal; a deadline then kills
  // only the child itself.
  bool own_process_group = true;
};

struct ProcessResult {
  // What the program wrote, in the order it arrived.
  std::string output;
  // Success for exit status 0. Otherwise "exit status N", "signal: killed",
  // "timed out after 10s", or why the program could not be started
  // ("executable file \"adb\" not found in $PATH").
  base::Status status;
  bool timed_out = false;
  // False when the program could not be started at all (status says why);
  // not_found tells that a name without a "/" was not found through PATH.
  bool started = false;
  bool not_found = false;
};

// Runs argv[0] (looked up through PATH unless it holds a "/") with the other
// elements as arguments, and collects its output until it ends. When the
// deadline passes, the child's process group is killed. Output that
// descendants still write after the program itself has ended is collected for
// a short while only, so a daemon that keeps the pipe open (an adb server,
// say) cannot hold the caller up. argv must not be empty.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The runner interface the platform handlers take, so that tests can stand
// in for it.
class CommandExecutor {
 public:
  virtual ~CommandExecutor() = default;
  // command: program name first, never empty. Returns the collected output
  // (standard output and error together) of the first successful attempt, or
  // the error of the last attempt.
  virtual base::Result<std::string> ExecuteCommand(const std::vector<std::string>& command) = 0;
};

// The command runner with retries:
//   MaxRetries  number of attempts; 0 or less means 1
//   Wait        pause before every attempt, the first included; 0: none
//   Timeout     limit of one attempt, after which the child is killed;
//               0 or less means 10 seconds
// The normalised values stay in the Executor after a run. Every attempt is
// written to the diagnostic log with its command line and, when it failed,
// its output.
class Executor final : public CommandExecutor {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{10000};

  Executor() = default;
  Executor(int max_retries, std::chrono::milliseconds wait, std::chrono::milliseconds timeout)
      : MaxRetries(max_retries), Wait(wait), Timeout(timeout) {}

  base::Result<std::string> ExecuteCommand(const std::vector<std::string>& command) override;

  int MaxRetries = 0;
  std::chrono::milliseconds Wait{0};
  std::chrono::milliseconds Timeout{0};
};

// The elements joined by single spaces, as the log lines show a command.
std::string JoinCommand(const std::vector<std::string>& command);

}  // namespace brovik::utils
