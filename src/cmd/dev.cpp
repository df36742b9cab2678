// `brovik dev platform-setup <platform>`: one platform handler's set-up
// against ports that are already forwarded (usually by `brovik tunnel` in
// another terminal), then Enter, then the teardown that puts the user's key
// back. Development mode only; logs to standard output.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>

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
std::string keyFilePath(const std::string& ident) {
  if (ident.empty()) return config::BrovikDir() + "/id_rsa";
  if (ident.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return ident.substr(2);
    return std::string(home) + ident.substr(1);
  }
  return ident;
}

// Reads standard input up to and including the first line break, or to its
// end.
void waitForEnter() {
  char c;
  for (;;) {
    // Waiting in poll rather than in read lets a signal's handler run at
    // once in every build (sanitizer builds defer handlers during a read).
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (::poll(&input, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return;
  }
}

base::Status platformSetup(cli::Command& command, const cli::Args& args) {
  utils::EnableStdoutLogger();
  const std::string& platform = args.front();
  const std::string path = keyFilePath(command.GetString("ident"));
  auto key = base::ReadFile(path);
  if (!key) {
    utils::Logf("Failed to read private key from file: {}", key.error());
    base::ExitProcess(1);
  }

  // From here on the user's key is put back on every way out: failure,
  // Enter, end of input, Ctrl-C or a terminate request.
  const int signals = base::SubscribeSignals({SIGINT, SIGTERM}, [platform](int signo) {
    (void)platforms::HandlePlatformTeardown(platform);
    base::ExitProcess(128 + signo);
  });

  auto setup = platforms::HandlePlatformSetup(
      platform, command.GetUint16("inspector-port"),
      platforms::PlatformHandlerConfig{.PrePairedPrivateKey = std::move(*key), .PrePairedPassphrase = "",
                                       .DevicePort = 0});
  if (!setup) {
    utils::Logf("Platform setup failed: {}", setup.error());
    (void)platforms::HandlePlatformTeardown(platform);
    base::UnsubscribeSignals(signals);
    base::ExitProcess(1);
  }

  utils::Log("Press 'Enter' to continue...");
  waitForEnter();
  (void)platforms::HandlePlatformTeardown(platform);
  base::UnsubscribeSignals(signals);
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
  setup->run = platformSetup;
  dev->AddCommand(std::move(setup));
  return dev;
}

}  // namespace brovik::cmd
