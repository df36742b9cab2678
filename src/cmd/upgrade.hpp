// Shared by the version-related commands and the access gate.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace brovik::cmd {

// The install command and the changelog link, on standard output.
void printUpgradeInstructions();

// version.json in the current directory: the manifest for a release, indented
// by two blanks, ">" and the like written as they are, one line break at the
// end; created with permission 0777 (before the mask) or replaced.
base::Status writeVersionJSON(std::string_view latest, std::string_view minimum);

}  // namespace brovik::cmd
