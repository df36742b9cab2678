#include "service/screenshots.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/io.hpp"
#include "service/http.hpp"
#include "utils/log.hpp"
#include "utils/path.hpp"
#include "utils/safetext.hpp"

namespace brovik::service {
namespace {

bool SafeFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Fetches one image into folder/name, printing its failure line if any.
// Names and paths come from the service: they are printed made safe.
bool SaveImage(int number, const std::string& url, const std::string& name, const std::string& path,
               const http::ServiceLimits& limits) {
  int fd = -1;
  std::optional<std::string> create_error, save_error;
  long refused_status = 0;
  auto request = http::NewRequest("GET", url);
  if (!request) {
    fmt::print("Error occurred while downloading image {}: {}\n", number, utils::SafeLine(request.error().Text()));
    return false;
  }
  request->SetLimits(limits);
  // The file is created once a successful reply has begun, and the body
  // streams into it; an error reply (a 404 page) is no image.
  request->on_reply = [&](long status) {
    if (status < 200 || status > 299) {
      refused_status = status;
      return false;
    }
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) create_error = fmt::format("open {}: {}", path, std::strerror(errno));
    return fd >= 0;
  };
  request->sink = [&](std::string_view chunk) {
    if (base::WriteAll(fd, chunk)) return true;
    save_error = fmt::format("write {}: {}", path, std::strerror(errno));
    return false;
  };
  auto reply = http::Do(*request);
  const bool started = fd >= 0 || create_error;
  if (fd >= 0 && ::close(fd) != 0 && !save_error) save_error = fmt::format("close {}: {}", path, std::strerror(errno));
  if (refused_status != 0) {
    http::Response refused;
    refused.status = refused_status;
    fmt::print("Error occurred while downloading image {}: the service answered {}\n", number, refused.StatusLine());
    return false;
  }
  if (create_error) {
    fmt::print("Error occurred while creating file {}: {}\n", utils::SafeLine(path), utils::SafeLine(*create_error));
    return false;
  }
  if (!reply && !started) {
    fmt::print("Error occurred while downloading image {}: {}\n", number, utils::SafeLine(reply.error().Text()));
    return false;
  }
  if (save_error || !reply) {
    fmt::print("Error occurred while saving image {}: {}\n", utils::SafeLine(name),
               utils::SafeLine(save_error ? *save_error : reply.error().Text()));
    return false;
  }
  return true;
}

}  // namespace

base::Result<DownloadSummary> DownloadImages(const std::string& list_url, const std::string& folder,
                                             const std::string& key, const ImageSaved& saved,
                                             const http::ServiceLimits& limits) {
  if (auto made = base::MakeDirs(folder, 0777); !made) return std::unexpected(made.error());
  auto request = http::NewRequest("GET", list_url);
  if (!request) return base::FailWrap("failed to create request", request.error());
  request->SetHeader("Authorization", "Bearer " + key);
  request->SetLimits(limits);
  auto reply = http::Do(*request);
  if (!reply) return base::FailWrap("failed to download image", reply.error());
  // An error reply (a bad key, an unknown session) is said as what it is,
  // not as the JSON parser's complaint about an HTML page.
  if (reply->status < 200 || reply->status > 299)
    return base::Failf("failed to download image: the service answered {}", reply->StatusLine());
  Response list;
  if (auto decoded = utils::DecodeJSON(reply->body, list); !decoded) return std::unexpected(decoded.error());
  utils::Logf("screenshots: {} in the list", list.Screenshots.size());

  DownloadSummary summary;
  summary.total = static_cast<int>(list.Screenshots.size());
  std::set<std::string> names;  // saved in this run
  int number = 0;
  for (const std::string& url : list.Screenshots) {
    ++number;
    const auto slash = url.rfind('/');
    const std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
    if (!SafeFileName(name)) {
      // Never write outside the folder, whatever the list says.
      fmt::print("Error occurred while creating file {}/{}: unsafe file name\n", utils::SafeLine(folder),
                 utils::SafeLine(name));
      continue;
    }
    const std::string path = utils::JoinPath({folder, name});
    if (names.contains(name)) {
      // Two images of one name: the first one stays.
      fmt::print("Error occurred while creating file {}: an earlier image of this session has the same name\n",
                 utils::SafeLine(path));
      continue;
    }
    if (!SaveImage(number, url, name, path, limits)) continue;
    names.insert(name);
    ++summary.saved;
    if (saved) saved(number, utils::SafeLine(path));
  }
  return summary;
}

}  // namespace brovik::service
