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

// mkdir -p with the given mode; the error names the directory that failed.
std::string MakeDirs(const std::string& path, mode_t mode) {
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), mode) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) return fmt::format("mkdir {}: not a directory", partial);
    return fmt::format("mkdir {}: {}", partial, std::strerror(err));
  }
  return {};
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
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  (void)base::WriteAll(logger.fd, line);  // a failed write to the log is ignored
}

base::Status EnableFileLogger() {
  const std::string dir = config::BrovikDir() + "/logs";
  if (std::string err = MakeDirs(dir, 0755); !err.empty()) return base::Failf("failed to create log directory: {}", err);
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
  if (logger.fd == logger.file_fd) logger.fd = STDERR_FILENO;
  logger.file_fd = -1;
}

}  // namespace brovik::utils
