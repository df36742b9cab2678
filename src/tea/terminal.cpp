/*
 * Thin wrappers over POSIX terminal calls: checking a descriptor, reading its size, switching raw
 * input on and off, and writing in full.
 */
#include "tea/terminal.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace brovik::tea::detail {

bool IsTerminal(int fd) { return fd >= 0 && ::isatty(fd) == 1; }

std::optional<Size> TerminalSize(int fd) {
  winsize ws{};
  // A zero column count is reported as no size.
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return std::nullopt;
  return Size{ws.ws_col, ws.ws_row};
}

base::Status RawMode::Enter(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return base::FailWrap("failed to read the terminal settings", base::FromErrno(errno));
  // The settings are saved before any change, so Restore can put back exactly what was found.
  saved_ = t;
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  t.c_cflag |= CS8;
  // VMIN 1 and VTIME 0 make a read wait until at least one byte arrives.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &t) != 0) return base::FailWrap("failed to enter raw mode", base::FromErrno(errno));
  fd_ = fd;
  active_ = true;
  return {};
}

void RawMode::Restore() {
  // The exchange turns every call after the first into a no-op, even when calls overlap.
  if (!active_.exchange(false)) return;
  while (::tcsetattr(fd_, TCSANOW, &saved_) != 0 && errno == EINTR) {
  }
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // On a non-blocking descriptor, wait up to 100 ms for room and then retry; the result of poll
    // is not checked.
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    // Reached when write returns 0 or fails with any error other than EINTR or EAGAIN.
    return false;
  }
  return true;
}

}  // namespace brovik::tea::detail
