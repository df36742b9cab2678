// The command tree: builds every command and runs the one the command line
// names.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace brovik::cmd {

// Builds the tree, parses the arguments (without the program name) and
// returns the error of the command that ran, or of the parsing. A shown
// error (base::Error::Shown) has been told to the user already and carries
// the exit status to end with; any other error is for the caller to show,
// and ends with status 1. log_ready is
// whether the diagnostic log could be opened: without it help and the
// version are still shown, but a command that runs fails with
// "cannot write the diagnostic log: <why>".
base::Status Execute(const std::vector<std::string>& arguments, const base::Status& log_ready = {});

}  // namespace brovik::cmd
