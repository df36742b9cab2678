// `brovik test <script.lua>`: runs a Lua test script on a lab device chosen
// by constraints, or on several at once (--platform a,b,c, --matrix FILE),
// and follows the runs live; exit status 1 when a test failed.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/io.hpp"
#include "base/text.hpp"
#include "cmd/checks.hpp"
#include "cmd/commands.hpp"
#include "cmd/test/junit.hpp"
#include "cmd/test/matrix.hpp"
#include "cmd/test/report.hpp"
#include "cmd/test/runs.hpp"
#include "config/config.hpp"
#include "config/portmap.hpp"
#include "ui/ui.hpp"
#include "utils/safetext.hpp"

namespace brovik::cmd {
namespace {

void WriteLine(const std::string& line) {
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

base::Result<RunLimits> LimitsOf(const cli::Command& command) {
  RunLimits limits{command.GetDuration("timeout"), command.GetInt("retries"), command.GetInt("parallel")};
  if (limits.retries < 0) return base::Failf("invalid --retries {}: give 0 or more", limits.retries);
  if (limits.parallel < 0) return base::Failf("invalid --parallel {}: give 1 or more (0: all at once)", limits.parallel);
  return limits;
}

// What the runs need, read and checked before the access gate asks the
// service anything, so that a mistake is reported first and alone.
struct PreparedTest {
  std::string script;
  std::vector<RunSelection> selections;
  RunLimits limits;
};

base::Status CheckSelectionFlags(const cli::Command& command) {
  const bool dev_mode = config::IsDevMode();
  // --platform may list several platforms; PlanRuns splits the list.
  const std::string platforms = command.GetString("platform");
  for (std::string_view rest = platforms; !rest.empty();) {
    const auto comma = rest.find(',');
    const std::string_view key = base::Trim(rest.substr(0, comma));
    if (!key.empty()) {
      if (auto known = CheckPlatform(key, dev_mode); !known) return base::FailWrap("invalid --platform", known.error());
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (auto type = CheckDeviceType(command.GetString("deviceType")); !type)
    return base::FailWrap("invalid --deviceType", type.error());
  if (auto year = CheckYear(command.GetString("year")); !year) return base::FailWrap("invalid --year", year.error());
  return {};
}

base::Result<PreparedTest> PrepareTest(const cli::Command& command, const std::string& path) {
  if (auto given = CheckNoEmptyValues(command); !given) return std::unexpected(given.error());
  if (auto flags = CheckSelectionFlags(command); !flags) return std::unexpected(flags.error());
  auto limits = LimitsOf(command);
  if (!limits) return std::unexpected(limits.error());
  if (const std::string junit_path = command.GetString("junit"); !junit_path.empty()) {
    // The report is written when the runs have ended: a run is never paid
    // for only to find that its report cannot be kept.
    if (auto writable = CheckWritableLater(junit_path); !writable)
      return base::FailWrap(fmt::format("invalid --junit {}", junit_path), writable.error());
  }

  auto script = base::ReadFile(path);
  if (!script) {
    fmt::print("{}\n", ui::ErrorStyle().Render(fmt::format("Unable to read file '{}'\n", path)));
    return std::unexpected(script.error());
  }
  // The script travels as a JSON string, which must be UTF-8: say so now
  // rather than send a script the service would receive altered.
  if (const auto at = utils::InvalidUtf8(*script)) {
    fmt::print("{}\n", ui::ErrorStyle().Render(fmt::format("Unable to send file '{}'\n", path)));
    return base::Failf("{} is not UTF-8 text: the byte at offset {} is not part of a UTF-8 character", path, *at);
  }
  const RunSelection selection{"",
                               {command.GetString("platform"), command.GetString("make"), command.GetString("model"),
                                command.GetString("year"), command.GetString("deviceType")},
                               command.GetString("build")};
  const std::string matrix_path = command.GetString("matrix");
  auto selections = PlanRuns(selection, matrix_path);
  if (!selections) return std::unexpected(selections.error());
  if (!matrix_path.empty()) {
    for (std::size_t i = 0; i < selections->size(); ++i) {
      if (auto values = CheckConstraints((*selections)[i].constraints, config::IsDevMode()); !values)
        return base::FailWrap(fmt::format("invalid matrix file {}: run {}", matrix_path, i + 1), values.error());
    }
  }
  return PreparedTest{std::move(*script), std::move(*selections), *limits};
}

base::Status runTest(cli::Command& command, const cli::Args& args, PreparedTest prepared) {
  const std::string& path = args.front();
  const std::string junit_path = command.GetString("junit");
  const RunLimits limits = prepared.limits;
  testRunsModel model = initialTestRunsModel(std::move(prepared.script), std::move(prepared.selections), limits);
  model.script_path = path;
  // CI logs get plain lines instead of a view redrawn in place.
  model.plain = ::isatty(STDOUT_FILENO) != 1;
  model.print_line = WriteLine;
  const auto started = std::chrono::steady_clock::now();
  tea::Program program(model);
  // Each attempt of each run has a queue of its own; its values reach the
  // program tagged with the run and the attempt.
  model.start_pump = [handle = program](const channelmodel::Sub& sub, int run, int attempt) {
    channelmodel::StartMessagePump(sub, [handle, run, attempt](std::any value) mutable {
      handle.Send(RunMsg{run, attempt, std::move(value)});
    });
  };
  channelmodel::RegisterMessageKinds();
  if (auto status = program.Run(); !status) return status;
  const auto ended = std::chrono::steady_clock::now();

  // SIGINT or SIGTERM before every run ended: the runs still going were cut
  // short ("q" at the keyboard is the user's choice).
  const ReportContext context{path, model.Done() ? 0 : program.QuitSignal(), ended, !model.Single(),
                              limits.retries > 0};
  if (!model.Single()) {
    if (!model.plain) fmt::print("\n");
    fmt::print("{}", SummaryTable(model, context));
    std::fflush(stdout);
  }
  if (!junit_path.empty()) {
    std::vector<junit::Report> suites;
    for (const auto& run : model.runs) suites.push_back(RunReport(run, context));
    const double seconds = std::chrono::duration<double>(ended - started).count();
    auto written = model.Single() ? junit::Write(junit_path, suites.front()) : junit::Write(junit_path, suites, seconds);
    if (!written) return base::FailWrap("failed to write the JUnit report", written.error());
  }
  if (context.interrupted != 0) return base::Fail(base::Error::Shown(128 + context.interrupted));
  // A failed test, or an error shown on the screen, ends with status 1 now
  // that the terminal is back.
  for (const auto& run : model.runs) {
    const testModel* attempt = run.Current();
    if (attempt != nullptr && (attempt->RunFailed() || attempt->err)) return base::Fail(base::Error::Shown());
  }
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> test() {
  auto command = std::make_unique<cli::Command>("test [flags] <path/to/main.lua>");
  command->short_description = "Run a test script on a Brovik device";
  command->long_description =
      "Run a test script on a Brovik device: the lab picks a device that matches the flags (--platform a,b,c or "
      "--matrix FILE: several runs at once) and the runs are followed live.\n\n"
      "Exit status: 0 when every test that finished passed, 1 when a test failed or a run ended in an error. On a "
      "terminal, Ctrl+C is a key like q and Esc: the runs end with status 0 (1 when a run had already ended with a "
      "failed test or an error). Without a terminal on standard input, Ctrl+C sends SIGINT: status 130 (SIGTERM "
      "143, SIGHUP 129).";
  command->example = "brovik test myproject/test.lua";
  command->aliases = {"t"};
  command->group_id = "dev";
  command->args = cli::ExactArgs(1);
  command->AddStringFlag("platform", 0, "", "Platform to run on (e.g. tizen, android_tv, roku, web_os)");
  command->AddStringFlag("make", 0, "", "Specific brand of device to target, e.g. 'LG'");
  command->AddStringFlag("model", 0, "", "Specific model of device to target, e.g. 'C2 US'");
  command->AddStringFlag("year", 0, "", "Year of device to restrict to");
  command->AddStringFlag("deviceType", 0, "", "Device type, either 'tv' or 'stb'");
  command->AddStringFlag("build", 0, "", "Build id generated by brovik upload");
  command->AddStringFlag("junit", 0, "", "Write a JUnit XML report of the run to this file (for CI)");
  command->AddStringFlag("matrix", 0, "",
                         "Run once per entry of this JSON or YAML file: a list of {label, platform, make, model, "
                         "year, deviceType, build}");
  command->AddIntFlag("parallel", 0, 0, "With several runs: how many run at once (0: all)");
  command->AddDurationFlag("timeout", 0, "0s", "End a run that has not ended after this long as failed (e.g. 30m)");
  command->AddIntFlag("retries", 0, 0,
                      "Start a run again up to this many times when the lab refused or lost it before any test started");
  // Read and checked before the access gate; the run takes what was read.
  auto prepared = std::make_shared<std::optional<PreparedTest>>();
  command->validate = [prepared](cli::Command& self, const cli::Args& args) -> base::Status {
    auto ready = PrepareTest(self, args.front());
    if (!ready) return base::Fail(ready.error());
    *prepared = std::move(*ready);
    return {};
  };
  command->run = [prepared](cli::Command& self, const cli::Args& args) -> base::Status {
    if (!prepared->has_value()) return base::Fail("the test was not prepared");
    return runTest(self, args, std::move(**prepared));
  };
  // What shells offer on Tab (brovik completion).
  command->SetFlagCompletion("platform", cli::ChoiceList(config::UserPlatformKeys()));
  command->SetFlagCompletion("deviceType", cli::Choices({"tv", "stb"}));
  command->SetFlagCompletion("junit", cli::Files({"xml"}));
  command->SetFlagCompletion("matrix", cli::Files({"json", "yaml", "yml"}));
  command->args_completion = cli::Files({"lua"});
  return command;
}

}  // namespace brovik::cmd
