#include "base/io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace brovik::base {

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FailWrap("open " + path, FromErrno(errno));
  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;  // a directory fails here, with EISDIR
      ::close(fd);
      return FailWrap("read " + path, FromErrno(err));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace brovik::base
