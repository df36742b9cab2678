// Constructors of the commands, one per file, each returning a finished
// command with its flags. root.cpp places them in the tree.
#pragma once

#include <memory>

#include "cli/cli.hpp"

namespace brovik::cmd {

std::unique_ptr<cli::Command> root();
// The root with every command placed under it, as Execute runs it.
std::unique_ptr<cli::Command> commandTree(const base::Status& log_ready = {});
std::unique_ptr<cli::Command> tunnel();
std::unique_ptr<cli::Command> dev();
std::unique_ptr<cli::Command> auth();
std::unique_ptr<cli::Command> check();
std::unique_ptr<cli::Command> connect();
std::unique_ptr<cli::Command> logs();
std::unique_ptr<cli::Command> upgrade();
std::unique_ptr<cli::Command> dist();
std::unique_ptr<cli::Command> session();
std::unique_ptr<cli::Command> downloadSession();
std::unique_ptr<cli::Command> upload();
std::unique_ptr<cli::Command> test();
std::unique_ptr<cli::Command> completion();
std::unique_ptr<cli::Command> manual();

// The access gate, the root's pre-run hook: runs only for commands whose own
// group is "dev" (connect, test).
base::Status accessGate(cli::Command& command, const cli::Args& args);

// The API key of a command the gate does not guard (upload, check, session
// download), checked before anything is sent: without one, the gate's words
// ("No API key is set, ...") and a shown failure; a key from BROVIK_API_KEY
// must be well formed.
base::Result<std::string> RequireAPIKey();

}  // namespace brovik::cmd
