// `brovik upgrade`: the local and latest versions and how to upgrade. Never
// fails.
#include "cmd/upgrade.hpp"

#include <fmt/format.h>

#include "cmd/commands.hpp"
#include "config/config.hpp"
#include "ui/ui.hpp"
#include "service/version.hpp"
#include "utils/safetext.hpp"

namespace brovik::cmd {

// Builds a shell command that fetches the install script with curl and runs it in bash. The
// command is styled with InfoStyle and printed with the docs site's changelog path.
void printUpgradeInstructions() {
  const std::string install = fmt::format("/bin/bash -c \"$(curl -fsSL {})\"", config::InstallScriptURL());
  fmt::print(
      "\nPlease run the following command:\n\n{}\n\nto upgrade to the latest version.\n\n"
      "For a detailed changelog, visit: {}/platform/cli/changelog\n",
      ui::InfoStyle().Render(install), config::DocsBaseURL());
}

namespace {

// A failed version lookup only prints a line. The instructions are printed in every case, and the
// empty status reports success. The remote latest version goes through utils::SafeLine; the local
// version is printed as it is.
base::Status RunUpgrade(cli::Command&, const cli::Args&) {
  if (auto info = service::GetVersionInfo(); !info) {
    fmt::print("Error checking CLI version\n");
  } else {
    fmt::print("Local version:            v{}\n", info->Local.String());
    fmt::print("Latest available version: v{}\n", utils::SafeLine(info->LatestVersion));
  }
  printUpgradeInstructions();
  return {};
}

}  // namespace

// Puts the command in the "info" group. It takes no flags and no argument check.
std::unique_ptr<cli::Command> upgrade() {
  auto command = std::make_unique<cli::Command>("upgrade");
  command->group_id = "info";
  command->short_description = "Upgrade Brovik CLI to the latest version";
  command->example = "brovik upgrade";
  command->run = RunUpgrade;
  return command;
}

}  // namespace brovik::cmd
