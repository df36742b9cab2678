// `brovik auth <key>`: validates the key with the service and stores it only
// when the service accepts it.
#include <fmt/format.h>

#include "cmd/commands.hpp"
#include "cmd/output.hpp"
#include "ui/ui.hpp"
#include "service/apikey.hpp"

namespace brovik::cmd {
namespace {

base::Status RunAuth(cli::Command&, const cli::Args& args) {
  const std::string& key = args.at(0);
  auto info = service::ValidateAPIKey(key);
  if (!info) return std::unexpected(info.error());
  if (!info->Valid) {
    PrintStyled(ui::ErrorStyle(), "Failed to authenticate. API key is invalid\n");
    return base::Fail("invalid api key");
  }
  if (auto stored = service::StoreAPIKey(key); !stored) return stored;
  PrintStyled(ui::SuccessStyle(), "Successfully authenticated with brovik");
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> auth() {
  auto command = std::make_unique<cli::Command>("auth <key>");
  command->aliases = {"a"};
  command->group_id = "auth";
  command->short_description = "Authenticate with the Brovik platform";
  command->args = cli::ExactArgs(1);
  command->run = RunAuth;
  return command;
}

}  // namespace brovik::cmd
