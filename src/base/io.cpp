/*
 * Wraps POSIX file calls into Result and Status values whose error texts name the failing step and
 * the path. ReadFile reads through a 64 KiB stack buffer until end of file. MakeDirs walks the
 * path one separator at a time. WriteFileAtomically writes a temporary sibling through WriteAll
 * and renames it into place.
 */
#include "base/io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brovik::base {

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FailWrap("open " + path, FromErrno(errno));
  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // An interrupted read is retried, and the bytes already appended are kept.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may overwrite it.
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

Status MakeDirs(const std::string& path, mode_t mode) {
  for (std::size_t pos = 0; pos != std::string::npos;) {
    // The search starts at pos + 1, so a leading '/' is skipped. For "/a/b" the prefixes are "/a"
    // and then the whole path, when find returns npos and the loop ends.
    pos = path.find('/', pos + 1);
    const std::string partial = path.substr(0, pos);
    if (partial.empty() || ::mkdir(partial.c_str(), mode) == 0) continue;
    const int err = errno;
    struct stat st {};
    // An existing path counts as done only when it is a directory. An existing file gives "not a
    // directory".
    if (err == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Fail("mkdir " + partial + ": " + (err == EEXIST ? "not a directory" : std::strerror(err)));
  }
  return {};
}

Status WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode) {
  std::string temporary = path + ".XXXXXX";
  // mkostemp replaces the six X with a unique name and opens the file close-on-exec. Because the
  // file sits beside path, the rename stays within one file system.
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return Fail("create " + path + ": " + std::strerror(errno));
  const auto abandon = [&](std::string_view step, int err) {
    ::unlink(temporary.c_str());
    return Fail(std::string(step) + " " + path + ": " + std::strerror(err));
  };
  // errno from fchmod or WriteAll is saved before close, and before abandon's unlink, since both
  // may change it.
  if (::fchmod(fd, mode) != 0 || !WriteAll(fd, content)) {
    const int err = errno;
    ::close(fd);
    return abandon("write", err);
  }
  if (::close(fd) != 0) return abandon("write", errno);
  // rename replaces path in one step. On any failure after the temporary was made, abandon unlinks
  // it.
  if (::rename(temporary.c_str(), path.c_str()) != 0) return abandon("rename", errno);
  return {};
}

}  // namespace brovik::base
