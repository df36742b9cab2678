// The presigned build transfer: one HTTP PUT of the raw file to the address
// the lab service handed out, streamed from disk.
//
// A transfer is an object with one owner (`Upload`): the owner runs its
// transfer on a thread that may block, reads its progress whenever it likes
// (a shared value the transfer only adds to, so the transfer never waits for
// whoever shows it), cancels it, and waits for it to end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "utils/decode.hpp"
#include "service/http.hpp"

namespace brovik::service {

// A reading of a transfer's progress.
struct UploadProgressUpdate {
  std::int64_t BytesUploaded = 0;
  std::int64_t TotalBytes = 0;
  double Percentage = 0;  // 0 to 100; 0 while the size is 0

  static constexpr auto JsonFields() {
    return utils::JsonRecord("UploadProgressUpdate", utils::JsonField("BytesUploaded", "BytesUploaded", &UploadProgressUpdate::BytesUploaded),
                      utils::JsonField("TotalBytes", "TotalBytes", &UploadProgressUpdate::TotalBytes),
                      utils::JsonField("Percentage", "Percentage", &UploadProgressUpdate::Percentage));
  }
};

// The storage has accepted the file (status 200).
struct UploadCompleted {};

// How far one transfer is: the bytes read from the file and handed to the
// connection, and the file's size. The transfer adds to it; any thread reads
// it at any time.
struct UploadProgress {
  std::atomic<std::int64_t> sent{0};
  std::atomic<std::int64_t> total{0};

  UploadProgressUpdate Read() const;
};

struct UploadOptions {
  // Connecting, and the exchange going without moving any data: a slow
  // link may take as long as it needs, as long as it moves.
  http::ServiceLimits limits{.connect = std::chrono::seconds(10), .stall = std::chrono::seconds(60)};
};

// Sends the file with one PUT (its size as the content length, no other
// header of the program's own) and waits for the answer, adding what it
// reads to progress. Status 200 is success; any other fails with "failed to
// upload file: 403 Forbidden" (the status line's text). Cancel on the token
// ends it at once with "upload cancelled". The file is never held in
// memory as a whole.
base::Status UploadFileToS3(const std::string& path, const std::string& url, UploadProgress& progress,
                            http::CancelToken* token = nullptr, const UploadOptions& options = {});

// One transfer of a build, owned by whoever made it. Making it starts
// nothing; its transfer runs where the owner runs Transfer() (a worker: it
// blocks for as long as the transfer takes).
class Upload {
 public:
  static constexpr std::string_view kCancelled = "upload cancelled";

  Upload(std::string path, std::string url, UploadOptions options = {});
  // Cancels, and waits until a transfer under way has returned: no transfer
  // outlives its owner.
  ~Upload();
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;

  // The transfer (UploadFileToS3 with this upload's progress and token), to
  // run once. It holds the transfer's state rather than the Upload, so it
  // may run after the owner has gone: a transfer whose Upload was cancelled
  // (or destroyed) before it began never opens the file and fails with
  // "upload cancelled". It runs once.
  std::function<base::Status()> Transfer() const;

  // Ends the transfer at once, even while the storage has stopped reading;
  // never waits. A cancelled transfer never reports success unless the
  // storage had already accepted the whole file.
  void Cancel();
  // Waits until a transfer under way has returned (at once when none is).
  void Wait();

  // The progress, to read at any time; shared so that a reader may keep it.
  std::shared_ptr<const UploadProgress> Progress() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace brovik::service
