// Saving a lab session's screenshots.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "utils/decode.hpp"
#include "service/http.hpp"

namespace brovik::service {

// The reply of the screenshot list endpoint.
struct Response {
  std::vector<std::string> Screenshots;  // image URLs, in the order to download

  static constexpr auto JsonFields() {
    return utils::JsonRecord("Response", utils::JsonField("Screenshots", "screenshots", &Response::Screenshots));
  }
};

// Called after image `number` (counted from 1 in list order) is saved at path
// (the path made safe to print).
using ImageSaved = std::function<void(int number, const std::string& path)>;

struct DownloadSummary {
  int saved = 0;
  int total = 0;  // images in the list
};

// Creates the folder (and its parents), fetches the list with
// "Authorization: Bearer <key>" and saves every image into the folder under
// the last part of its URL, all within the service's time limits. A failed
// image prints its own line to standard output and the others are still
// fetched; failures are: a transport error, an error reply (nothing is
// saved), a file name that could leave the folder ("", ".", "..", or one
// holding a path separator or NUL; not fetched), a name an earlier image of
// the list already took (the first one stays), a file that cannot be
// written. Fails only when the folder cannot be created ("mkdir <dir>:
// ..."), the list URL is not a valid request target ("failed to create
// request: ..."), the list cannot be fetched ("failed to download image:
// ...", "failed to download image: the service answered 401 Unauthorized")
// or decoded.
base::Result<DownloadSummary> DownloadImages(const std::string& list_url, const std::string& folder,
                                             const std::string& key, const ImageSaved& saved,
                                             const http::ServiceLimits& limits = {});

}  // namespace brovik::service
