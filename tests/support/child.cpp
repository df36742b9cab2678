/*
 * Runs a callable in a forked child whose standard input and output are a raw pseudo-terminal, a
 * pipe or /dev/null, and collects what it writes. The parent reads from the pipe's read end or the
 * terminal's master until end of data, then reaps the child and turns its wait status into an exit
 * code. Environment changes are made only in the child, so the test process keeps its own.
 */
#include "child.hpp"

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace brovik::test {

ChildResult RunInChild(const std::function<void()>& body, const ChildOptions& options) {
  // One pseudo-terminal serves every stream that is to be a terminal; it is
  // raw so that the bytes come through as written.
  int master = -1, slave = -1;
  // The terminal is opened only when some stream needs one; otherwise master and slave stay -1,
  // which the closing loops below skip.
  if (options.input == Stream::Terminal || options.output == Stream::Terminal) {
    winsize size{};
    size.ws_col = static_cast<unsigned short>(options.columns);
    size.ws_row = static_cast<unsigned short>(options.rows);
    termios raw{};
    ::cfmakeraw(&raw);
    if (::openpty(&master, &slave, nullptr, &raw, &size) != 0) throw std::runtime_error("openpty failed");
  }
  int pipe_fds[2] = {-1, -1};
  if (options.output == Stream::Pipe && ::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  // Any output other than a pipe reads the master, so with output Null and input Terminal the
  // parent still drains the terminal; with neither, reader is -1 and nothing is read.
  const int reader = options.output == Stream::Pipe ? pipe_fds[0] : master;

  // Flushing before fork keeps buffered output from being written twice, once by each process.
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    auto attach = [&](Stream kind, int fd, int pipe_end) {
      int source = -1;
      if (kind == Stream::Terminal) source = slave;
      else if (kind == Stream::Pipe) source = pipe_end;
      else source = ::open("/dev/null", O_RDWR);
      ::dup2(source, fd);
    };
    attach(options.input, STDIN_FILENO, -1);
    attach(options.output, STDOUT_FILENO, pipe_fds[1]);
    // Once dup2 has made the standard copies, the originals are closed so the child holds no extra
    // ends; standard descriptors are kept.
    for (int fd : {master, slave, pipe_fds[0], pipe_fds[1]})
      if (fd > STDERR_FILENO) ::close(fd);
    for (const auto& [name, value] : options.env) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    // _exit skips the exit handlers and static destructors of the copied test process, so stdout
    // is flushed by hand first.
    body();
    std::fflush(stdout);
    ::_exit(0);
  }

  // The parent drops its copies of the slave and the write end; while it held them, read would
  // never see end of data or EIO.
  if (slave >= 0) ::close(slave);
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  ChildResult result;
  char buf[4096];
  if (reader >= 0) {
    while (true) {
      const ssize_t n = ::read(reader, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // end of the pipe, or EIO once the terminal's last user is gone
      result.out.append(buf, static_cast<std::size_t>(n));
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  for (int fd : {master, pipe_fds[0]})
    if (fd >= 0) ::close(fd);
  // A child killed by signal 9 gives 128 + 9 = 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace brovik::test
