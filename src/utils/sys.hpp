// Finding programs: the user's shell aliases, the search path, and the
// user's home directory as the operating system reports it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace brovik::utils {

// Whether `command` is an alias of the user's interactive zsh, and its value
// (quotes, if any, kept). Runs "zsh -sic alias" and takes the first line that
// begins with the name followed by "=". When zsh cannot be run, writes
// "Error executing command: <error>" to the diagnostic log and reports no
// alias.
std::pair<bool, std::string> IsAliased(std::string_view command);

// Puts binPath in front of PATH for this process and the programs it starts
// afterwards. "Error setting $PATH: {}" on failure.
base::Status AddPathToEnv(std::string_view binPath);

// Whether the program is found through PATH (or, for a name with a "/", at
// that path) as an executable file.
bool CheckBinaryInstalled(std::string_view command);

// The user's home directory: HOME, or, when that is unset or empty, the home
// directory of the user in the password database.
base::Result<std::string> UserHomeDir();

}  // namespace brovik::utils
