// A small command tree: sub-commands with aliases, groups with titles,
// hidden commands, typed flags with short forms, positional-argument rules,
// generated help and usage, a version flag and a pre-run hook on the root;
// and, generated from the same tree, shell completion scripts and a manual
// page, so that neither can disagree with the help output.
//
// Behaviour follows the conventions users know from Go command-line tools:
// errors of a command print its usage to standard error and are returned to
// the caller (which reports them); a help request or a command that is not
// runnable prints help and succeeds; unknown commands, help topics and flags
// name similar ones.
//
// A run action ends with success, an error for the caller to report, or a
// shown error (base::Error::Shown): a failure the command has already told
// the user about, carrying the exit status the process ends with (1, or
// 128 + the signal that cut the command short). No usage is printed for it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace brovik::cli {

class Command;
using Args = std::vector<std::string>;
using RunFunc = std::function<base::Status(Command& command, const Args& args)>;
using ArgsRule = std::function<base::Status(const Command& command, const Args& args)>;

// Exactly n positional arguments: "accepts {} arg(s), received {}".
// A duration as one or more numbers with units: "ms", "s", "m", "h"
// ("1h30m", "1.5s"); "0" alone is allowed. Negative durations are refused.
// Error: "invalid duration \"<text>\"".
base::Result<std::chrono::milliseconds> ParseDuration(std::string_view text);

ArgsRule ExactArgs(int n);
// Any number of positional arguments.
ArgsRule ArbitraryArgs();

// The candidates close to what was typed (within two edits, or starting with
// it; case ignored), in the candidates' order: what a "did you mean" offers.
std::vector<std::string> Suggestions(std::string_view typed, const std::vector<std::string>& candidates);
// The end of an error text that offers them ("\n\nDid you mean this?\n\ttest"),
// or nothing when there are none.
std::string DidYouMean(const std::vector<std::string>& suggestions);

// What a shell offers when completing a flag's value or a command's
// positional arguments.
struct Completion {
  enum class Kind {
    kNothing,      // free text: nothing offered (zsh shows the value kind)
    kChoices,      // one of `words`
    kFiles,        // a file, with one of the extensions in `words` (none: any)
    kDirectories,  // a directory
    kCommands,     // a command name (the help command's arguments)
  };
  Kind kind = Kind::kNothing;
  std::vector<std::string> words;
  // kChoices: the value may list several of `words`, separated by commas
  // ("tizen,web_os"); shells complete the word after the last comma.
  bool list = false;
};
Completion Choices(std::vector<std::string> values);
// One or more of the values, separated by commas.
Completion ChoiceList(std::vector<std::string> values);
// Extensions without the dot ("lua"); directories are always offered too, to
// descend into.
Completion Files(std::vector<std::string> extensions = {});
Completion Directories();

struct Flag {
  std::string name;        // long name, without dashes
  char shorthand = 0;      // 0: none
  std::string type;        // "string", "uint16", "int", "duration", "bool"
  std::string default_value;
  std::string help;
  Completion completion;   // what shells offer for the value
  std::string value;       // as parsed
  bool changed = false;

  bool TakesValue() const { return type != "bool"; }
  // " (default ...)" as the help output shows it; empty for a zero value.
  std::string DefaultNote() const;
};

class Command {
 public:
  explicit Command(std::string use);
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Settings. The name is the first word of the use line.
  std::string use;
  std::vector<std::string> aliases;
  std::string short_description;
  std::string long_description;
  std::string example;
  std::string group_id;
  bool hidden = false;
  std::string version;  // root only: adds -v/--version
  // Positional-argument rule. Unset: any arguments, except that the root
  // rejects unknown sub-command names.
  ArgsRule args;
  // The run action. Unset: the command is not runnable and shows its help.
  RunFunc run;
  // What the command can check on this machine (files readable, flag values
  // well formed), after flags and arguments passed and before any pre-run
  // hook: a mistake is reported before anything goes to the network.
  RunFunc validate;
  // Runs before the run action of this command or any command below it
  // (the nearest one up the tree wins), after flags, arguments and validate
  // passed.
  RunFunc persistent_pre_run;
  // What shells offer for the positional arguments.
  Completion args_completion;

  // Flags. Names are long names without dashes; shorthand 0 means none.
  void AddStringFlag(std::string name, char shorthand, std::string default_value, std::string help);
  void AddUint16Flag(std::string name, char shorthand, std::uint16_t default_value, std::string help);
  void AddBoolFlag(std::string name, char shorthand, bool default_value, std::string help);
  void AddIntFlag(std::string name, char shorthand, int default_value, std::string help);
  // A duration such as "90s", "5m", "1h30m" or "250ms" (see ParseDuration).
  void AddDurationFlag(std::string name, char shorthand, std::string default_value, std::string help);
  std::string GetString(std::string_view name) const;
  std::uint16_t GetUint16(std::string_view name) const;
  bool GetBool(std::string_view name) const;
  int GetInt(std::string_view name) const;
  std::chrono::milliseconds GetDuration(std::string_view name) const;
  // Whether the flag was given on the command line.
  bool Changed(std::string_view name) const;
  // What shells offer for the flag's value. The flag must exist (a
  // programming error otherwise: the program aborts, so every test that
  // builds the tree catches it).
  void SetFlagCompletion(std::string_view name, Completion completion);
  const std::vector<std::unique_ptr<Flag>>& Flags() const { return flags_; }
  // Flags sorted by name, as help lists them.
  std::vector<const Flag*> SortedFlags() const;

  // Tree.
  Command& AddCommand(std::unique_ptr<Command> child);
  void AddGroup(std::string id, std::string title);
  void SetHelpCommandGroupID(std::string id);
  Command* Parent() const { return parent_; }
  const Command& Root() const;
  const std::vector<std::unique_ptr<Command>>& Commands() const { return children_; }
  Command* Find(std::string_view name) const;  // direct child by name or alias

  std::string Name() const;
  std::string CommandPath() const;
  std::string UseLine() const;
  bool Runnable() const { return static_cast<bool>(run); }
  bool IsAvailable() const;
  bool IsHelpCommand() const { return parent_ && parent_->help_command_ == this; }
  // Listed by help, completion and the manual page: available commands and
  // the help command.
  bool Listed() const { return IsAvailable() || IsHelpCommand(); }
  // Children sorted by name, as help lists them.
  std::vector<const Command*> SortedCommands() const;
  // Names of the available children, what a "did you mean" picks from.
  std::vector<std::string> AvailableNames() const;

  std::string UsageString() const;
  std::string HelpString() const;

  // Where help and version go (standard output) and usage on errors goes
  // (standard error). Children use the root's streams.
  void SetOutput(std::ostream& out, std::ostream& err);

  // Completes the tree under this root: help flags, the version flag, the
  // help command. Execute does it first; call it before handing the tree to
  // the generators below without executing it. Running it twice changes
  // nothing.
  void Prepare();

  // Parses the arguments (without the program name), finds the command and
  // runs it. Returns the error of the command or of the parsing.
  base::Status Execute(const Args& arguments);

 private:
  struct Group {
    std::string id;
    std::string title;
  };

  Flag* FindFlag(std::string_view name);
  const Flag* FindFlag(std::string_view name) const;
  Flag* FindShorthand(char c);
  Flag& AddFlag(std::string name, char shorthand, std::string type, std::string default_value, std::string help);
  void AddDefaultFlags();
  base::Status ParseFlags(const Args& arguments, Args& positional);
  base::Status ExecuteFound(const Args& arguments);
  std::ostream& Out() const;
  std::ostream& Err() const;
  std::string FlagUsages() const;
  int NamePadding() const;
  void EnsureHelpCommand();

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<Group> groups_;
  std::string help_command_group_;
  Command* help_command_ = nullptr;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
};

// The shells CompletionScript writes for.
inline constexpr std::array<std::string_view, 3> kCompletionShells = {"bash", "zsh", "fish"};

// The completion script for one shell, generated from the prepared tree under
// root: listed commands with their aliases, flags with their value kinds and
// completions, positional arguments. The scripts are static: completing never
// runs the program. Error for a shell not in kCompletionShells.
base::Result<std::string> CompletionScript(const Command& root, std::string_view shell);

// A section the manual page adds after the commands: a paragraph, then terms
// with their text (an indented list).
struct ManSection {
  std::string title;  // "EXIT STATUS"
  std::string intro;
  std::vector<std::pair<std::string, std::string>> items;
};

struct ManPage {
  std::string summary;  // NAME: "<root> \- <summary>"
  std::string date;     // of the page's header line; may be empty
  std::string source;   // "brovik 0.1.26"
  std::string manual = "User Commands";
  std::vector<std::string> description;  // paragraphs after the root's own text
  std::vector<ManSection> sections;
};

// The manual page (roff, man macros, section 1) of the prepared tree under
// root: NAME, SYNOPSIS, DESCRIPTION, OPTIONS (the root's flags), COMMANDS
// (every listed command with its use line, text, aliases, example and
// flags), then page.sections. ASCII only; renders without warnings.
std::string ManPageRoff(const Command& root, const ManPage& page);

}  // namespace brovik::cli
