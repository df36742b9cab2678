// The sdb commands of the Tizen handler: connect, kill, debug, and the debug
// port in the debug command's output.
#include <charconv>
#include <regex>

#include <fmt/format.h>

#include "platforms/handlers.hpp"
#include "utils/log.hpp"

namespace brovik::platforms {
namespace {

std::vector<std::string> ShellCommand(std::uint16_t devicePort, std::initializer_list<std::string_view> rest) {
  std::vector<std::string> command{"sdb", "-s", fmt::format("127.0.0.1:{}", devicePort), "shell", "0"};
  for (auto r : rest) command.emplace_back(r);
  return command;
}

}  // namespace

base::Result<std::string> connectSdb(std::uint16_t port, utils::CommandExecutor& executor) {
  // Port 0 means the device has no forward, so sdb is never run.
  if (port == 0) return base::Fail("not connecting sdb, no port provided");
  auto output = executor.ExecuteCommand({"sdb", "connect", fmt::format("127.0.0.1:{}", port)});
  // The executor's error text is not passed on; the message points to the log file instead.
  if (!output)
    return base::Fail(
        "failed to connect via sdb connect, please look at ~/.brovik/logs/brovik.log for more information");
  return output;
}

base::Result<std::string> killApplication(std::string_view applicationId, std::uint16_t devicePort,
                                          utils::CommandExecutor& executor) {
  // Tizen application ids are "<package id>.<application name>".
  const std::string_view package_id = applicationId.substr(0, applicationId.find('.'));
  // For "abc.App" the package id is "abc". An id without a dot is used whole, because find returns
  // npos and substr then takes everything.
  utils::Logf("attempting to kill application '{}'", package_id);
  auto output = executor.ExecuteCommand(ShellCommand(devicePort, {"kill", package_id}));
  if (!output) {
    utils::Logf("failed to kill application '{}', got {}\n{}", package_id, output.error().Text(), "");
    return output;
  }
  // Success depends only on the command's result. "is Terminated" in the output changes nothing
  // but the log.
  if (output->find("is Terminated") != std::string::npos)
    utils::Logf("successfully killed application: {}\n", applicationId);
  return output;
}

base::Result<std::uint16_t> startDebug(std::string_view applicationId, std::uint16_t devicePort,
                                       utils::CommandExecutor& executor) {
  // The plain debug command is tried first; only if it fails is the same command tried with a
  // trailing "300".
  const std::vector<std::vector<std::string>> commands = {
      ShellCommand(devicePort, {"debug", applicationId}),
      ShellCommand(devicePort, {"debug", applicationId, "300"}),
  };
  utils::Logf("attempting to start debugger for '{}'", applicationId);
  std::string output;
  for (const auto& command : commands) {
    auto run = executor.ExecuteCommand(command);
    if (run) {
      utils::Logf("successfully ran debug for '{}'\n", applicationId);
      output = std::move(*run);
      break;
    }
    utils::Logf("failed to start debugger for '{}', got {}\n", applicationId, run.error().Text());
    output.clear();
  }
  // A command that succeeds with empty output is treated like both commands failing.
  if (!output.empty()) return parsePort(output);
  return base::Fail(
      "is the application installed and ID correct? Please take a look at ~/.brovik/logs/brovik.log for more "
      "information");
}

base::Result<std::uint16_t> parsePort(std::string_view output) {
  static const std::regex kPort(R"(port: (\d+))");
  std::match_results<std::string_view::const_iterator> match;
  // Only the first match is used. For example, "... port: 37415" gives 37415.
  if (!std::regex_search(output.begin(), output.end(), match, kPort))
    return base::Failf("no port found in output: {}", output);
  const auto digits = match[1];
  unsigned long value = 0;
  // from_chars rejects a value that does not fit in unsigned long. The range check then rejects
  // anything above 65535, so "port: 70000" fails.
  const auto [end, ec] = std::from_chars(&*digits.first, &*digits.first + digits.length(), value);
  // A number beyond the port range is as wrong as one beyond any integer.
  if (ec != std::errc() || end != &*digits.first + digits.length() || value > 65535)
    return base::Failf("failed to convert port to integer: \"{}\" is out of range", digits.str());
  return static_cast<std::uint16_t>(value);
}

}  // namespace brovik::platforms
