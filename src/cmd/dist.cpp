// `brovik dist` (hidden): writes version.json for a release, refusing when
// this program is not newer than the published version. Ends the process
// itself.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "base/process.hpp"
#include "cmd/commands.hpp"
#include "cmd/upgrade.hpp"
#include "config/config.hpp"
#include "service/version.hpp"

namespace brovik::cmd {

base::Status writeVersionJSON(std::string_view latest, std::string_view minimum) {
  const service::VersionRequirements manifest{.LatestVersion = std::string(latest),
                                            .MinimumRequiredVersion = std::string(minimum)};
  const std::string text =
      utils::EncodeJSONValue(manifest).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  const char* path = "version.json";
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0777);
  if (fd < 0) return base::Failf("open {}: {}", path, std::strerror(errno));
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      return base::Failf("write {}: {}", path, std::strerror(err));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return base::Failf("close {}: {}", path, std::strerror(errno));
  return {};
}

namespace {

base::Status runDist(cli::Command&, const cli::Args&) {
  auto info = service::GetVersionInfo();
  if (!info) {
    std::fputs("Error: could not get CLI version\n", stderr);
    return std::unexpected(info.error());
  }
  if (info->Local > info->Latest) {
    if (auto written = writeVersionJSON(config::kVersion, ">= 0.1.0"); !written) {
      std::fprintf(stderr, "%s\n", written.error().Text().c_str());
      base::ExitProcess(1);
    }
    base::ExitProcess(0);
  }
  std::fputs("Error: could not create release, current version is not greater than the latest published version\n",
             stderr);
  base::ExitProcess(1);
}

}  // namespace

std::unique_ptr<cli::Command> dist() {
  auto command = std::make_unique<cli::Command>("dist");
  command->group_id = "info";
  command->hidden = true;
  command->short_description = "INTERNAL ONLY: Helper for CLI distribution";
  command->run = runDist;
  return command;
}

}  // namespace brovik::cmd
