#include "service/s3.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "service/http.hpp"

namespace brovik::service {
namespace {

// Closes the descriptor on every way out.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

base::Status UploadFileToS3(const std::string& path, const std::string& url, const ProgressQueue& queue,
                            const UploadOptions& options) {
  File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd() < 0) return base::FailWrap("open " + path, base::FromErrno(errno));
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) return base::FailWrap("stat " + path, base::FromErrno(errno));
  const std::int64_t total = info.st_size;
  ::posix_fadvise(file.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);

  auto request = http::NewRequest("PUT", url);
  if (!request) return base::Fail(request.error());

  std::int64_t uploaded = 0;
  std::optional<base::Error> read_error;
  request->body_size = static_cast<std::uint64_t>(total);
  request->SetLimits(options.limits);
  // One progress message per read; the read size is whatever the HTTP
  // client asks for.
  request->reader = [&](char* buffer, std::size_t size) -> std::size_t {
    ssize_t n;
    do {
      n = ::read(file.fd(), buffer, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      read_error = base::Error::Wrap("read " + path, base::FromErrno(errno));
      return http::kAbort;
    }
    if (n > 0) {
      uploaded += n;
      const double percentage =
          total > 0 ? static_cast<double>(uploaded) / static_cast<double>(total) * 100.0 : 100.0;
      queue->Send(std::any(UploadProgressUpdate{uploaded, total, percentage}));
    }
    return static_cast<std::size_t>(n);
  };

  auto response = http::Do(*request);
  if (read_error) return base::Fail(*read_error);
  if (!response) return base::Fail(response.error());
  if (response->status != 200) return base::Failf("failed to upload file: {}", response->StatusLine());
  queue->Send(std::any(UploadCompleted{}));
  return {};
}

}  // namespace brovik::service
