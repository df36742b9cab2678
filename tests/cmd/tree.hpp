// The program's command tree as the tests of the help-like outputs walk it
// (completion scripts, the manual page).
#pragma once

#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "cmd/commands.hpp"

namespace brovik::test {

using Words = std::vector<std::string>;

// The tree as the program builds it here: development mode comes from the
// build's profile (the tests run the program with BROVIK_DEVMODE unset too).
inline std::unique_ptr<cli::Command> PreparedTree() {
  ::unsetenv("BROVIK_DEVMODE");
  auto tree = cmd::commandTree();
  tree->Prepare();
  return tree;
}

struct ListedCommand {
  const cli::Command* command;
  Words path;  // names below the root
};

// The root and every command that help lists, parents before children.
inline std::vector<ListedCommand> ListedCommands(const cli::Command& root) {
  std::vector<ListedCommand> out;
  auto walk = [&](auto& self, const cli::Command& c, const Words& path) -> void {
    out.push_back({&c, path});
    for (const cli::Command* child : c.SortedCommands()) {
      if (!child->Listed()) continue;
      Words below = path;
      below.push_back(child->Name());
      self(self, *child, below);
    }
  };
  walk(walk, root, {});
  return out;
}

inline Words ChildNames(const cli::Command& c) {
  Words names;
  for (const cli::Command* child : c.SortedCommands())
    if (child->Listed()) names.push_back(child->Name());
  return names;
}

inline std::string Joined(const Words& words) {
  std::string out;
  for (const auto& w : words) out += " " + w;
  return out;
}

}  // namespace brovik::test
