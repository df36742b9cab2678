// The presigned build transfer: one HTTP PUT of the raw file to the address
// the lab service handed out, streamed from disk, reporting progress.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/chan.hpp"
#include "base/error.hpp"
#include "utils/decode.hpp"
#include "service/http.hpp"

namespace brovik::service {

// Posted for every read of the file that returned data.
struct UploadProgressUpdate {
  std::int64_t BytesUploaded = 0;
  std::int64_t TotalBytes = 0;
  double Percentage = 0;  // 0 to 100

  static constexpr auto JsonFields() {
    return utils::JsonRecord("UploadProgressUpdate", utils::JsonField("BytesUploaded", "BytesUploaded", &UploadProgressUpdate::BytesUploaded),
                      utils::JsonField("TotalBytes", "TotalBytes", &UploadProgressUpdate::TotalBytes),
                      utils::JsonField("Percentage", "Percentage", &UploadProgressUpdate::Percentage));
  }
};

// Posted once the storage has accepted the file (status 200).
struct UploadCompleted {};

// The queue progress goes into: an interactive model's `sub`.
using ProgressQueue = std::shared_ptr<base::Chan<std::any>>;

struct UploadOptions {
  // Connecting, and the exchange going without moving any data: a slow
  // link may take as long as it needs, as long as it moves.
  http::ServiceLimits limits{.connect = std::chrono::seconds(10), .stall = std::chrono::seconds(60)};
};

// Sends the file with one PUT (its size as the content length, no other
// header of the program's own) and waits for the answer. Each read of the
// file posts an UploadProgressUpdate into the queue, waiting until it is
// taken; status 200 posts UploadCompleted. Any other status fails with
// "failed to upload file: 403 Forbidden" (the status line's text). The file
// is never held in memory as a whole.
base::Status UploadFileToS3(const std::string& path, const std::string& url, const ProgressQueue& queue,
                            const UploadOptions& options = {});

}  // namespace brovik::service
