#include "service/s3.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>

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

constexpr std::size_t kReadSize = 1 << 20;

}  // namespace

UploadProgressUpdate UploadProgress::Read() const {
  const std::int64_t total_bytes = total.load(std::memory_order_relaxed);
  const std::int64_t sent_bytes = sent.load(std::memory_order_relaxed);
  const double percentage =
      total_bytes > 0 ? static_cast<double>(sent_bytes) / static_cast<double>(total_bytes) * 100.0 : 0.0;
  return {sent_bytes, total_bytes, percentage};
}

base::Status UploadFileToS3(const std::string& path, const std::string& url, UploadProgress& progress,
                            http::CancelToken* token, const UploadOptions& options) {
  File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd() < 0) return base::FailWrap("open " + path, base::FromErrno(errno));
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) return base::FailWrap("stat " + path, base::FromErrno(errno));
  const std::int64_t total = info.st_size;
  ::posix_fadvise(file.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);

  auto request = http::NewRequest("PUT", url);
  if (!request) return base::Fail(request.error());

  std::optional<base::Error> read_error;
  progress.total.store(total, std::memory_order_relaxed);
  request->body_size = static_cast<std::uint64_t>(total);
  // A MiB per read and send rather than libcurl's 64 KiB: the fewer turns
  // get the body to the storage faster than `curl -T` does, which is what
  // lets the whole command (socket, address and `file` included) keep up.
  request->upload_buffer = kReadSize;
  request->SetLimits(options.limits);
  request->token = token;
  // Each read only adds to the shared count: whoever shows it reads it when
  // it draws, so the transfer never waits for the screen.
  request->reader = [&](char* buffer, std::size_t size) -> std::size_t {
    ssize_t n;
    do {
      n = ::read(file.fd(), buffer, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      read_error = base::Error::Wrap("read " + path, base::FromErrno(errno));
      return http::kAbort;
    }
    progress.sent.fetch_add(n, std::memory_order_relaxed);
    return static_cast<std::size_t>(n);
  };

  auto response = http::Do(*request);
  if (read_error) return base::Fail(*read_error);
  if (!response) {
    if (token != nullptr && token->Cancelled()) return base::Fail(std::string(Upload::kCancelled));
    return base::Fail(response.error());
  }
  if (response->status != 200) return base::Failf("failed to upload file: {}", response->StatusLine());
  return {};
}

struct Upload::State {
  std::string path;
  std::string url;
  UploadOptions options;
  UploadProgress progress;
  http::CancelToken token;
  std::mutex mutex;
  std::condition_variable ended;
  bool began = false;
  bool running = false;
};

Upload::Upload(std::string path, std::string url, UploadOptions options) : state_(std::make_shared<State>()) {
  state_->path = std::move(path);
  state_->url = std::move(url);
  state_->options = std::move(options);
}

Upload::~Upload() {
  Cancel();
  Wait();
}

std::function<base::Status()> Upload::Transfer() const {
  return [state = state_]() -> base::Status {
    {
      // Checked together with the start, so that an owner that cancels and
      // then waits either sees it running or keeps it from beginning.
      std::lock_guard lock(state->mutex);
      if (state->began) return base::Fail("the upload has already run");
      if (state->token.Cancelled()) return base::Fail(std::string(kCancelled));
      state->began = state->running = true;
    }
    auto status = UploadFileToS3(state->path, state->url, state->progress, &state->token, state->options);
    {
      std::lock_guard lock(state->mutex);
      state->running = false;
    }
    state->ended.notify_all();
    return status;
  };
}

void Upload::Cancel() { state_->token.Cancel(); }

void Upload::Wait() {
  std::unique_lock lock(state_->mutex);
  state_->ended.wait(lock, [&] { return !state_->running; });
}

std::shared_ptr<const UploadProgress> Upload::Progress() const {
  return std::shared_ptr<const UploadProgress>(state_, &state_->progress);
}

}  // namespace brovik::service
