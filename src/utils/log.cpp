/*
 * Keeps one process-wide logger whose mutex guards the destination descriptor, the prefix flag and
 * the owned file descriptor. Log and every switching function take that lock, so a switch never
 * lands in the middle of a line. file_fd is the only descriptor the logger owns and closes. fd
 * only names where lines go: the file, standard error, standard output or -1.
 */
#include "utils/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "base/io.hpp"
#include "config/config.hpp"

namespace brovik::utils {
namespace {

struct Logger {
  std::mutex mutex;
  int fd = STDERR_FILENO;
  bool prefix = true;
  int file_fd = -1;  // the open log file, or -1
};

// Leaked on purpose so that threads may log while the process ends.
Logger& TheLogger() {
  static Logger* logger = new Logger;
  return *logger;
}

}  // namespace

std::string LogPrefixFor(std::time_t when) {
  std::tm tm{};
  ::localtime_r(&when, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

void Log(std::string_view message) {
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mutex);
  std::string line;
  line.reserve(message.size() + 24);
  if (logger.prefix) line = LogPrefixFor(std::time(nullptr));
  line.append(message);
  // An empty message still produces a line: just the prefix and a break, or a lone break without a
  // prefix.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  (void)base::WriteAll(logger.fd, line);  // a failed write to the log is ignored
}

base::Status EnableFileLogger() {
  const std::string dir = config::BrovikDir() + "/logs";
  if (auto made = base::MakeDirs(dir, 0755); !made) return base::FailWrap("failed to create log directory", made.error());
  const std::string path = dir + "/brovik.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return base::Failf("failed to open log file: open {}: {}", path, std::strerror(errno));
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mutex);
  if (logger.file_fd >= 0) ::close(logger.file_fd);
  logger.file_fd = fd;
  logger.fd = fd;
  logger.prefix = true;
  return {};
}

void DiscardLog() {
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mutex);
  // file_fd stays open and owned here, so ReleaseFileLogger can still close it later.
  logger.fd = -1;
}

void EnableStdoutLogger() {
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mutex);
  logger.fd = STDOUT_FILENO;
  logger.prefix = false;
}

void ReleaseFileLogger() {
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mutex);
  if (logger.file_fd < 0) return;
  ::close(logger.file_fd);
  // The destination is reset only when it was the file, so an earlier DiscardLog or
  // standard-output choice survives the release.
  if (logger.fd == logger.file_fd) logger.fd = STDERR_FILENO;
  logger.file_fd = -1;
}

}  // namespace brovik::utils
