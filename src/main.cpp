// The process entry point: log destination, command tree, fatal error box,
// exit status.
#include <cstdio>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "cmd/cmd.hpp"
#include "config/config.hpp"
#include "platforms/platforms.hpp"
#include "ui/ui.hpp"
#include "utils/log.hpp"

int main(int argc, char** argv) {
  using namespace brovik;
  // Lines that scripts wait for must leave at once, also into pipes.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  // The vendor key locations: nothing works without a home directory.
  if (auto keys = platforms::Init(); !keys) {
    std::fprintf(stderr, "%s\n", keys.error().Text().c_str());
    base::ExitProcess(1);
  }

  bool file_logger = false;
  base::Status log_ready;
  if (config::IsStdoutLogging()) {
    utils::EnableStdoutLogger();
  } else if (log_ready = utils::EnableFileLogger(); log_ready) {
    file_logger = true;
  } else {
    // Help and the version still work; a command that runs says why it
    // cannot (see cmd::Execute).
    utils::DiscardLog();
  }

  const auto status = cmd::Execute(std::vector<std::string>(argv + 1, argv + argc), log_ready);
  if (!status) {
    // A shown error (base::Error::Shown) was told in the command's own
    // words and brings its exit status (1, or 128 + signal); any other is
    // shown here and ends with 1.
    if (!status.error().IsShown()) ui::PrintError(status.error());
    base::ExitProcess(status.error().ExitStatus());
  }
  ui::RestoreCursor();
  if (file_logger) utils::ReleaseFileLogger();
  // Background threads of interactive commands may still run; end without
  // tearing down globals under them.
  base::ExitProcess(0);
}
