// The command tree: builds every command and runs the one the command line
// names.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace brovik::cmd {

// Builds the tree, parses the arguments (without the program name) and
// returns the error of the command that ran, or of the parsing.
base::Status Execute(const std::vector<std::string>& arguments);

}  // namespace brovik::cmd
