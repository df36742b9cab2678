#include "utils/exec.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/duration.hpp"
#include "utils/log.hpp"

extern char** environ;

namespace brovik::utils {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long output of descendants is still collected after the program itself
// has ended.
constexpr milliseconds kDrainGrace{200};
// Poll interval for the child's end where no process descriptor is available.
constexpr milliseconds kReapSlice{20};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// One output stream of the child: the pipe it comes through, and who wants
// its chunks as they arrive.
struct OutputPipe {
  Fd read_end;
  Fd write_end;
  bool open = false;
  const OutputFunc* on_chunk = nullptr;
};

std::string SignalName(int signo) {
  std::string name = ::strsignal(signo);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name;
}

base::Status StatusFromWait(int wstatus) {
  if (WIFEXITED(wstatus)) {
    if (WEXITSTATUS(wstatus) == 0) return {};
    return base::Failf("exit status {}", WEXITSTATUS(wstatus));
  }
  if (WIFSIGNALED(wstatus)) return base::Failf("signal: {}", SignalName(WTERMSIG(wstatus)));
  return base::Fail("unknown exit status");
}

int PollTimeout(std::optional<Clock::time_point> until) {
  if (!until) return -1;
  const auto left = std::chrono::duration_cast<milliseconds>(*until - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left + 1, 0, 60000));
}

std::optional<Clock::time_point> Earliest(std::optional<Clock::time_point> a, std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

std::string JoinCommand(const std::vector<std::string>& command) { return fmt::format("{}", fmt::join(command, " ")); }

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  if (argv.empty()) {
    result.status = base::Fail("no command given");
    return result;
  }

  // The pipes the output comes through: standard output unless it is
  // inherited, and standard error when it is separate.
  OutputPipe pipes[2];
  std::size_t pipe_count = 0;
  OutputPipe* out = options.inherit_stdout ? nullptr : &pipes[pipe_count++];
  OutputPipe* err = options.stderr_mode == StderrMode::Separate ? &pipes[pipe_count++] : nullptr;
  for (std::size_t i = 0; i < pipe_count; ++i) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      result.status = base::FailWrap("failed to create a pipe", base::FromErrno(errno));
      return result;
    }
    pipes[i].read_end.Reset(fds[0]);
    pipes[i].write_end.Reset(fds[1]);
    pipes[i].open = true;
  }
  if (out) out->on_chunk = &options.on_stdout;
  if (err) err->on_chunk = &options.on_stderr;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out) posix_spawn_file_actions_adddup2(&actions, out->write_end.get(), 1);
  switch (options.stderr_mode) {
    case StderrMode::Merge:  // wherever standard output goes
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
      break;
    case StderrMode::Discard:
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
      break;
    case StderrMode::Separate:
      posix_spawn_file_actions_adddup2(&actions, err->write_end.get(), 2);
      break;
  }

  // Own process group unless asked otherwise (so a deadline reaches the whole
  // group), no blocked signals, and default handling of the signals this
  // program may catch or ignore.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE, SIGCHLD, SIGWINCH, SIGTTOU, SIGTTIN})
    sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short spawn_flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A session of its own, not just a process group: a child in a background
  // group of our terminal that touches it (an interactive zsh reading the
  // user's aliases, a tool that prompts) would be stopped by SIGTTIN or
  // SIGTTOU for ever; without a controlling terminal it cannot be.
  if (options.own_process_group) spawn_flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, spawn_flags);

  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  argp.reserve(args.size() + 1);
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argp[0], &actions, &attr, argp.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  for (std::size_t i = 0; i < pipe_count; ++i) pipes[i].write_end.Reset();
  if (rc != 0) {
    result.not_found = rc == ENOENT && argv[0].find('/') == std::string::npos;
    if (result.not_found)
      result.status = base::Failf("executable file \"{}\" not found in $PATH", argv[0]);
    else
      result.status = base::FailWrap(fmt::format("failed to start \"{}\"", argv[0]), base::FromErrno(rc));
    return result;
  }
  result.started = true;
  // The deadline's kill: the whole group, or the child alone when it shares
  // this program's group.
  const pid_t kill_target = options.own_process_group ? -pid : pid;

  // Readable once the child has ended; without it the loop looks every few
  // milliseconds.
  Fd pid_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  std::optional<Clock::time_point> deadline;
  if (options.timeout.count() > 0) deadline = Clock::now() + options.timeout;
  std::optional<Clock::time_point> drain_until;  // set once the child has ended
  bool exited = false;
  int wstatus = 0;
  char buffer[16384];

  auto reap = [&](int flags) {
    if (exited) return;
    pid_t r;
    do r = ::waitpid(pid, &wstatus, flags);
    while (r < 0 && errno == EINTR);
    if (r == pid) {
      exited = true;
      drain_until = Clock::now() + kDrainGrace;
    }
  };
  auto any_open = [&] {
    return std::any_of(pipes, pipes + pipe_count, [](const OutputPipe& p) { return p.open; });
  };

  for (;;) {
    reap(WNOHANG);
    if (exited && (!any_open() || Clock::now() >= *drain_until)) break;
    if (!exited && deadline && !result.timed_out && Clock::now() >= *deadline) {
      result.timed_out = true;
      ::kill(kill_target, SIGKILL);
      reap(0);
      continue;
    }

    pollfd fds[3];
    OutputPipe* polled[3] = {};
    nfds_t n = 0;
    for (std::size_t i = 0; i < pipe_count; ++i) {
      if (!pipes[i].open) continue;
      polled[n] = &pipes[i];
      fds[n++] = {pipes[i].read_end.get(), POLLIN, 0};
    }
    if (!exited && pid_fd.get() >= 0) fds[n++] = {pid_fd.get(), POLLIN, 0};
    auto until = exited ? drain_until : (result.timed_out ? std::nullopt : deadline);
    if (!exited && pid_fd.get() < 0) until = Earliest(until, Clock::now() + kReapSlice);
    const int ready = ::poll(n > 0 ? fds : nullptr, n, PollTimeout(until));
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t i = 0; ready > 0 && i < n; ++i) {
      OutputPipe* pipe = polled[i];
      if (pipe == nullptr || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t got = ::read(pipe->read_end.get(), buffer, sizeof buffer);
      if (got > 0) {
        const std::string_view chunk(buffer, static_cast<std::size_t>(got));
        result.output.append(chunk);
        if (*pipe->on_chunk) (*pipe->on_chunk)(chunk);
      } else if (got == 0 || errno != EINTR) {
        pipe->open = false;
      }
    }
  }
  if (!exited) {  // only after a failed poll
    ::kill(kill_target, SIGKILL);
    reap(0);
  }

  if (result.timed_out)
    result.status = base::Failf("timed out after {}", base::FormatDuration(options.timeout));
  else
    result.status = StatusFromWait(wstatus);
  return result;
}

base::Result<std::string> Executor::ExecuteCommand(const std::vector<std::string>& command) {
  if (MaxRetries <= 0) MaxRetries = 1;
  if (Timeout.count() <= 0) Timeout = kDefaultTimeout;
  const std::string line = JoinCommand(command);

  base::Error last_error("command was not run");
  for (int attempt = 1; attempt <= MaxRetries; ++attempt) {
    if (Wait.count() > 0) std::this_thread::sleep_for(Wait);
    Logf("attempting to run command: '{}'\n", line);
    ProcessResult run = RunProcess(command, ProcessOptions{.timeout = Timeout});
    if (run.timed_out) {
      Logf("timeout running command attempt ({}/{}): '{}'\n", attempt, MaxRetries, line);
      last_error = run.status.error();
      continue;
    }
    if (run.status) {
      Logf("successfully ran command: '{}'\n", line);
      return std::move(run.output);
    }
    Logf("failed to run '{}' attempt ({}/{}), got {}\n{}", line, attempt, MaxRetries, run.status.error().Text(),
         run.output);
    last_error = run.status.error();
  }
  return std::unexpected(std::move(last_error));
}

}  // namespace brovik::utils
