/*
 * Runs child programs for the tests and handles the small file chores around them: temporary
 * directories, reading and writing files, file modes, and pulling the text out of an error box.
 * Run merges the test's environment with the overrides and spawns the program in its own process
 * group. It feeds standard input fully, then reads standard output and standard error together
 * until both close. It sends an optional interrupt once the output shows a given text, and kills
 * the whole group at the deadline.
 */
#include "support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// The test process's own environment, which Run copies before applying its overrides.
extern char** environ;

namespace brovik::test {

TempDir::TempDir() {
  char tmpl[] = "/tmp/brovik-test-XXXXXX";
  // mkdtemp replaces the XXXXXX in place with a unique suffix and creates the directory with mode
  // 0700, so tmpl then holds the real path.
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Errors go into ec instead of exceptions, so a partly removed or missing tree never makes the
  // destructor throw.
  std::error_code ec;
  // Make read-only directories removable again.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The chmod runs before increment, so the iterator can then open a directory that had no read
    // or execute permission and descend into it.
    if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0755);
  }
  ::chmod(path_.c_str(), 0755);
  std::filesystem::remove_all(path_, ec);
}

RunResult Run(const std::vector<std::string>& argv, const RunOptions& options) {
  // A std::map keeps the variables sorted, and a later assignment to a name replaces an earlier
  // one. Entries without "=" are dropped.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : options.env) {
    if (v) env[k] = *v; else env.erase(k);
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  // All ends are close-on-exec. The dup2 actions give the child plain copies on 0, 1 and 2, so the
  // child does not inherit the parent's other ends, and end-of-file can arrive.
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // With pgroup 0 the child leads a new process group whose id is its pid, so kill(-pid) at the
  // deadline also reaches the processes it started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argp[0], &fa, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  RunResult result;
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    // rc is an errno value returned directly by posix_spawnp. exit_code stays -1 in this case.
    result.err = std::string("spawn failed: ") + std::strerror(rc);
    return result;
  }
  // Feed the input, then close it.
  std::string_view input = options.input;
  ::signal(SIGPIPE, SIG_IGN);
  // SIGPIPE is ignored so that writing to a child that has already exited fails with an error and
  // ends this loop, rather than killing the test process.
  while (!input.empty()) {
    ssize_t n = ::write(in[1], input.data(), input.size());
    if (n <= 0) break;
    input.remove_prefix(static_cast<size_t>(n));
  }
  ::close(in[1]);

  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + options.timeout;
  bool interrupted = false;
  // Each stream is read until it reaches end-of-file. Setting its fd to -1 makes poll skip it from
  // then on, and the loop ends when both are closed.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // At the deadline, the whole group gets SIGKILL and the partial output is kept.
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    // Wake up in time to send a pending interrupt.
    if (options.interrupt && !interrupted) left = std::min(left, std::chrono::milliseconds(20));
    // When poll returns 0, the loop goes round again, and the deadline check and the interrupt
    // check run.
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      // A read of 0 means the writing end is closed everywhere. An error is treated the same way.
      if (got <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(got));
      }
    }
    // The interrupt goes only to the child itself, not to its group, and at most once.
    if (options.interrupt && !interrupted && result.out.find(options.interrupt->once_output_has) != std::string::npos &&
        std::chrono::steady_clock::now() - started >= options.interrupt->after) {
      ::kill(pid, options.interrupt->signal);
      interrupted = true;
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // For example, a child killed by SIGKILL reports 128 + 9 = 137.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.exit_code = 128 + WTERMSIG(status);
  return result;
}

// These paths are fixed at compile time through the macros.
std::string BrovikPath() { return BROVIK_BINARY; }
std::string LabsimPath() { return BROVIK_LABSIM_BINARY; }
std::string SourceDir() { return BROVIK_SOURCE_DIR; }

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string RandomBytes(std::size_t n) {
  std::string data(n, '\0');
  std::ifstream("/dev/urandom", std::ios::binary).read(data.data(), static_cast<std::streamsize>(n));
  return data;
}

void WriteFile(const std::string& path, const std::string& content, int mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The mode given to open is reduced by the umask and ignored when the file already exists, so
  // fchmod sets it again after writing.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + path);
  std::string_view data = content;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) break;
    data.remove_prefix(static_cast<size_t>(n));
  }
  ::fchmod(fd, static_cast<mode_t>(mode));
  ::close(fd);
}

int FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  // The 07777 mask keeps the setuid, setgid and sticky bits along with the permissions. stat
  // follows symlinks, whereas Exists uses lstat, so a dangling link exists but has mode -1.
  return static_cast<int>(st.st_mode & 07777);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool HasEscapes(const std::string& text) { return text.find('\x1b') != std::string::npos; }

std::string BoxText(const std::string& out) {
  std::string text;
  std::size_t pos = 0;
  while (pos < out.size()) {
    const auto end = out.find('\n', pos);
    std::string line = out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? out.size() : end + 1;
    // Only lines that start with "│" are inside the box. The frame lines and all text outside the
    // box are skipped.
    if (!line.starts_with("│")) continue;
    line = line.substr(std::string("│").size());
    if (line.ends_with("│")) line.resize(line.size() - std::string("│").size());
    const auto first = line.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    line = line.substr(first, line.find_last_not_of(' ') - first + 1);
    // For example, "│ cannot  │" and "│ connect │" give "cannot connect". Blank interior lines
    // were skipped above.
    text += (text.empty() ? "" : " ") + line;
  }
  return text;
}

}  // namespace brovik::test
