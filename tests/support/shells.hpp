// Completion as the shells themselves compute it: bash (with and without
// the bash-completion package), zsh (interactive, in tmux) and fish, each
// running a completion script of the program, either loaded explicitly or
// found where the shell looks for installed ones.
#pragma once

#include <string>
#include <vector>

namespace brovik::test {

enum class Shell {
  kBash,       // with bash-completion loaded, as Debian's ~/.bashrc does
  kBashPlain,  // without it
  kZsh,
  kFish,
};

// "bash", "bash_plain", "zsh", "fish".
std::string ShellName(Shell shell);

struct ShellSetup {
  Shell shell = Shell::kBash;
  // The script to load. Empty: the one installed under installed_prefix, found
  // the shell's own way (bash-completion next to the program on PATH, zsh's
  // fpath, fish's XDG_DATA_DIRS).
  std::string script;
  std::string installed_prefix;
  std::string cwd;  // where file arguments are completed
};

// Words typed after "brovik", the last one being completed ("" for a new
// word). bash sees "--flag=value" split at "=", as readline splits it.
using CompletionQuery = std::vector<std::string>;

// What the shell offers for each query, sorted, without duplicates, with a
// directory's trailing "/" and a flag's trailing "=" removed and a value
// offered as "--flag=value" given as "value". A shell that fails to run or
// reports errors fails the test (gtest) and gives empty lists.
std::vector<std::vector<std::string>> Complete(const ShellSetup& setup, const std::vector<CompletionQuery>& queries);

// The command line after typing the query and pressing Tab once in an
// interactive zsh, as the user sees it ("brovik test --platform
// tizen,web_os "): zsh lists a list's values without what precedes them.
std::string ZshTabLine(const ShellSetup& setup, const CompletionQuery& query);

}  // namespace brovik::test
