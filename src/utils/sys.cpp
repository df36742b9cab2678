/*
 * Reads the user's zsh aliases, prepends a directory to PATH, looks up executables along PATH and
 * finds the home directory from HOME or the password database. No function keeps state of its own,
 * but AddPathToEnv changes the environment that CheckBinaryInstalled later reads through getenv.
 */
#include "utils/sys.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "utils/exec.hpp"
#include "utils/log.hpp"

namespace brovik::utils {
namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // A directory fails S_ISREG. 0111 means any execute bit for owner, group or others; whether this
  // user may run the file is not checked.
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

std::pair<bool, std::string> IsAliased(std::string_view command) {
  // An interactive zsh reads the user's .zshrc, where such aliases live; its
  // own complaints (no terminal, say) stay out of the output.
  const ProcessResult run = RunProcess({"zsh", "-sic", "alias"}, ProcessOptions{.stderr_mode = StderrMode::Discard});
  if (!run.status) {
    // A line on standard output would land in the middle of a live screen.
    Logf("Error executing command: {}", run.status.error().Text());
    return {false, ""};
  }
  const std::string prefix = fmt::format("{}=", command);
  // The loop runs while start <= size, so even empty output is scanned as one empty line.
  const std::string_view output = base::Trim(run.output);
  for (std::size_t start = 0; start <= output.size();) {
    const auto nl = output.find('\n', start);
    const std::string_view line = output.substr(start, nl == std::string_view::npos ? nl : nl - start);
    // The prefix carries "=", so a command "ls" does not match an alias line "lsd=...".
    if (line.starts_with(prefix)) return {true, std::string(line.substr(prefix.size()))};
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return {false, ""};
}

base::Status AddPathToEnv(std::string_view binPath) {
  const char* old = std::getenv("PATH");
  // An unset PATH gets no empty element (which would mean the current
  // directory).
  std::string value = (old == nullptr || *old == '\0') ? std::string(binPath) : fmt::format("{}:{}", binPath, old);
  if (::setenv("PATH", value.c_str(), 1) != 0) return base::Failf("Error setting $PATH: {}", base::FromErrno(errno));
  return {};
}

bool CheckBinaryInstalled(std::string_view command) {
  if (command.empty()) return false;
  // A name with a slash is tested as given, relative to the working directory when not absolute,
  // and PATH is not searched.
  if (command.find('/') != std::string_view::npos) return IsExecutableFile(std::string(command));
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  for (;;) {
    const auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty element means the current directory. An unset PATH leaves dirs empty, so only
    // "./<command>" is tried.
    if (dir.empty()) dir = ".";
    if (IsExecutableFile(fmt::format("{}/{}", dir, command))) return true;
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

base::Result<std::string> UserHomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  const uid_t uid = ::getuid();
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit; 16384 bytes is the starting size then.
  if (size <= 0) size = 16384;
  std::vector<char> buffer(static_cast<std::size_t>(size));
  struct passwd entry {};
  struct passwd* found = nullptr;
  int rc;
  // On ERANGE the buffer doubles, from 16384 to 32768 and so on, stopping once it reaches 1 MiB.
  while ((rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE && buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  // rc 0 with found null means the user has no entry; that case takes the last return.
  if (rc == 0 && found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') return std::string(found->pw_dir);
  if (rc != 0)
    return base::FailWrap(fmt::format("unable to determine the home directory: $HOME is not set, and user {} could not be looked up", uid),
                          base::FromErrno(rc));
  return base::Failf("unable to determine the home directory: $HOME is not set, and user {} has none in the password database", uid);
}

}  // namespace brovik::utils
