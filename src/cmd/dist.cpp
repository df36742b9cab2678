// `brovik dist` (hidden): writes version.json for a release, refusing when
// this program is not newer than the published version. Says why itself
// when it fails.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "base/io.hpp"
#include "cmd/commands.hpp"
#include "cmd/upgrade.hpp"
#include "config/config.hpp"
#include "service/version.hpp"

namespace brovik::cmd {

// Encodes the latest and minimum versions as a JSON object and replaces version.json in the
// current directory with it; each failed step returns its own error naming the call, the file and
// the system's message.
base::Status writeVersionJSON(std::string_view latest, std::string_view minimum) {
  const service::VersionRequirements manifest{.LatestVersion = std::string(latest),
                                            .MinimumRequiredVersion = std::string(minimum)};
  // Two-space indent, non-ASCII kept as UTF-8, and invalid UTF-8 replaced rather than thrown on;
  // the appended newline ends the file.
  const std::string text =
      utils::EncodeJSONValue(manifest).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  const char* path = "version.json";
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0777);
  if (fd < 0) return base::Failf("open {}: {}", path, std::strerror(errno));
  if (!base::WriteAll(fd, text)) {
    // errno is saved first because close may change it.
    const int err = errno;
    ::close(fd);
    return base::Failf("write {}: {}", path, std::strerror(err));
  }
  // A failed close is reported too, as a write error can surface only there.
  if (::close(fd) != 0) return base::Failf("close {}: {}", path, std::strerror(errno));
  return {};
}

namespace {

base::Status RunDist(cli::Command&, const cli::Args&) {
  auto info = service::GetVersionInfo();
  if (!info) {
    std::fputs("Error: could not get CLI version\n", stderr);
    return std::unexpected(info.error());
  }
  // Only a strictly newer build writes: local 1.3.0 against a published 1.3.0 is refused.
  if (info->Local > info->Latest) {
    if (auto written = writeVersionJSON(config::kVersion, ">= 0.1.0"); !written) {
      // The reason is printed here; Error::Shown is then returned in its place.
      std::fprintf(stderr, "%s\n", written.error().Text().c_str());
      return base::Fail(base::Error::Shown());
    }
    return {};
  }
  std::fputs("Error: could not create release, current version is not greater than the latest published version\n",
             stderr);
  return base::Fail(base::Error::Shown());
}

}  // namespace

std::unique_ptr<cli::Command> dist() {
  auto command = std::make_unique<cli::Command>("dist");
  command->group_id = "info";
  command->hidden = true;
  command->short_description = "INTERNAL ONLY: Helper for CLI distribution";
  command->run = RunDist;
  return command;
}

}  // namespace brovik::cmd
