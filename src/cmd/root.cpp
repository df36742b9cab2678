/*
 * Assembles the command tree and runs it. root sets up the top command with its groups, version
 * string and help group, and installs accessGate as the persistent pre-run. commandTree then adds
 * the sub-commands in listing order, and Execute builds a fresh tree for each call. When the
 * diagnostic log could not be prepared, every command instead fails with that reason wrapped.
 */
#include <fmt/format.h>

#include "cmd/cmd.hpp"
#include "cmd/commands.hpp"
#include "config/config.hpp"
#include "ui/ui.hpp"

namespace brovik::cmd {
namespace {

// `brovik` without a sub-command.
base::Status welcome(cli::Command&, const cli::Args&) {
  fmt::print("{}\n\n", ui::Logo());
  fmt::print("Welcome to the brovik CLI. Use 'brovik --help' to see available commands.\n");
  // The banner shows only in development mode, the same switch that adds tunnel and dev below.
  if (config::IsDevMode()) fmt::print("{}\n", ui::InfoStyle().Render("\n-- currently running in dev mode -- "));
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> root() {
  auto root = std::make_unique<cli::Command>("brovik");
  root->long_description = "This is brovik, the Brovik command line interface.";
  root->version = fmt::format("v{}", config::kVersion);
  root->run = welcome;
  root->AddGroup("auth", ui::Bold("Authentication"));
  root->AddGroup("dev", ui::Bold("Development"));
  root->AddGroup("info", ui::Bold("Info & Maintenance"));
  root->SetHelpCommandGroupID("info");
  root->persistent_pre_run = accessGate;
  return root;
}

std::unique_ptr<cli::Command> commandTree(const base::Status& log_ready) {
  auto tree = root();
  if (!log_ready) {
    // Replaces accessGate rather than running before it; the reason is captured by value, so it
    // outlives log_ready.
    tree->persistent_pre_run = [reason = log_ready.error()](cli::Command&, const cli::Args&) -> base::Status {
      return base::FailWrap("cannot write the diagnostic log", reason);
    };
  }
  // Commands in the order they are listed for the parser; development mode
  // decides whether the developers' own commands exist at all.
  tree->AddCommand(auth());
  tree->AddCommand(check());
  tree->AddCommand(connect());
  tree->AddCommand(logs());
  tree->AddCommand(upgrade());
  tree->AddCommand(dist());
  tree->AddCommand(upload());
  tree->AddCommand(test());
  tree->AddCommand(session());
  if (config::IsDevMode()) tree->AddCommand(tunnel());
  if (config::IsDevMode()) tree->AddCommand(dev());
  tree->AddCommand(completion());
  tree->AddCommand(manual());
  return tree;
}

base::Status Execute(const std::vector<std::string>& arguments, const base::Status& log_ready) {
  return commandTree(log_ready)->Execute(arguments);
}

}  // namespace brovik::cmd
