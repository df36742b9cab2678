// `brovik test <script.lua>`: runs a Lua test script on a lab device chosen
// by constraints and follows the run live; exit status 1 when a test failed.
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "base/io.hpp"
#include "cmd/commands.hpp"
#include "cmd/test/junit.hpp"
#include "cmd/test/model.hpp"
#include "config/portmap.hpp"
#include "style/style.hpp"
#include "ui/ui.hpp"

namespace brovik::cmd {
namespace {

std::string LocalTimestamp(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

// The script's file name without directory and extension.
std::string ScriptName(const std::string& path) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  if (const auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

// interrupted: the signal that cut the run short, 0 when it was not.
junit::Report BuildReport(const testModel& model, const std::string& path, std::chrono::system_clock::time_point start,
                          std::chrono::steady_clock::time_point started, std::chrono::steady_clock::time_point ended,
                          int interrupted) {
  using Seconds = std::chrono::duration<double>;
  junit::Report report;
  report.name = path;
  report.timestamp = LocalTimestamp(start);
  report.seconds = Seconds(ended - started).count();
  if (model.session) {
    report.properties.emplace_back("device", model.session->DeviceName);
    report.properties.emplace_back("results_link", model.session->ResultsLink);
  }
  const auto& c = model.constraints;
  for (const auto& [name, value] : {std::pair{"platform", c.Platform}, {"make", c.Make}, {"model", c.Model},
                                    {"year", c.Year}, {"device_type", c.DeviceType}, {"build_id", model.build_id}})
    if (!value.empty()) report.properties.emplace_back(name, value);
  if (model.err) report.error = "ERROR: " + model.err->Text();
  if (interrupted != 0) {
    report.properties.emplace_back("interrupted", fmt::format("SIG{}", sigabbrev_np(interrupted)));
    report.error = fmt::format("the run was interrupted (SIG{}) before it ended", sigabbrev_np(interrupted));
  }

  const std::string classname = ScriptName(path);
  const auto& timings = model.Timings();
  for (std::size_t i = 0; i < model.tests.size(); ++i) {
    const auto& t = model.tests[i];
    junit::Case c{t.Name, classname, junit::Case::Result::kSkipped, 0, ""};
    const TestTiming timing = i < timings.size() ? timings[i] : TestTiming{};
    if (timing.started) c.seconds = Seconds(timing.ended.value_or(ended) - *timing.started).count();
    switch (t.Status) {
      case components::test::Passed:
        c.result = junit::Case::Result::kPassed;
        break;
      case components::test::Failed:
        c.result = junit::Case::Result::kFailed;
        c.message = "failed";
        break;
      case components::test::Started:
        c.message = interrupted != 0 ? "not run: the run was interrupted" : "still running when the run ended";
        break;
      default:
        c.message = interrupted != 0 ? "not run: the run was interrupted" : "not started when the run ended";
        break;
    }
    report.cases.push_back(std::move(c));
  }
  return report;
}

base::Status runTest(cli::Command& command, const cli::Args& args) {
  const std::string& path = args.front();
  auto script = base::ReadFile(path);
  if (!script) {
    fmt::print("{}\n", ui::ErrorStyle().Render(fmt::format("Unable to read file '{}'\n", path)));
    return base::Fail(script.error());
  }
  // The script travels as a JSON string, which must be UTF-8: say so now
  // rather than send a script the service would receive altered.
  if (const auto at = style::InvalidUtf8(*script)) {
    fmt::print("{}\n", ui::ErrorStyle().Render(fmt::format("Unable to send file '{}'\n", path)));
    return base::Failf("{} is not UTF-8 text: the byte at offset {} is not part of a UTF-8 character", path, *at);
  }
  messages::Constraints constraints{command.GetString("platform"), command.GetString("make"),
                                    command.GetString("model"), command.GetString("year"),
                                    command.GetString("deviceType")};
  const std::string junit_path = command.GetString("junit");

  testModel model = initialTestModel(std::move(*script), std::move(constraints), command.GetString("build"));
  model.script_path = path;
  // CI logs get plain lines instead of a view redrawn in place.
  model.plain = ::isatty(STDOUT_FILENO) != 1;
  const auto start = std::chrono::system_clock::now();
  const auto started = std::chrono::steady_clock::now();
  tea::Program program(model);
  channelmodel::setProgram(program, model.sub);
  if (auto status = program.Run(); !status) return status;
  // SIGINT or SIGTERM before the service said the run ended: the run was
  // cut short ("q" at the keyboard is the user's choice and ends with 0).
  const int interrupted = model.RunEnded() ? 0 : program.QuitSignal();

  if (!junit_path.empty()) {
    const auto report = BuildReport(model, path, start, started, std::chrono::steady_clock::now(), interrupted);
    if (auto status = junit::Write(junit_path, report); !status)
      return base::FailWrap("failed to write the JUnit report", status.error());
  }
  if (interrupted != 0) return base::Fail(base::Error::Shown(128 + interrupted));
  // A failed test, or an error shown on the screen, ends with status 1 now
  // that the terminal is back.
  if (model.RunFailed() || model.err) return base::Fail(base::Error::Shown());
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> test() {
  auto command = std::make_unique<cli::Command>("test [flags] <path/to/main.lua>");
  command->short_description = "Run a test script on a Brovik device";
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
  command->run = runTest;
  // What shells offer on Tab (brovik completion).
  command->SetFlagCompletion("platform", cli::Choices(config::PlatformKeys()));
  command->SetFlagCompletion("deviceType", cli::Choices({"tv", "stb"}));
  command->SetFlagCompletion("junit", cli::Files({"xml"}));
  command->args_completion = cli::Files({"lua"});
  return command;
}

}  // namespace brovik::cmd
