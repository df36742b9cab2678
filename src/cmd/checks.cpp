/*
 * Checks of command-line values and output paths, each returning an empty status when the value
 * passes or a failure carrying only the reason. CheckConstraints runs the platform, device type
 * and year checks in that order, stops at the first failure and prefixes the field's name. The
 * platform check reads the program's key lists, and the path check reads the file system through
 * stat and access.
 */
#include "cmd/checks.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "config/portmap.hpp"

namespace brovik::cmd {

base::Status CheckNoEmptyValues(const cli::Command& command) {
  for (const auto& flag : command.Flags()) {
    // Only text flags that were given on the command line and left empty fail, and the first such
    // flag in Flags() order is the one reported; an unchanged flag with an empty default passes.
    if (flag->type == "string" && flag->changed && flag->value.empty())
      return base::Failf("invalid --{}: an empty value (leave the flag out instead)", flag->name);
  }
  return {};
}

base::Status CheckPlatform(std::string_view key, bool dev_mode) {
  // Development mode checks against the full key list, any other run against the users' list, so
  // the same key can pass in one mode and fail in the other.
  const std::vector<std::string> known = dev_mode ? config::PlatformKeys() : config::UserPlatformKeys();
  if (std::find(known.begin(), known.end(), key) != known.end()) return {};
  // The refusal is the reason, then whatever DidYouMean makes of the closest keys, then a blank
  // line and every known key joined by ", ".
  return base::Fail(fmt::format("unknown platform \"{}\"", key) + cli::DidYouMean(cli::Suggestions(key, known)) +
                    fmt::format("\n\nPlatforms: {}", fmt::join(known, ", ")));
}

base::Status CheckDeviceType(std::string_view value) {
  // The match is exact and case-sensitive: "TV" fails, and an empty value passes.
  if (value.empty() || value == "tv" || value == "stb") return {};
  return base::Failf("\"{}\" is neither tv nor stb", value);
}

base::Status CheckYear(std::string_view value) {
  const bool digits = std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
  // "2022" passes, while "22" (too short) and "20a2" (not all digits) fail; an empty value also
  // passes.
  if (value.empty() || (value.size() == 4 && digits)) return {};
  return base::Failf("\"{}\" is not a year of four digits (such as 2022)", value);
}

base::Status CheckConstraints(const messages::Constraints& constraints, bool dev_mode) {
  // An empty platform is skipped here rather than handed to CheckPlatform; device type and year
  // are always called because their own checks accept empty values.
  if (!constraints.Platform.empty()) {
    if (auto known = CheckPlatform(constraints.Platform, dev_mode); !known) return base::FailWrap("platform", known.error());
  }
  if (auto type = CheckDeviceType(constraints.DeviceType); !type) return base::FailWrap("deviceType", type.error());
  if (auto year = CheckYear(constraints.Year); !year) return base::FailWrap("year", year.error());
  return {};
}

base::Status CheckWritableLater(const std::string& path) {
  struct stat info {};
  // Only an existing folder is refused at this step; a missing path or a failed stat falls through
  // to the check of the parent folder.
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return base::Failf("{} is a folder", path);
  const auto slash = path.rfind('/');
  // The folder is everything before the last slash: "report.json" gives ".", "/report.json" gives
  // "/", and "out/r.json" gives "out".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  // ENOENT gets its own plain message; any other stat failure keeps the errno text as the wrapped
  // cause.
  if (::stat(folder.c_str(), &info) != 0) {
    if (errno == ENOENT) return base::Failf("the folder {} does not exist", folder);
    return base::FailWrap(fmt::format("cannot use the folder {}", folder), base::FromErrno(errno));
  }
  if (!S_ISDIR(info.st_mode)) return base::Failf("{} is not a folder", folder);
  // The file is written beside its final name and renamed over it: the
  // folder itself must take new files.
  if (::access(folder.c_str(), W_OK | X_OK) != 0)
    return base::FailWrap(fmt::format("cannot write in the folder {}", folder), base::FromErrno(errno));
  return {};
}

}  // namespace brovik::cmd
