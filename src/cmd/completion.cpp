// `brovik completion bash|zsh|fish`: prints the shell completion script,
// generated from the command tree (the Debian package installs all three).
#include <cstdio>

#include "cli/cli.hpp"
#include "cmd/commands.hpp"

namespace brovik::cmd {
namespace {

// args holds exactly one word, the shell name, because of ExactArgs(1) below. The script is built
// from the root, so it covers the whole tree and not just this command. A failure from
// CompletionScript is returned as it is, and the script's bytes go out unformatted through fwrite.
base::Status RunCompletion(cli::Command& command, const cli::Args& args) {
  auto script = cli::CompletionScript(command.Root(), args.front());
  if (!script) return base::Fail(script.error());
  std::fwrite(script->data(), 1, script->size(), stdout);
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> completion() {
  auto command = std::make_unique<cli::Command>("completion <bash|zsh|fish>");
  command->short_description = "Print the shell completion script for bash, zsh or fish";
  command->long_description =
      "Prints the script that lets bash, zsh or fish complete brovik's commands, flags and their values when you "
      "press Tab. The Debian package installs all three; from a build of your own, save the one for your shell "
      "where the shell looks for completions, as in the examples (a new shell then picks it up).";
  command->example =
      "  brovik completion bash > ~/.local/share/bash-completion/completions/brovik\n"
      "  brovik completion zsh > \"${fpath[1]}/_brovik\"\n"
      "  brovik completion fish > ~/.config/fish/completions/brovik.fish";
  command->group_id = "info";
  command->args = cli::ExactArgs(1);
  // Pressing Tab after the command offers the names in kCompletionShells, the same set the usage
  // line names.
  command->args_completion = cli::Choices({cli::kCompletionShells.begin(), cli::kCompletionShells.end()});
  command->run = RunCompletion;
  return command;
}

}  // namespace brovik::cmd
