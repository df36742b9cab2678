// The manual page as man and groff render it, checked against the command
// tree: a subsection per listed command with its flags and aliases, none for
// hidden commands, the sections a manual page has, no warnings.
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "support.hpp"
#include "tree.hpp"

namespace brovik::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Rendered {
  std::string page;  // as man shows it
  std::map<std::string, std::string> subsections;  // "brovik test ..." heading -> text
};

// The page brovik prints, checked with groff's warnings all on and rendered by
// man in a UTF-8 locale, 100 columns wide.
Rendered RenderedPage(const TempDir& home) {
  RunOptions options;
  options.env = {{"HOME", home.Path()}, {"BROVIK_DEVMODE", std::nullopt}, {"BROVIK_LOGGING", std::nullopt}};
  const auto generated = test::Run({BrovikPath(), "manual", "--date", "2025-06-01"}, options);
  EXPECT_EQ(generated.exit_code, 0) << generated.err;
  const std::string path = home / "brovik.1";
  WriteFile(path, generated.out);

  const auto groff = test::Run({"groff", "-ww", "-man", "-Tutf8", "-z", path});
  EXPECT_EQ(groff.exit_code, 0);
  EXPECT_EQ(groff.err, "") << "groff warns";

  RunOptions man;
  man.env = {{"MANWIDTH", "100"}, {"LC_ALL", "C.UTF-8"}, {"MANPAGER", "cat"}, {"MAN_KEEP_FORMATTING", std::nullopt}};
  const auto shown = test::Run({"man", "-l", path}, man);
  EXPECT_EQ(shown.exit_code, 0);
  EXPECT_EQ(shown.err, "");

  // Subsection headings are indented by three blanks, their text by more.
  Rendered rendered{shown.out, {}};
  std::istringstream lines(shown.out);
  std::string heading;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("   ") && !line.starts_with("    ")) {
      heading = line.substr(3);
      rendered.subsections[heading];
    } else if (!line.empty() && line.front() != ' ') {
      heading.clear();
    } else if (!heading.empty()) {
      rendered.subsections[heading] += line + "\n";
    }
  }
  return rendered;
}

// "brovik test" of the heading "brovik test [flags] <path/to/main.lua>".
std::string CommandOf(const std::string& heading) {
  std::istringstream words(heading);
  std::string command;
  for (std::string w; words >> w && w.find_first_of("[<(") != 0;) command += (command.empty() ? "" : " ") + w;
  return command;
}

TEST(ManualPage, DescribesEveryListedCommandWithItsFlags) {
  TempDir home;
  const Rendered rendered = RenderedPage(home);
  const auto tree = PreparedTree();
  const auto commands = ListedCommands(*tree);
  ASSERT_GT(commands.size(), 10u);

  for (const auto& [command, path] : commands) {
    if (path.empty()) continue;
    const std::string name = "brovik" + Joined(path);
    // The subsection whose heading is this command's use line.
    const std::string* text = nullptr;
    for (const auto& [heading, body] : rendered.subsections)
      if (CommandOf(heading) == name) text = &body;
    ASSERT_NE(text, nullptr) << "no subsection for " << name << " in\n" << rendered.page;
    if (!command->short_description.empty() && command->long_description.empty()) {
      EXPECT_THAT(*text, HasSubstr(command->short_description.substr(0, 30))) << name;
    }
    for (const auto& f : command->Flags()) {
      const std::string flag = f->shorthand ? fmt::format("-{}, --{}", f->shorthand, f->name) : "--" + f->name;
      EXPECT_THAT(*text, HasSubstr(flag)) << name;
      if (f->completion.kind != cli::Completion::Kind::kChoices) continue;
      for (const auto& value : f->completion.words) EXPECT_THAT(*text, HasSubstr(value)) << name << " --" << f->name;
    }
    for (const auto& alias : command->aliases) EXPECT_THAT(*text, HasSubstr("Aliases: " + alias)) << name;
  }
  for (const char* hidden : {"brovik dist", "brovik manual", "brovik tunnel"})
    for (const auto& [heading, body] : rendered.subsections) EXPECT_FALSE(heading.starts_with(hidden)) << heading;
}

TEST(ManualPage, HasTheSectionsOfAManualPage) {
  TempDir home;
  const std::string page = RenderedPage(home).page;
  std::size_t at = 0;
  for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "COMMANDS", "EXIT STATUS", "ENVIRONMENT",
                              "FILES", "SEE ALSO"}) {
    const auto found = page.find(std::string("\n") + section + "\n", at);
    ASSERT_NE(found, std::string::npos) << section << " missing or out of order in\n" << page;
    at = found + 1;
  }
  EXPECT_THAT(page, HasSubstr("brovik - client of the Brovik lab of television devices"));
  EXPECT_THAT(page, HasSubstr(fmt::format("brovik {}", config::kVersion)));
  EXPECT_THAT(page, HasSubstr("2025-06-01"));
  for (const char* text : {"-h, --help", "-v, --version", "129, 130, 143", "NO_COLOR", "BROVIK_LOGGING", "BROVIK_DEVMODE",
                           "https_proxy", "no_proxy", "~/.brovik/logs/brovik.log", "~/.brovik/known_hosts"})
    EXPECT_THAT(page, HasSubstr(text));
  EXPECT_THAT(page, HasSubstr("~/.brovik/" + std::string(config::LocalAPIKeyFilename())));
  EXPECT_THAT(page, HasSubstr(std::string(config::APIHost())));
  // Typed as they are: hyphen-minus signs, not hyphens, and no word of a
  // flag or platform key split at a line's end.
  EXPECT_THAT(page, Not(HasSubstr("\u2010")));
}

}  // namespace
}  // namespace brovik::test
