// `brovik auth <key>`: validates the key with the service and stores it only
// when the service accepts it. `brovik auth -` reads the key from standard
// input, so that it never stands on a command line (ps, shell history);
// `brovik auth` alone says where a key comes from.
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "cmd/commands.hpp"
#include "cmd/output.hpp"
#include "config/config.hpp"
#include "service/apikey.hpp"
#include "ui/ui.hpp"

namespace brovik::cmd {
namespace {

// A key is a few dozen characters; a line longer than this is no key (and a
// stream without line breaks, such as /dev/zero, is never read to its end).
constexpr std::size_t kMaxKeyLine = 4096;

void PrintInstructions() {
  fmt::print(
      "Sign in with the API key of your Brovik account; you find it on the Brovik web site, {}.\n"
      "\n"
      "  brovik auth <key>        checks the key with the lab and stores it (mode 0600)\n"
      "  brovik auth -            the same, the key read from standard input (one line), so that\n"
      "                           it stays off the command line: brovik auth - < key.txt\n"
      "  {}=<key>     the key for one run or a CI job, ahead of the stored one;\n"
      "                           nothing is stored\n"
      "\n"
      "The stored key is kept in {}.\n",
      config::SiteBaseURL(), service::kAPIKeyVariable, service::keyPath());
}

// One line of standard input without its line break: the key as typed.
base::Result<std::string> ReadKeyLine() {
  if (::isatty(STDIN_FILENO) == 1) {
    std::fputs("Paste your API key and press Enter:\n", stderr);
    std::fflush(stderr);
  }
  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::FailWrap("failed to read the key from standard input", base::FromErrno(errno));
    if (n == 0 || c == '\n') break;
    if (line.size() == kMaxKeyLine) return base::Failf("the line on standard input is longer than {} characters: no key", kMaxKeyLine);
    line += c;
  }
  if (line.ends_with('\r')) line.pop_back();
  if (line.empty()) return base::Fail("no key on standard input: give it as one line (brovik auth - < key.txt)");
  return line;
}

base::Status RunAuth(cli::Command&, const cli::Args& args) {
  if (args.empty()) {
    // The access gate sends users here for instructions. Nothing was signed
    // in, so the status says so: a CI line `brovik auth $KEY` with the
    // variable unset must not pass.
    PrintInstructions();
    return base::Fail(base::Error::Shown());
  }
  std::string key = args.front();
  if (key == "-") {
    auto line = ReadKeyLine();
    if (!line) return base::Fail(line.error());
    key = std::move(*line);
  }
  auto info = service::ValidateAPIKey(key);
  if (!info) return std::unexpected(info.error());
  if (!info->Valid) {
    PrintStyled(ui::ErrorStyle(), "Failed to authenticate. API key is invalid\n");
    return base::Fail("invalid api key");
  }
  if (auto stored = service::StoreAPIKey(key); !stored) return stored;
  PrintStyled(ui::SuccessStyle(), "Successfully authenticated with brovik");
  return {};
}

base::Status AtMostOneKey(const cli::Command&, const cli::Args& args) {
  if (args.size() > 1) return base::Failf("accepts 1 arg(s), received {}", args.size());
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> auth() {
  auto command = std::make_unique<cli::Command>("auth <key>");
  command->aliases = {"a"};
  command->group_id = "auth";
  command->short_description = "Authenticate with the Brovik platform";
  command->long_description =
      "Checks your API key with the lab and, when the lab accepts it, stores it for every later command. "
      "Give \"-\" as the key to read it from standard input (one line), so that it stays off the command line; "
      "without a key, prints where to find yours. The environment variable BROVIK_API_KEY, when set and not "
      "empty, is the key of every command instead of the stored one (CI jobs).";
  command->args = AtMostOneKey;
  command->run = RunAuth;
  return command;
}

}  // namespace brovik::cmd
