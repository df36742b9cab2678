// `brovik dev platform-setup <platform>`: one platform handler's set-up
// against ports that are already forwarded (usually by `brovik tunnel` in
// another terminal), then Enter, then the teardown that puts the user's key
// back. Development mode only; logs to standard output.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/io.hpp"
#include "base/process.hpp"
#include "cmd/commands.hpp"
#include "config/config.hpp"
#include "config/portmap.hpp"
#include "platforms/platforms.hpp"
#include "utils/log.hpp"

namespace brovik::cmd {
namespace {

// "~/" at the start means the HOME variable, as for the program's directory.
std::string KeyFilePath(const std::string& ident) {
  if (ident.empty()) return config::BrovikDir() + "/id_rsa";
  if (ident.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return ident.substr(2);
    return std::string(home) + ident.substr(1);
  }
  return ident;
}

// A terminate request (SIGINT, SIGTERM, SIGHUP) while platform-setup runs,
// shared with the signal hub's thread. While waiting for Enter the request is
// recorded and wakes the wait through a pipe, and the command ends the
// ordinary way: key back, then exit status 128 + the signal. During the
// set-up itself the hub's thread puts the key back and ends the process at
// once: the vendor tool's set-up (attempts of up to ten seconds, retried)
// cannot be interrupted, and a Ctrl-C must not wait for it.
struct SetupInterruption {
  std::mutex mutex;
  bool setting_up = true;
  int signo = 0;  // the first request, 0 when none came
  int wake_read = -1;
  int wake_write = -1;

  ~SetupInterruption() {
    for (int fd : {wake_read, wake_write})
      if (fd >= 0) ::close(fd);
  }
};

// Reads standard input up to and including the first line break, or to its
// end, or until something is written to wake_fd.
void WaitForEnter(int wake_fd) {
  char c;
  for (;;) {
    // Waiting in poll rather than in read lets a signal's handler run at
    // once in every build (sanitizer builds defer handlers during a read).
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return;
  }
}

base::Status RunPlatformSetup(cli::Command& command, const cli::Args& args) {
  utils::EnableStdoutLogger();
  const std::string& platform = args.front();
  const std::string path = KeyFilePath(command.GetString("ident"));
  auto key = base::ReadFile(path);
  if (!key) {
    utils::Logf("Failed to read private key from file: {}", key.error());
    return base::Fail(base::Error::Shown());
  }

  auto interruption = std::make_shared<SetupInterruption>();
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return base::FailWrap("failed to create a pipe", base::FromErrno(errno));
  interruption->wake_read = wake[0];
  interruption->wake_write = wake[1];
  // From here on the user's key is put back on every way out: failure,
  // Enter, end of input, Ctrl-C, a terminate request or a closed terminal.
  const int signals = base::SubscribeSignals({SIGINT, SIGTERM, SIGHUP}, [platform, interruption](int signo) {
    std::lock_guard lock(interruption->mutex);
    if (interruption->setting_up) {
      (void)platforms::HandlePlatformTeardown(platform);
      base::ExitProcess(128 + signo);  // with the lock held: the set-up never goes on
    }
    if (interruption->signo == 0) {
      interruption->signo = signo;
      (void)base::WriteAll(interruption->wake_write, "!");
    }
  });

  auto setup = platforms::HandlePlatformSetup(
      platform, command.GetUint16("inspector-port"),
      platforms::PlatformHandlerConfig{.PrePairedPrivateKey = std::move(*key), .PrePairedPassphrase = "",
                                       .DevicePort = 0});
  if (!setup) {
    utils::Logf("Platform setup failed: {}", setup.error());
    (void)platforms::HandlePlatformTeardown(platform);
    base::UnsubscribeSignals(signals);
    return base::Fail(base::Error::Shown());
  }
  {
    std::lock_guard lock(interruption->mutex);
    interruption->setting_up = false;
  }

  utils::Log("Press 'Enter' to continue...");
  WaitForEnter(interruption->wake_read);
  (void)platforms::HandlePlatformTeardown(platform);
  base::UnsubscribeSignals(signals);
  std::lock_guard lock(interruption->mutex);
  if (interruption->signo != 0) return base::Fail(base::Error::Shown(128 + interruption->signo));
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> dev() {
  auto dev = std::make_unique<cli::Command>("dev (platform-setup)");
  dev->short_description = "Commands used for development";
  dev->group_id = "dev";

  auto setup = std::make_unique<cli::Command>("platform-setup <platform>");
  setup->args = cli::ExactArgs(1);
  setup->AddStringFlag("ident", 'i', "~/.brovik/id_rsa", "Path to the private key file");
  setup->AddUint16Flag("inspector-port", 0, config::kDefaultInspectorPort, "Port to use for web inspector");
  setup->run = RunPlatformSetup;
  // What shells offer on Tab (brovik completion).
  setup->SetFlagCompletion("ident", cli::Files());
  setup->args_completion = cli::Choices(config::PlatformKeys());
  dev->AddCommand(std::move(setup));
  return dev;
}

}  // namespace brovik::cmd
