// Saving a lab session's screenshots.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "utils/decode.hpp"

namespace brovik::utils {

// The reply of the screenshot list endpoint.
struct Response {
  std::vector<std::string> Screenshots;  // image URLs, in the order to download

  static constexpr auto JsonFields() {
    return JsonRecord("Response", JsonField("Screenshots", "screenshots", &Response::Screenshots));
  }
};

// Called after image `number` (counted from 1 in list order) is saved at path.
using ImageSaved = std::function<void(int number, const std::string& path)>;

// Creates the folder (and its parents), fetches the list with
// "Authorization: Bearer <key>", decodes it whatever its status, and saves
// every image into the folder under the last part of its URL. A failed image
// prints its own line to standard output and the others are still fetched;
// a file name that could leave the folder ("", ".", "..", or one holding a
// path separator or NUL) counts as that image's failure and is not fetched.
// Fails only when the folder cannot be created ("mkdir <dir>: ..."), the list
// URL is not a valid request target ("failed to create request: ..."), the
// list cannot be fetched ("failed to download image: ...") or decoded.
base::Status DownloadImages(const std::string& list_url, const std::string& folder, const std::string& key,
                            const ImageSaved& saved);

}  // namespace brovik::utils
