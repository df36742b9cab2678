/*
 * Implements the command tree declared in the header. Flags are kept as text on each Command and
 * checked by CheckValue when parsed, and commands form a tree of owned children with parent
 * back-pointers. Execute first calls Prepare, which adds the default help and version flags and
 * the help command. It then walks down the tree along non-flag words to pick a command and hands
 * the remaining words to ExecuteFound. ExecuteFound parses flags, answers help or version
 * requests, applies the argument rule, validate and the nearest persistent pre-run hook, then the
 * run action. All output goes through the root's streams, and usage goes to the error stream on
 * failures that are not shown errors.
 */
#include "cli/cli.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include <fmt/format.h>


namespace brovik::cli {

namespace {

// Lowercases byte by byte through std::tolower; the unsigned char cast keeps bytes above 127 out
// of tolower's undefined negative range.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Edit distance with unit cost for insert, delete and substitute, kept in two rows of length
// b.size()+1 instead of a full matrix. A transposition counts as two edits: "tset" against "test"
// gives 2.
std::size_t Levenshtein(std::string_view a, std::string_view b) {
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    // After the swap prev holds the row just finished, which is why the result is read from prev,
    // also when a is empty and the outer loop never runs.
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// Checks a command-line value against a flag type before it is stored; a type not named here, such
// as "string", accepts every value. For uint16 and int, out-of-range is reported before invalid
// syntax, so "70000" reads as a range error, while trailing text such as "80x" or an empty value
// is invalid syntax.
base::Status CheckValue(const std::string& type, const std::string& value) {
  if (type == "uint16") {
    unsigned long v = 0;
    // from_chars into an unsigned type takes no sign, so "-1" and "+1" fail as invalid syntax
    // rather than as out of range.
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && ptr == value.data() + value.size() && v > 65535))
      return base::Failf("parsing \"{}\": value out of range", value);
    if (ec != std::errc() || ptr != value.data() + value.size() || value.empty())
      return base::Failf("parsing \"{}\": invalid syntax", value);
  } else if (type == "int") {
    long long v = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    // Parsed into long long so that values beyond 32 bits are caught here: "3000000000" parses but
    // exceeds INT32_MAX.
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && (v > INT32_MAX || v < INT32_MIN)))
      return base::Failf("parsing \"{}\": value out of range", value);
    if (ec != std::errc() || ptr != value.data() + value.size() || value.empty())
      return base::Failf("parsing \"{}\": invalid syntax", value);
  } else if (type == "duration") {
    // A duration goes through ParseDuration, and its error text is passed on unchanged.
    if (auto parsed = ParseDuration(value); !parsed) return base::Fail(parsed.error());
  } else if (type == "bool") {
    // The accepted spellings; BoolValue below treats the first six as true, so the two lists must
    // change together.
    static const std::vector<std::string> kValid = {"1", "t", "T", "TRUE", "true", "True",
                                                    "0", "f", "F", "FALSE", "false", "False"};
    if (std::find(kValid.begin(), kValid.end(), value) == kValid.end())
      return base::Failf("parsing \"{}\": invalid syntax", value);
  }
  return {};
}

// Any text outside the six true spellings reads as false, including text CheckValue would reject;
// values set by parsing have already passed CheckValue.
bool BoolValue(const std::string& v) { return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True"; }

}  // namespace

// Scans left to right for runs of digits and dots, parsed as a double, each followed by a run of
// letters naming its unit, and sums them in milliseconds. "1h30m" gives 3,600,000 + 1,800,000 =
// 5,400,000 ms; "1.5s" gives 1500. A number without a unit, an unknown unit such as "d", or a
// leading "-" (no digits found) is invalid.
base::Result<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  const auto invalid = [&] { return base::Failf("invalid duration \"{}\"", text); };
  // Only the bare "0" may go without a unit; "5" alone fails below because its unit is empty.
  if (text == "0") return std::chrono::milliseconds(0);
  if (text.empty()) return invalid();
  double total_ms = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t digits = 0;
    while (digits < rest.size() && (std::isdigit(static_cast<unsigned char>(rest[digits])) || rest[digits] == '.'))
      ++digits;
    if (digits == 0) return invalid();
    double number = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + digits, number);
    // Rejects runs from_chars cannot take whole, such as "1.2.3", where parsing stops before the
    // second dot.
    if (ec != std::errc() || end != rest.data() + digits) return invalid();
    rest.remove_prefix(digits);
    std::size_t unit_length = 0;
    while (unit_length < rest.size() && std::isalpha(static_cast<unsigned char>(rest[unit_length]))) ++unit_length;
    const std::string_view unit = rest.substr(0, unit_length);
    rest.remove_prefix(unit_length);
    if (unit == "ms") total_ms += number;
    else if (unit == "s") total_ms += number * 1000;
    else if (unit == "m") total_ms += number * 60'000;
    else if (unit == "h") total_ms += number * 3'600'000;
    else return invalid();
  }
  // The cap keeps the cast below within long long range; fractions of a millisecond are truncated,
  // so "0.5ms" becomes 0.
  if (total_ms > 1e15) return invalid();
  return std::chrono::milliseconds(static_cast<long long>(total_ms));
}

// Counts the positional arguments left after flag parsing; flags and "--" are never counted.
ArgsRule ExactArgs(int n) {
  return [n](const Command&, const Args& args) -> base::Status {
    if (static_cast<int>(args.size()) != n) return base::Failf("accepts {} arg(s), received {}", n, args.size());
    return {};
  };
}

ArgsRule ArbitraryArgs() {
  return [](const Command&, const Args&) -> base::Status { return {}; };
}

// Matching ignores case. Prefix matches catch abbreviations more than two edits short: "ver"
// offers "version", four edits away. Empty input offers nothing, since every candidate would start
// with it.
std::vector<std::string> Suggestions(std::string_view typed, const std::vector<std::string>& candidates) {
  std::vector<std::string> close;
  if (typed.empty()) return close;
  const std::string lower = Lower(typed);
  for (const auto& candidate : candidates) {
    const std::string other = Lower(candidate);
    if (Levenshtein(lower, other) <= 2 || other.starts_with(lower)) close.push_back(candidate);
  }
  return close;
}

// The text is meant to be appended to an error message, so an empty list appends nothing.
std::string DidYouMean(const std::vector<std::string>& suggestions) {
  if (suggestions.empty()) return "";
  std::string text = "\n\nDid you mean this?";
  for (const auto& s : suggestions) text += "\n\t" + s;
  return text;
}

Completion Choices(std::vector<std::string> values) { return {Completion::Kind::kChoices, std::move(values)}; }
// The third field sets Completion::list, which makes the shells complete each comma-separated
// word.
Completion ChoiceList(std::vector<std::string> values) {
  return {Completion::Kind::kChoices, std::move(values), true};
}
Completion Files(std::vector<std::string> extensions) { return {Completion::Kind::kFiles, std::move(extensions)}; }
Completion Directories() { return {Completion::Kind::kDirectories, {}}; }

Command::Command(std::string use_line) : use(std::move(use_line)) {}
Command::~Command() = default;

// ---- flags -----------------------------------------------------------------

Flag& Command::AddFlag(std::string name, char shorthand, std::string type, std::string default_value,
                                std::string help) {
  // Each flag lives in its own heap allocation, so the returned reference and the pointers
  // FindFlag hands out stay valid as flags_ grows.
  auto flag = std::make_unique<Flag>();
  flag->name = std::move(name);
  flag->shorthand = shorthand;
  flag->type = std::move(type);
  // Copied before the move on the next line; the other order would leave default_value empty. The
  // current value starts as the default, so the Get methods return the default until a command
  // line changes it.
  flag->default_value = default_value;
  flag->value = std::move(default_value);
  flag->help = std::move(help);
  flags_.push_back(std::move(flag));
  return *flags_.back();
}

void Command::AddStringFlag(std::string name, char shorthand, std::string default_value, std::string help) {
  AddFlag(std::move(name), shorthand, "string", std::move(default_value), std::move(help));
}

void Command::AddUint16Flag(std::string name, char shorthand, std::uint16_t default_value, std::string help) {
  // Every flag keeps its value as text; the typed default is turned into text here and parsed back
  // by GetUint16.
  AddFlag(std::move(name), shorthand, "uint16", std::to_string(default_value), std::move(help));
}

void Command::AddIntFlag(std::string name, char shorthand, int default_value, std::string help) {
  AddFlag(std::move(name), shorthand, "int", std::to_string(default_value), std::move(help));
}

// The default text is not checked here; GetDuration reads an unparsable default as zero.
void Command::AddDurationFlag(std::string name, char shorthand, std::string default_value, std::string help) {
  AddFlag(std::move(name), shorthand, "duration", std::move(default_value), std::move(help));
}

void Command::AddBoolFlag(std::string name, char shorthand, bool default_value, std::string help) {
  AddFlag(std::move(name), shorthand, "bool", default_value ? "true" : "false", std::move(help));
}

// Searches this command's own flags only, not its parents'; with duplicate names the flag added
// first wins.
Flag* Command::FindFlag(std::string_view name) {
  for (auto& f : flags_)
    if (f->name == name) return f.get();
  return nullptr;
}

const Flag* Command::FindFlag(std::string_view name) const {
  for (const auto& f : flags_)
    if (f->name == name) return f.get();
  return nullptr;
}

// The first flag with this shorthand wins; AddDefaultFlags uses this lookup so that -h or -v is
// not given out twice.
Flag* Command::FindShorthand(char c) {
  for (auto& f : flags_)
    if (f->shorthand == c) return f.get();
  return nullptr;
}

std::string Command::GetString(std::string_view name) const {
  const Flag* f = FindFlag(name);
  return f ? f->value : std::string();
}

// A missing flag or text from_chars cannot read yields 0. Values came from CheckValue, which caps
// them at 65535, or from a uint16 default, so the cast keeps the number.
std::uint16_t Command::GetUint16(std::string_view name) const {
  const Flag* f = FindFlag(name);
  if (!f) return 0;
  unsigned v = 0;
  std::from_chars(f->value.data(), f->value.data() + f->value.size(), v);
  return static_cast<std::uint16_t>(v);
}

int Command::GetInt(std::string_view name) const {
  const Flag* f = FindFlag(name);
  int v = 0;
  if (f) std::from_chars(f->value.data(), f->value.data() + f->value.size(), v);
  return v;
}

// Re-parses the stored text on each call; a missing flag or an unparsable default gives zero
// milliseconds.
std::chrono::milliseconds Command::GetDuration(std::string_view name) const {
  const Flag* f = FindFlag(name);
  if (!f) return {};
  auto parsed = ParseDuration(f->value);
  return parsed ? *parsed : std::chrono::milliseconds(0);
}

bool Command::GetBool(std::string_view name) const {
  const Flag* f = FindFlag(name);
  return f && BoolValue(f->value);
}

// True only after ParseFlags assigned the flag; a value equal to the default still counts as
// changed.
bool Command::Changed(std::string_view name) const {
  const Flag* f = FindFlag(name);
  return f && f->changed;
}

// Aborts instead of returning an error, after printing the flag name and the command's use line to
// standard error.
void Command::SetFlagCompletion(std::string_view name, Completion completion) {
  Flag* f = FindFlag(name);
  if (!f) {
    std::fprintf(stderr, "cli: no flag --%.*s on \"%s\"\n", static_cast<int>(name.size()), name.data(), use.c_str());
    std::abort();
  }
  f->completion = std::move(completion);
}

// Adds --help, and --version when a version is set, unless flags with those names exist; that
// check is what lets Prepare run twice. The shorthand is dropped (0) when another flag already
// owns 'h' or 'v'.
void Command::AddDefaultFlags() {
  if (!FindFlag("help")) AddBoolFlag("help", FindShorthand('h') ? 0 : 'h', false, "help for " + Name());
  if (!version.empty() && !FindFlag("version"))
    AddBoolFlag("version", FindShorthand('v') ? 0 : 'v', false, "version for " + Name());
}

// Interspersed flags and arguments; "--" ends the flags.
base::Status Command::ParseFlags(const Args& arguments, Args& positional) {
  // Validates before storing, so a rejected value leaves the flag's value and changed state as
  // they were.
  auto set = [](Flag& f, const std::string& value, const std::string& shown) -> base::Status {
    if (auto ok = CheckValue(f.type, value); !ok)
      return base::Failf("invalid argument \"{}\" for \"{}\" flag: {}", value, shown, ok.error().Text());
    f.value = value;
    f.changed = true;
    return {};
  };
  // Flags and positional words may come in any order; each word is a long flag, a group of
  // shorthands or a positional argument.
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (a == "--") {
      // Every word after "--" is positional, including words that start with a dash.
      positional.insert(positional.end(), arguments.begin() + static_cast<long>(i) + 1, arguments.end());
      break;
    }
    if (a.size() > 2 && a.starts_with("--")) {
      const auto eq = a.find('=');
      // The name stops before "=": "--port=80" has eq 6 and gives substr(2, 4), "port".
      const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      Flag* f = FindFlag(name);
      if (!f) {
        std::vector<std::string> names;
        for (const auto& known : flags_) names.push_back("--" + known->name);
        // The typed name is compared with the "--" spellings of this command's flags, so
        // suggestions read as the user would type them.
        return base::Fail(fmt::format("unknown flag: --{}", name) + DidYouMean(Suggestions("--" + name, names)));
      }
      const std::string shown = f->shorthand ? fmt::format("-{}, --{}", f->shorthand, f->name) : "--" + f->name;
      if (eq != std::string::npos) {
        if (auto ok = set(*f, a.substr(eq + 1), shown); !ok) return ok;
      } else if (f->type == "bool") {
        f->value = "true";
        f->changed = true;
      } else if (i + 1 < arguments.size()) {
        // Consumes the following word as the value even when it starts with a dash: "--name --x"
        // sets name to "--x".
        if (auto ok = set(*f, arguments[++i], shown); !ok) return ok;
      } else {
        return base::Failf("flag needs an argument: --{}", name);
      }
      continue;
    }
    // A lone "-" has size 1 and falls through to the positional arguments.
    if (a.size() > 1 && a[0] == '-' && a != "--") {
      // One or more shorthands: bools may be grouped, a value-taking one ends the group.
      for (std::size_t j = 1; j < a.size(); ++j) {
        const char c = a[j];
        Flag* f = FindShorthand(c);
        if (!f) return base::Failf("unknown shorthand flag: '{}' in {}", c, a);
        const std::string shown = fmt::format("-{}, --{}", f->shorthand, f->name);
        // rest is what follows the current letter in the same word; in "-vp8080" at 'p' it is
        // "8080".
        std::string rest = a.substr(j + 1);
        // A bool letter is set to true and the loop moves on to the next letter, so "-abc" sets
        // three bools; "-a=false" gives the bool a value and ends the word.
        if (f->type == "bool") {
          if (!rest.empty() && rest[0] == '=') {
            if (auto ok = set(*f, rest.substr(1), shown); !ok) return ok;
            break;
          }
          f->value = "true";
          f->changed = true;
          continue;
        }
        if (!rest.empty()) {
          // A value-taking letter takes the rest of the word with one leading "=" dropped ("-p=80"
          // and "-p80" both give "80"), or else the next word, and then ends the group.
          if (rest[0] == '=') rest.erase(0, 1);
          if (auto ok = set(*f, rest, shown); !ok) return ok;
        } else if (i + 1 < arguments.size()) {
          if (auto ok = set(*f, arguments[++i], shown); !ok) return ok;
        } else {
          return base::Failf("flag needs an argument: '{}' in -{}", c, c);
        }
        break;
      }
      continue;
    }
    positional.push_back(a);
  }
  return {};
}

// ---- tree --------------------------------------------------------------------

Command& Command::AddCommand(std::unique_ptr<Command> child) {
  // The child keeps a raw back-pointer while the parent owns it through children_, so the parent
  // must outlive every use of its children.
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

void Command::AddGroup(std::string id, std::string title) { groups_.push_back({std::move(id), std::move(title)}); }

void Command::SetHelpCommandGroupID(std::string id) { help_command_group_ = std::move(id); }

// Searches direct children only; for each child the name is tried before its aliases, in insertion
// order, and the first match wins.
Command* Command::Find(std::string_view name) const {
  for (const auto& c : children_) {
    if (c->Name() == name) return c.get();
    for (const auto& alias : c->aliases)
      if (alias == name) return c.get();
  }
  return nullptr;
}

// Returns the text before the first space; a use line without a space is the whole name.
std::string Command::Name() const {
  const auto space = use.find(' ');
  return use.substr(0, space);
}

// Gives the names from the root down, separated by spaces: a root named "app" gives "app session
// download".
std::string Command::CommandPath() const {
  if (parent_) return parent_->CommandPath() + " " + Name();
  return Name();
}

std::string Command::UseLine() const {
  std::string line = parent_ ? parent_->CommandPath() + " " + use : use;
  // " [flags]" is appended only when the command has flags and its use line does not already
  // mention them.
  if (!flags_.empty() && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

// Hidden commands and the help command are never available. A command that cannot run is available
// only through an available descendant, so a group whose children are all hidden drops out of
// listings.
bool Command::IsAvailable() const {
  if (hidden) return false;
  if (IsHelpCommand()) return false;
  if (Runnable()) return true;
  return std::any_of(children_.begin(), children_.end(), [](const auto& c) { return c->IsAvailable(); });
}

std::vector<std::string> Command::AvailableNames() const {
  std::vector<std::string> names;
  for (const auto& c : children_)
    if (c->IsAvailable()) names.push_back(c->Name());
  return names;
}

std::vector<const Command*> Command::SortedCommands() const {
  std::vector<const Command*> cmds;
  for (const auto& c : children_) cmds.push_back(c.get());
  // Sorted by name only, so listings do not depend on the order children were added.
  std::sort(cmds.begin(), cmds.end(), [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return cmds;
}

const Command& Command::Root() const {
  const Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

// Streams are looked up on the root each time, so SetOutput has an effect only on the root; a
// child's own out_ is never read.
std::ostream& Command::Out() const {
  const Command& root = Root();
  return root.out_ ? *root.out_ : std::cout;
}

std::ostream& Command::Err() const {
  const Command& root = Root();
  return root.err_ ? *root.err_ : std::cerr;
}

void Command::SetOutput(std::ostream& out, std::ostream& err) {
  out_ = &out;
  err_ = &err;
}

// Adds the help command only to a command with children, and only once: help_command_ is set at
// the end, and the help command itself keeps children_ non-empty.
void Command::EnsureHelpCommand() {
  if (children_.empty() || help_command_) return;
  auto help = std::make_unique<Command>("help [command]");
  help->short_description = "Help about any command";
  help->long_description = fmt::format(
      "Help provides help for any command in the application.\nSimply type {} help [path to command] for full details.",
      Name());
  help->group_id = help_command_group_;
  help->args_completion = {Completion::Kind::kCommands, {}};
  Command* self = this;
  // Captures the command that owns the help command, so "help a b" walks a, then b, from there.
  // The first unknown word fails, with suggestions from the level where it was looked up.
  help->run = [self](Command& cmd, const Args& args) -> base::Status {
    const Command* target = self;
    for (const auto& a : args) {
      const Command* next = target->Find(a);
      if (!next) return base::Fail(fmt::format("unknown help topic \"{}\"", fmt::join(args, " ")) +
                                   DidYouMean(Suggestions(a, target->AvailableNames())));
      target = next;
    }
    cmd.Out() << target->HelpString();
    return {};
  };
  help_command_ = &AddCommand(std::move(help));
}

// ---- execution ---------------------------------------------------------------

void Command::Prepare() {
  // Recursion over the whole tree goes through std::function, since a lambda cannot name itself.
  std::function<void(Command&)> prepare = [&](Command& c) {
    c.AddDefaultFlags();
    for (auto& child : c.children_) prepare(*child);
  };
  // The help command is added before the walk, so it also receives a --help flag.
  EnsureHelpCommand();
  prepare(*this);
}

base::Status Command::Execute(const Args& arguments) {
  Prepare();

  // Walk down the tree along the non-flag words.
  Command* cmd = this;
  Args rest = arguments;
  // Each pass finds the first word that is neither a flag nor a flag's value and tries it as a
  // child of cmd. A match removes the word from rest; the walk ends at the first word that names
  // no command.
  for (;;) {
    std::size_t word = rest.size();
    for (std::size_t i = 0; i < rest.size(); ++i) {
      const std::string& a = rest[i];
      if (a == "--") break;
      if (a.starts_with("-") && a.size() > 1) {
        // Skip the value of a flag given as "--name value" or "-x value". A
        // flag this command does not know ends the walk: what follows it may
        // be its value, and the flag, not that word, is the mistake to report.
        const Flag* f = nullptr;
        // Only a two-character word such as "-p" is looked up as a shorthand; a group like "-vp"
        // is skipped as one word and never consumes the next.
        const bool single = !a.starts_with("--") && a.size() == 2;
        // Flags are looked up on the command reached so far, so a flag placed before a
        // sub-command's name is judged by the parent's flags.
        if (a.starts_with("--")) f = cmd->FindFlag(a.substr(2, a.find('=') - 2));
        else if (single) f = cmd->FindShorthand(a[1]);
        if (!f && (a.starts_with("--") || single)) break;
        // With a value-taking --config, "--config x.lua run" skips "x.lua" and takes "run" as the
        // command word.
        if (f && f->type != "bool" && a.find('=') == std::string::npos) ++i;
        continue;
      }
      word = i;
      break;
    }
    if (word == rest.size()) break;
    Command* next = cmd->Find(rest[word]);
    if (!next) {
      // A command with sub-commands and no rule of its own rejects unknown
      // command names.
      if (!cmd->args && !cmd->children_.empty()) {
        // Usage is printed here because this failure returns before ExecuteFound, which prints
        // usage for the other errors.
        cmd->Err() << cmd->UsageString() << "\n";
        return base::Fail(fmt::format("unknown command \"{}\" for \"{}\"", rest[word], cmd->CommandPath()) +
                          DidYouMean(Suggestions(rest[word], cmd->AvailableNames())));
      }
      // Otherwise the unmatched word stays in rest as a positional argument of cmd.
      break;
    }
    // Only the command word is removed; flags before and after it stay in rest for ExecuteFound.
    rest.erase(rest.begin() + static_cast<long>(word));
    cmd = next;
  }
  return cmd->ExecuteFound(rest);
}

base::Status Command::ExecuteFound(const Args& arguments) {
  Args positional;
  // The steps run in a fixed order: flags, --help, --version, help for a command that cannot run,
  // the argument rule, validate, the nearest persistent pre-run hook, then run. Help and version
  // answer before any argument check, so "-h" succeeds even with wrong arguments.
  auto result = [&]() -> base::Status {
    if (auto parsed = ParseFlags(arguments, positional); !parsed) return parsed;
    if (GetBool("help")) {
      Out() << HelpString();
      return {};
    }
    if (!version.empty() && GetBool("version")) {
      Out() << fmt::format("{} version {}\n", Name(), version);
      return {};
    }
    if (!Runnable()) {
      Out() << HelpString();
      return {};
    }
    if (args) {
      if (auto ok = args(*this, positional); !ok) return ok;
    }
    if (validate) {
      if (auto ok = validate(*this, positional); !ok) return ok;
    }
    // Only the first hook found from this command upward runs; the loop breaks after it even when
    // a higher command also has one.
    for (Command* c = this; c != nullptr; c = c->parent_) {
      if (c->persistent_pre_run) {
        if (auto ok = c->persistent_pre_run(*this, positional); !ok) return ok;
        break;
      }
    }
    return run(*this, positional);
  }();
  // A failure the command has already shown in its own words (a shown
  // error, base::Error::Shown) is not a usage mistake.
  if (!result && !result.error().IsShown()) Err() << UsageString() << "\n";
  return result;
}

}  // namespace brovik::cli
