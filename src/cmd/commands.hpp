// Constructors of the commands, one per file, each returning a finished
// command with its flags. root.cpp places them in the tree.
#pragma once

#include <memory>

#include "cli/cli.hpp"

namespace brovik::cmd {

std::unique_ptr<cli::Command> root();
std::unique_ptr<cli::Command> tunnel();

}  // namespace brovik::cmd
