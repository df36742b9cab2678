// `brovik manual` (hidden): prints the manual page, generated from the
// command tree and the help texts; the build installs it as brovik.1. What
// the tree does not hold (exit statuses, environment, files) is here.
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "cmd/commands.hpp"
#include "config/config.hpp"

namespace brovik::cmd {
namespace {

// Builds the page's header and the sections the command tree cannot supply; date is whatever
// --date gave (empty by default) and source names the program with this build's version.
cli::ManPage Page(std::string date) {
  cli::ManPage page;
  page.summary = "client of the Brovik lab of television devices";
  page.date = std::move(date);
  page.source = fmt::format("brovik {}", config::kVersion);
  // The second and third paragraphs are filled in when the command runs, with the site address,
  // the profile name and the API host, so the page describes the build that printed it.
  page.description = {
      "brovik reaches a live device of the lab (Samsung Tizen, LG webOS, Android TV, Google TV, Fire TV, Roku) as "
      "if it stood on your desk: connect builds an SSH tunnel through the lab's jump host to the device, forwards "
      "its developer ports to 127.0.0.1 and connects the vendor's tool (adb, sdb, the webOS tools) with the lab's "
      "pre-paired key in place of your own, which is put back afterwards. test runs a Lua test script on a device "
      "picked by platform, make, model, year and device type, follows the run live and ends with status 0 when "
      "every test passed; upload sends a build to the lab for test and connect to use.",
      fmt::format("Sign in once with your API key from the Brovik web site ({}): brovik auth KEY, or brovik auth - "
                  "with the key on standard input; brovik auth alone says how. A CI job sets BROVIK_API_KEY instead. "
                  "connect, test and upload show a live screen on a terminal and plain lines otherwise (CI logs); "
                  "every command ends with status 0 on success.",
                  config::SiteBaseURL()),
      fmt::format("This build ({} profile) talks to {}.", config::ProfileName(), config::APIHost()),
  };

  // Each section is a name, an opening paragraph (empty here) and pairs of term and description.
  // The signal statuses follow 128 plus the signal number, as dev platform-setup and test return
  // it: SIGHUP 1 gives 129, SIGINT 2 gives 130, SIGTERM 15 gives 143.
  page.sections.push_back({"EXIT STATUS", "", {
      {"0", "Success. For test: every run ended without an error and every test that finished passed, or you "
            "ended the runs early with q, Esc or Ctrl+C on a terminal before one ended failed. For connect: the "
            "connection stayed up until it was ended with q, Ctrl+C, SIGINT or SIGTERM (every session torn down, "
            "your keys put back)."},
      {"1", "Failure: an error was shown, a flag or argument was wrong, a test failed, a test run ended in an "
            "error or ran out of its --timeout, an upload was cancelled (q, Esc or Ctrl+C on a terminal) or "
            "failed, or an unattended connect (--session, --platform) lost its session for good."},
      {"129, 130, 143", "Cut short by a signal: 128 plus its number. test, upload and dev platform-setup: SIGHUP "
                        "(the terminal closed), SIGINT or SIGTERM; connect and tunnel: SIGHUP (SIGINT and SIGTERM "
                        "end them with 0)."},
  }});

  // On a terminal the screens read keys: Ctrl+C is one of them, as q is.
  // Without one it is the shell that turns Ctrl+C into SIGINT.
  page.sections.push_back({"CTRL+C IN TEST AND UPLOAD",
                           "When standard input is a terminal, test and upload read keys and Ctrl+C is a key like "
                           "q; otherwise Ctrl+C sends SIGINT.",
                           {
      {"q, Esc, Ctrl+C on a terminal", "test ends every run: status 0, or 1 when a run had already ended with a "
                                       "failed test or an error. upload cancels the transfer: status 1 (0 once it "
                                       "completed)."},
      {"SIGINT (Ctrl+C without a terminal)", "test and upload end with 130; test writes its JUnit report with "
                                             "every run as it was."},
      {"SIGTERM", "143, as SIGINT otherwise."},
      {"SIGHUP (the terminal closed)", "129, as SIGINT otherwise."},
  }});

  // These entries only describe; nothing in this function reads the variables. The HOME entry
  // matches how dev platform-setup expands a leading ~/ in --ident: with HOME unset or empty, the
  // rest of the path is taken relative to the current directory.
  page.sections.push_back({"ENVIRONMENT", "", {
      {"HOME", "Where the program's directory ~/.brovik and the vendor tools' keys are (unset or empty: .brovik in "
               "the current directory)."},
      {"BROVIK_LOGGING", "stdout: diagnostic log lines go to standard output and no log directory is created; "
                         "tunnel: the log also records the traffic of the tunnel's data relay; anything else: the "
                         "log goes to ~/.brovik/logs/brovik.log. Case and surrounding blanks are ignored."},
      {"BROVIK_API_KEY", "Set and not empty: your API key for every command, ahead of the stored one (CI "
                         "jobs); it is checked like a stored key, a refusal names the variable, and it is never "
                         "written anywhere."},
      {"BROVIK_DEVMODE", "true (any case) turns development mode on: the dev and tunnel commands, the dev-mode "
                         "banner and the developers' platform keys (internal, dev)."},
      {"NO_COLOR", "Set and not empty: no colours (bold and italics stay)."},
      {"CLICOLOR_FORCE", "Set and not 0: styled output even when standard output is not a terminal."},
      {"https_proxy, HTTPS_PROXY", "The HTTP proxy for the lab service's HTTPS requests and its secure "
                                   "WebSocket connection."},
      {"http_proxy, HTTP_PROXY", "The HTTP proxy for plain http addresses (those of the development profile); "
                                 "HTTP requests read only http_proxy."},
      {"all_proxy, ALL_PROXY", "The proxy for HTTP requests that neither of the above names."},
      {"no_proxy, NO_PROXY", "Hosts, domains and address ranges reached without a proxy. The SSH connections to "
                             "the lab never use a proxy."},
      {"PATH", "Searched for the vendor tools (adb, sdb, ares-setup-device, ares-install) and for bash, zsh, file "
               "and tput."},
  }});

  // Only the API key's file name comes from config; the other paths are written out, and two of
  // them must agree with code elsewhere in this program: the log path RunLogs opens and the
  // --ident default of dev platform-setup.
  page.sections.push_back({"FILES", "", {
      {"~/.brovik/" + std::string(config::LocalAPIKeyFilename()),
       "Your API key, as brovik auth stored it (mode 0600); BROVIK_API_KEY takes its place."},
      {"~/.brovik/logs/brovik.log", "The diagnostic log, appended to; brovik logs follows it."},
      {"~/.brovik/id_rsa", "The SSH key for the tunnel when the lab gives none (never created by brovik)."},
      {"~/.brovik/known_hosts", "Host keys of the lab's jump host and sidecars, recorded on first contact "
                                "(OpenSSH format, mode 0600)."},
      {"~/.brovik/bin/check.sh", "The diagnostics script brovik check runs."},
      {"~/.android/adbkey, ~/.tizen/sdbkey, ~/.ssh/brovik_webos",
       "Your vendor keys: moved aside to a .bak file while a lab device is connected and put back afterwards."},
  }});

  // This section has an opening paragraph and no entries; the documentation address comes from
  // config.
  page.sections.push_back({"SEE ALSO",
                           fmt::format("adb(1), ssh-keyscan(1), ssh-keygen(1); the documentation at {}.",
                                       config::DocsBaseURL()),
                           {}});
  return page;
}

// The page is rendered from the root of the command tree, not from this command, so it covers what
// commandTree registered in this run; tunnel and dev are there only in development mode.
base::Status RunManual(cli::Command& command, const cli::Args&) {
  const std::string page = cli::ManPageRoff(command.Root(), Page(command.GetString("date")));
  // Written byte for byte, with no newline added.
  std::fwrite(page.data(), 1, page.size(), stdout);
  return {};
}

}  // namespace

// Group info keeps accessGate from acting, so the page can be printed without an API key and
// without asking the service for versions.
std::unique_ptr<cli::Command> manual() {
  auto command = std::make_unique<cli::Command>("manual");
  command->short_description = "INTERNAL ONLY: Prints the manual page (roff) for the build to install";
  command->group_id = "info";
  command->hidden = true;
  // Takes no positional arguments.
  command->args = cli::ExactArgs(0);
  // No short letter; the empty default leaves the header's date empty.
  command->AddStringFlag("date", 0, "", "Date on the page's header line");
  command->run = RunManual;
  return command;
}

}  // namespace brovik::cmd
