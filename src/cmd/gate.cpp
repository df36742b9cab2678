// The access gate: before a device command runs, the client must satisfy the
// published minimum version and hold a key the service accepts. Announces
// available upgrades on the way.
#include <fmt/format.h>

#include "cmd/commands.hpp"
#include "cmd/output.hpp"
#include "cmd/upgrade.hpp"
#include "ui/ui.hpp"
#include "service/version.hpp"
#include "service/apikey.hpp"
#include "utils/safetext.hpp"

namespace brovik::cmd {
namespace {

constexpr std::string_view kNoKeyWarning = "No API key is set, run `brovik auth` for instructions\n";

}  // namespace

base::Status accessGate(cli::Command& command, const cli::Args&) {
  // Only the device commands themselves; sub-commands of a "dev" command do
  // not inherit its group.
  if (command.group_id != "dev") return {};

  auto info = service::GetVersionInfo();
  if (!info) {
    fmt::print("Error checking CLI version\n");
    return std::unexpected(info.error());
  }
  if (!info->Valid()) {
    PrintStyled(ui::WarningStyle(), fmt::format("Your CLI version does not meet the minimum required version: v{}",
                                                utils::SafeLine(info->MinimumRequiredVersion)));
    printUpgradeInstructions();
    return base::Fail("invalid minimum version");
  }
  if (info->UpgradeAvailable()) {
    PrintStyled(ui::EmphasizedStyle(), fmt::format("A CLI update is available (v{} -> v{}). Run brovik upgrade.\n",
                                                   info->Local.String(), info->Latest.String()));
  }

  auto key = service::GetAPIKey();
  if (!key) {
    PrintStyled(ui::WarningStyle(), kNoKeyWarning);
    return std::unexpected(key.error());
  }
  // A key from the environment is refused by that name, said once.
  if (auto formed = service::CheckEnvironmentKeyForm(*key); !formed) return formed;
  if (!service::WellFormedKey(*key)) {
    PrintStyled(ui::WarningStyle(), "Your API key is invalid, run `brovik auth` for instructions\n");
    return base::Fail("user was not authorized");
  }
  auto valid = service::ValidateAPIKey(*key);
  if (!valid) return std::unexpected(valid.error());
  if (!valid->Valid) {
    if (service::APIKeyFromEnvironment()) return base::Fail(service::EnvironmentKeyRefused("the service refused it"));
    PrintStyled(ui::ErrorStyle(), "Failed to authenticate. API key is invalid\n");
    return base::Fail("invalid api key");
  }
  return {};
}

base::Result<std::string> RequireAPIKey() {
  auto key = service::GetAPIKey();
  if (!key) {
    PrintStyled(ui::WarningStyle(), kNoKeyWarning);
    return base::Fail(base::Error::Shown());
  }
  if (auto formed = service::CheckEnvironmentKeyForm(*key); !formed) return base::Fail(formed.error());
  return key;
}

}  // namespace brovik::cmd
