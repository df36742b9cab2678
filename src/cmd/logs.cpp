// `brovik logs`: follows the diagnostic log from its current end, printing
// each line once it is complete, until the user interrupts.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "cmd/commands.hpp"
#include "config/config.hpp"

namespace brovik::cmd {
namespace {

// The wait between reads once the end of the file has been reached.
constexpr auto kPollInterval = std::chrono::milliseconds(100);

// Returns only when open, seek or read fails; otherwise it keeps reading the file forever.
base::Status RunLogs(cli::Command&, const cli::Args&) {
  const std::string path = config::BrovikDir() + "/logs/brovik.log";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Failf("open {}: {}", path, std::strerror(errno));
  // Starting at the current end means lines written before the command started are never shown.
  if (::lseek(fd, 0, SEEK_END) < 0) {
    const int err = errno;
    ::close(fd);
    return base::Failf("seek {}: {}", path, std::strerror(err));
  }
  fmt::print("Following the logs. Press Ctrl+C to stop.\n");
  std::string pending;  // the start of a line still being written
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return base::Failf("read {}: {}", path, std::strerror(err));
    }
    // End of file: wait, then read again from the same offset to pick up whatever was appended
    // since.
    if (n == 0) {
      std::this_thread::sleep_for(kPollInterval);
      continue;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    // Only whole lines are written: with pending a\nb it writes a\n and keeps b for the next read.
    const auto last_break = pending.rfind('\n');
    // No line break yet: keep collecting until one arrives.
    if (last_break == std::string::npos) continue;
    std::fwrite(pending.data(), 1, last_break + 1, stdout);
    pending.erase(0, last_break + 1);
  }
}

}  // namespace

std::unique_ptr<cli::Command> logs() {
  auto command = std::make_unique<cli::Command>("logs");
  command->group_id = "info";
  command->short_description = "Display and follow logs";
  command->example = "brovik logs";
  command->run = RunLogs;
  return command;
}

}  // namespace brovik::cmd
