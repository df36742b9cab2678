// `brovik check`: with the user's consent, runs the diagnostics script in the
// program's directory, shows its output live while capturing it, and uploads
// the capture with the user's key. Ends with status 1 when there is no key,
// no usable script, or the service did not take the upload.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "cmd/commands.hpp"
#include "config/config.hpp"
#include "service/http.hpp"
#include "utils/exec.hpp"
#include "utils/safetext.hpp"

namespace brovik::cmd {
namespace {

// The four characters a shell script prints for an unexpanded "\033".
constexpr std::string_view kEscapeText = "\\033";

// Receives one output stream of the script: turns "\033" texts into real
// escape characters, appends to the capture both streams share and echoes
// to standard output, so the echo is the capture in the same order. A
// "\033" split across two chunks is still turned: a chunk's trailing
// beginning of one ("\", "\0", "\03") waits for the next chunk.
class colorWriter {
 public:
  explicit colorWriter(std::string& capture) : capture_(capture) {}

  void Write(std::string_view chunk) {
    std::string text = held_;
    text.append(chunk);
    held_.clear();
    for (std::size_t k = kEscapeText.size() - 1; k > 0; --k) {
      if (text.ends_with(kEscapeText.substr(0, k))) {
        held_ = text.substr(text.size() - k);
        text.resize(text.size() - k);
        break;
      }
    }
    Emit(ReplaceEscapes(text));
  }

  // End of the stream: whatever was held back goes out as it is.
  void Flush() {
    Emit(std::move(held_));
    held_.clear();
  }

 private:
  static std::string ReplaceEscapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0;;) {
      const auto at = text.find(kEscapeText, pos);
      out.append(text.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos));
      if (at == std::string_view::npos) return out;
      out.push_back('\x1b');
      pos = at + kEscapeText.size();
    }
  }

  void Emit(std::string text) {
    if (text.empty()) return;
    capture_.append(text);
    std::fwrite(text.data(), 1, text.size(), stdout);
  }

  std::string& capture_;
  std::string held_;
};

std::string ScriptPath() {
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.brovik/bin/check.sh";
}

// The script is there and bash can read it; otherwise why not.
base::Status CheckScript(const std::string& script) {
  struct stat st {};
  if (::stat(script.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Failf("the diagnostics script {} is missing", script);
    return base::FailWrap(fmt::format("the diagnostics script {} cannot be used", script), base::FromErrno(errno));
  }
  if (!S_ISREG(st.st_mode)) return base::Failf("the diagnostics script {} is not a file", script);
  if (::access(script.c_str(), R_OK) != 0)
    return base::FailWrap(fmt::format("the diagnostics script {} cannot be read", script), base::FromErrno(errno));
  return {};
}

// Runs the script; the capture, or nothing when it printed nothing. Fails
// only when the script could not be started at all.
base::Result<std::optional<std::string>> runScript(const std::string& script) {
  std::string capture;
  colorWriter out_writer(capture), err_writer(capture);
  // bash stays in this program's process group, so a Ctrl-C at the
  // terminal ends the script along with the program.
  const utils::ProcessResult run = utils::RunProcess(
      {"bash", script}, {.stderr_mode = utils::StderrMode::Separate,
                         .on_stdout = [&](std::string_view chunk) { out_writer.Write(chunk); },
                         .on_stderr = [&](std::string_view chunk) { err_writer.Write(chunk); },
                         .own_process_group = false});
  if (!run.started) {
    const base::Error error =
        run.not_found ? base::Error("exec: \"bash\": executable file not found in $PATH") : run.status.error();
    fmt::print("Failed to start command: {}\n", error.Text());
    return base::Fail(error);
  }
  out_writer.Flush();
  err_writer.Flush();
  if (!run.status) fmt::print("Command execution failed: {}\n", run.status.error().Text());
  if (capture.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(capture));
}

// Sends the capture with the key; false (after saying why) when the service
// did not take it.
bool uploadOutput(const std::string& key, const std::string& text) {
  fmt::print("Uploading data to Brovik...\n");
  const nlohmann::ordered_json body = {{"api_key", key}, {"text", text}};
  auto reply = service::http::Post(std::string(config::APIHost()) + "/api/diagnostics", "application/json",
                                 body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  if (!reply) {
    fmt::print("Failed to upload data: {}\n", reply.error().Text());
    return false;
  }
  if (reply->status < 200 || reply->status > 299) {
    fmt::print("Failed to upload data: the service answered {}\n", utils::SafeLine(reply->StatusLine()));
    return false;
  }
  fmt::print("Data uploaded successfully.\n");
  return true;
}

base::Status RunCheck(cli::Command&, const cli::Args&) {
  // Without a key the upload cannot be accepted: say so before anything runs.
  auto key = RequireAPIKey();
  if (!key) return std::unexpected(key.error());
  fmt::print("This will upload diagnostic data to Brovik. Continue? (yes/no)\n");
  std::string answer;
  std::getline(std::cin, answer);
  if (base::Trim(answer) != "yes") {
    fmt::print("Aborting check.\n");
    return {};
  }
  const std::string script = ScriptPath();
  if (auto usable = CheckScript(script); !usable) return usable;
  auto captured = runScript(script);
  // The reason is on the screen already; the status tells that nothing was
  // collected or the service did not take it.
  if (!captured) return base::Fail(base::Error::Shown());
  if (*captured && !uploadOutput(*key, **captured)) return base::Fail(base::Error::Shown());
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> check() {
  auto command = std::make_unique<cli::Command>("check");
  command->group_id = "info";
  command->short_description = "Checks your connectivity to the Brovik platform";
  command->example = "brovik check";
  command->run = RunCheck;
  return command;
}

}  // namespace brovik::cmd
