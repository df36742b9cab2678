// `brovik check`: with the user's consent, runs the diagnostics script in the
// program's directory, shows its output live while capturing it, and uploads
// the capture with the user's key. Ends with status 1 when there is no key,
// no usable script, or the service did not take the upload.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "cmd/commands.hpp"
#include "cmd/output.hpp"
#include "config/config.hpp"
#include "ui/ui.hpp"
#include "utils/http.hpp"
#include "websocket/websocket.hpp"

extern char** environ;

namespace brovik::cmd {
namespace {

// The four characters a shell script prints for an unexpanded "\033".
constexpr std::string_view kEscapeText = "\\033";

// The capture both writers of a run append to, under one lock that also
// keeps their echoes on standard output whole and in capture order.
struct captureBuffer {
  std::mutex mutex;
  std::string data;
};

// Receives one output stream of the script: turns "\033" texts into real
// escape characters, appends to the shared capture and echoes to standard
// output. A "\033" split across two chunks is still turned: a chunk's
// trailing beginning of one ("\", "\0", "\03") waits for the next chunk.
class colorWriter {
 public:
  explicit colorWriter(std::shared_ptr<captureBuffer> buffer) : buffer_(std::move(buffer)) {}

  // Always reports the whole chunk as written.
  base::Result<std::size_t> Write(std::string_view chunk) {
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
    return chunk.size();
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
    std::lock_guard lock(buffer_->mutex);
    buffer_->data.append(text);
    std::fwrite(text.data(), 1, text.size(), stdout);
  }

  std::shared_ptr<captureBuffer> buffer_;
  std::string held_;
};

// The first executable file of that name on PATH.
base::Result<std::string> lookPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  for (;;) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    const std::string candidate = fmt::format("{}/{}", dir.empty() ? std::string_view(".") : dir, name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return base::Failf("exec: \"{}\": executable file not found in $PATH", name);
}

void copyStream(int fd, colorWriter& writer) {
  char buf[32 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    (void)writer.Write(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  writer.Flush();
  ::close(fd);
}

std::string exitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  std::string name = WIFSIGNALED(status) ? ::strsignal(WTERMSIG(status)) : "unknown";
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return "signal: " + name;
}

std::string scriptPath() {
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.brovik/bin/check.sh";
}

// The script is there and bash can read it; otherwise why not.
base::Status checkScript(const std::string& script) {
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
  auto capture = std::make_shared<captureBuffer>();
  colorWriter out_writer(capture), err_writer(capture);

  auto bash = lookPath("bash");
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  pid_t pid = -1;
  base::Status started = bash ? base::Status{} : base::Status(std::unexpected(bash.error()));
  if (started && (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0))
    started = base::Fail(fmt::format("pipe: {}", std::strerror(errno)));
  if (started) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::string arg0 = "bash", arg1 = script;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    const int rc = ::posix_spawn(&pid, bash->c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) started = base::Fail(fmt::format("fork/exec {}: {}", *bash, std::strerror(rc)));
  }
  for (int fd : {out[1], err[1]})
    if (fd >= 0) ::close(fd);
  if (!started) {
    for (int fd : {out[0], err[0]})
      if (fd >= 0) ::close(fd);
    fmt::print("Failed to start command: {}\n", started.error().Text());
    return std::unexpected(started.error());
  } else {
    std::thread out_copy(copyStream, out[0], std::ref(out_writer));
    std::thread err_copy(copyStream, err[0], std::ref(err_writer));
    out_copy.join();
    err_copy.join();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fmt::print("Command execution failed: {}\n", exitText(status));
  }
  std::lock_guard lock(capture->mutex);
  if (capture->data.empty()) return std::optional<std::string>();
  return std::optional<std::string>(capture->data);
}

// Sends the capture with the key; false (after saying why) when the service
// did not take it.
bool uploadOutput(const std::string& key, const std::string& text) {
  fmt::print("Uploading data to Brovik...\n");
  const nlohmann::ordered_json body = {{"api_key", key}, {"text", text}};
  auto reply = utils::http::Post(std::string(config::APIHost()) + "/api/diagnostics", "application/json",
                                 body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  if (!reply) {
    fmt::print("Failed to upload data: {}\n", reply.error().Text());
    return false;
  }
  if (reply->status < 200 || reply->status > 299) {
    fmt::print("Failed to upload data: the service answered {}\n", style::SafeLine(reply->StatusLine()));
    return false;
  }
  fmt::print("Data uploaded successfully.\n");
  return true;
}

base::Status runCheck(cli::Command&, const cli::Args&) {
  // Without a key the upload cannot be accepted: say so before anything runs.
  auto key = websocket::GetAPIKey();
  if (!key) {
    printStyled(ui::WarningStyle(), "No API key is set, run `brovik auth` for instructions\n");
    return std::unexpected(key.error());
  }
  fmt::print("This will upload diagnostic data to Brovik. Continue? (yes/no)\n");
  std::string answer;
  std::getline(std::cin, answer);
  if (base::Trim(answer) != "yes") {
    fmt::print("Aborting check.\n");
    return {};
  }
  const std::string script = scriptPath();
  if (auto usable = checkScript(script); !usable) return usable;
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
  command->run = runCheck;
  return command;
}

}  // namespace brovik::cmd
