// The help layout of the command tree: usage and help texts, flag usages,
// the padding of command names (the tree and the parser are cli.cpp's).
#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/cli.hpp"

namespace brovik::cli {
namespace {

// Floor for the width of the command-name column in listings; a longer sibling name widens the
// column for every sibling.
constexpr int kMinNamePadding = 11;

// Right-pads with spaces up to width bytes; a string already at or past width comes back
// unchanged, never cut.
std::string Pad(const std::string& s, int width) {
  std::string out = s;
  if (static_cast<int>(out.size()) < width) out.append(static_cast<std::size_t>(width) - out.size(), ' ');
  return out;
}

}  // namespace

// Returns the suffix appended to a flag's help, or empty when the default is a zero value: empty,
// "0", "false", or "0s" for a duration. String defaults are quoted: "eu" gives ` (default "eu")`,
// while an int 8 gives ` (default 8)`.
std::string Flag::DefaultNote() const {
  const bool zero = default_value.empty() || default_value == "0" || default_value == "false" ||
                    (type == "duration" && default_value == "0s");
  if (zero) return "";
  return type == "string" ? fmt::format(" (default \"{}\")", default_value) : fmt::format(" (default {})", default_value);
}

// The width comes from the parent's children, so all entries of one listing line up. With siblings
// "auth" and "configure-remote" (16 characters), each pads to 16; a command without a parent uses
// the floor of 11.
int Command::NamePadding() const {
  if (!parent_) return kMinNamePadding;
  int longest = 0;
  for (const auto& c : parent_->children_) longest = std::max(longest, static_cast<int>(c->Name().size()));
  return std::max(kMinNamePadding, longest);
}

// The pointers refer into flags_ without owning them, so they are only good while the command's
// flags stay unchanged.
std::vector<const Flag*> Command::SortedFlags() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(f.get());
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return sorted;
}

// Works in two passes: the first finds the widest left column, and the second pads every left part
// to that width plus three spaces. For "  -v, --verbose" (15) beside "      --region string" (21),
// the verbose help starts after 9 spaces.
std::string Command::FlagUsages() const {
  const std::vector<const Flag*> sorted = SortedFlags();
  std::vector<std::pair<std::string, std::string>> lines;
  std::size_t longest = 0;
  for (const Flag* f : sorted) {
    std::string left = f->shorthand ? fmt::format("  -{}, --{}", f->shorthand, f->name) : "      --" + f->name;
    if (f->type != "bool") left += " " + f->type;
    std::string right = f->help + f->DefaultNote();
    longest = std::max(longest, left.size());
    lines.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  for (const auto& [left, right] : lines)
    out += left + std::string(longest - left.size() + 3, ' ') + right + "\n";
  return out;
}

std::string Command::UsageString() const {
  const std::vector<const Command*> cmds = SortedCommands();
  auto listed = [](const Command* c) { return c->Listed(); };
  // A child counts here when it is available, even if unlisted; the "[command]" usage line and the
  // closing hint depend on this, while the listings show listed children only.
  const bool has_subcommands = std::any_of(cmds.begin(), cmds.end(), [](const Command* c) { return c->IsAvailable(); });

  std::string s = "Usage:";
  if (Runnable()) s += "\n  " + UseLine();
  if (has_subcommands) s += "\n  " + CommandPath() + " [command]";
  if (!aliases.empty()) {
    s += "\n\nAliases:\n  " + Name();
    for (const auto& a : aliases) s += ", " + a;
  }
  if (!example.empty()) s += "\n\nExamples:\n" + example;
  if (has_subcommands) {
    auto line = [](const Command* c) { return "\n  " + Pad(c->Name(), c->NamePadding()) + " " + c->short_description; };
    // Without groups, one heading lists every listed child; otherwise each group title in groups_
    // order heads its members, and children without a group_id follow under "Additional Commands".
    if (groups_.empty()) {
      s += "\n\nAvailable Commands:";
      for (const Command* c : cmds)
        if (listed(c)) s += line(c);
    } else {
      for (const auto& g : groups_) {
        s += "\n\n" + g.title;
        for (const Command* c : cmds)
          if (c->group_id == g.id && listed(c)) s += line(c);
      }
      const bool ungrouped = std::any_of(cmds.begin(), cmds.end(),
                                         [&](const Command* c) { return listed(c) && c->group_id.empty(); });
      if (ungrouped) {
        s += "\n\nAdditional Commands:";
        for (const Command* c : cmds)
          if (c->group_id.empty() && listed(c)) s += line(c);
      }
    }
  }
  if (!flags_.empty()) {
    s += "\n\nFlags:\n";
    s += base::TrimRight(FlagUsages());
  }
  if (has_subcommands) s += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  return s + "\n";
}

std::string Command::HelpString() const {
  std::string s;
  // The long description takes precedence over the short one. A command that neither runs nor has
  // children gets only this text, with no usage.
  const std::string& text = long_description.empty() ? short_description : long_description;
  if (!text.empty()) {
    s += base::TrimRight(text);
    s += "\n\n";
  }
  if (Runnable() || !children_.empty()) s += UsageString();
  return s;
}

}  // namespace brovik::cli
