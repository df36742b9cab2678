// The command line against the whole command tree (cmd::commandTree on the
// cli parser): sub-commands, aliases, flags with their values (durations,
// integers, ports), help, positional-argument rules.
//
// The input is the argument vector, its arguments separated by NUL bytes (as
// the kernel hands them over). Every command's run action is replaced by a
// stand-in that reads the flags the way the commands do, and its local
// checks and the access gate are left out, so no command does its work;
// help and the version run as they are.
//
// For every input: Execute never throws; it either runs exactly one command
// or prints help or the version, and succeeds; or it fails with a message
// and the usage on standard error, having run nothing. In a command that
// runs, every flag's value reads back as its type promises: a port is a
// number up to 65535, an integer an int, a duration not negative.
#include <charconv>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.hpp"
#include "cmd/commands.hpp"
#include "fuzz.hpp"

namespace {

using brovik::fuzz::Escaped;
namespace cli = brovik::cli;

std::string Shown(const cli::Args& args) {
  std::string out;
  for (const auto& a : args) out += "[" + Escaped(a) + "] ";
  return out;
}

struct FlagListed {
  std::string name;
  std::string type;  // "bool" when the help gives none
};

// The flags of a command, read from its usage text ("  -w, --wait duration
// help...").
std::vector<FlagListed> ListedFlags(const cli::Command& command) {
  std::vector<FlagListed> flags;
  std::istringstream usage(command.UsageString());
  std::string line;
  bool in_flags = false;
  while (std::getline(usage, line)) {
    if (line == "Flags:") {
      in_flags = true;
      continue;
    }
    if (!in_flags) continue;
    if (line.empty()) break;
    const auto dashes = line.find("--");
    if (dashes == std::string::npos) continue;
    const auto name_end = line.find(' ', dashes);
    FlagListed flag{line.substr(dashes + 2, name_end - dashes - 2), "bool"};
    if (name_end != std::string::npos && name_end + 1 < line.size() && line[name_end + 1] != ' ')
      flag.type = line.substr(name_end + 1, line.find(' ', name_end + 1) - name_end - 1);
    flags.push_back(std::move(flag));
  }
  return flags;
}

bool Digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

void CheckFlags(const cli::Command& command, const cli::Args& args) {
  for (const auto& [name, type] : ListedFlags(command)) {
    const std::string text = command.GetString(name);
    if (type == "uint16") {
      FUZZ_CHECK(Digits(text), "--{} holds {} as a port\nargs: {}", name, Escaped(text), Shown(args));
      unsigned long value = 0;
      const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      FUZZ_CHECK(ec == std::errc() && value <= 65535 && command.GetUint16(name) == value,
                 "--{} reads {} from {}\nargs: {}", name, command.GetUint16(name), Escaped(text), Shown(args));
    } else if (type == "int") {
      long long value = 0;
      const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      FUZZ_CHECK(ec == std::errc() && ptr == text.data() + text.size() && value == command.GetInt(name),
                 "--{} reads {} from {}\nargs: {}", name, command.GetInt(name), Escaped(text), Shown(args));
    } else if (type == "duration") {
      const auto parsed = cli::ParseDuration(text);
      FUZZ_CHECK(parsed.has_value() && *parsed == command.GetDuration(name) && parsed->count() >= 0,
                 "--{} holds {} as a duration\nargs: {}", name, Escaped(text), Shown(args));
    } else if (type == "bool") {
      static const std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
      static const std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
      const bool is_true = std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue);
      const bool is_false = std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse);
      FUZZ_CHECK((is_true || is_false) && command.GetBool(name) == is_true, "--{} holds {} as a bool\nargs: {}", name,
                 Escaped(text), Shown(args));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  cli::Args args;
  if (!bytes.empty()) {
    std::size_t start = 0;
    for (;;) {
      const auto end = bytes.find('\0', start);
      args.emplace_back(bytes.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }

  auto tree = brovik::cmd::commandTree();
  std::ostringstream out, err;
  tree->SetOutput(out, err);
  int runs = 0;
  std::function<void(cli::Command&)> stand_in = [&](cli::Command& command) {
    if (command.run) {
      command.run = [&](cli::Command& ran, const cli::Args&) -> brovik::base::Status {
        ++runs;
        CheckFlags(ran, args);
        return {};
      };
    }
    command.persistent_pre_run = nullptr;  // the access gate asks the service
    command.validate = nullptr;            // the local checks read files
    for (const auto& child : command.Commands()) stand_in(*child);
  };
  stand_in(*tree);

  brovik::base::Status status;
  try {
    status = tree->Execute(args);
  } catch (const std::exception& e) {
    FUZZ_CHECK(false, "Execute threw: {}\nargs: {}", e.what(), Shown(args));
  }
  FUZZ_CHECK(runs <= 1, "{} commands ran\nargs: {}", runs, Shown(args));
  if (status) {
    FUZZ_CHECK(runs == 1 || !out.str().empty(), "success without running a command or printing help\nargs: {}",
               Shown(args));
  } else {
    FUZZ_CHECK(runs == 0, "a command ran and the parsing failed\nargs: {}", Shown(args));
    FUZZ_CHECK(!status.error().Text().empty(), "an error without a message\nargs: {}", Shown(args));
    FUZZ_CHECK(err.str().find("Usage:") != std::string::npos, "an error without usage: {}\nargs: {}",
               Escaped(status.error().Text()), Shown(args));
  }
  return 0;
}
