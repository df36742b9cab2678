/*
 * Builds the JSON that describes a build file. CollectMetadata stats the file, asks the `file`
 * command for its type, and adds the operating system and processor names fixed at compile time.
 * Values are gathered in a std::map and copied into the ordered_json in key order, whatever order
 * they were added in.
 */
#include "service/meta.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <map>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/text.hpp"
#include "utils/exec.hpp"
#include "utils/log.hpp"

namespace brovik::service {
namespace {

// RFC 3339 in local time with the zone offset, "Z" when the offset is zero.
std::string LocalRFC3339(std::time_t when) {
  std::tm local{};
  // localtime_r fills the caller's tm, so concurrent calls do not share the static result of
  // localtime.
  localtime_r(&when, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  // tm_gmtoff is seconds east of UTC. Example: -16200 gives 270 minutes, written "-04:30".
  const long offset = local.tm_gmtoff;
  if (offset == 0) return std::string(stamp) + "Z";
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  return fmt::format("{}{}{:02}:{:02}", stamp, offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

}  // namespace

// Chosen at compile time from predefined macros; the first branch whose macro is defined wins.
std::string OperatingSystemName() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#elif defined(__OpenBSD__)
  return "openbsd";
#elif defined(__NetBSD__)
  return "netbsd";
#else
  return "unknown";
#endif
}

std::string ArchitectureName() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // Only little-endian 64-bit PowerPC is named; other PowerPC builds give "unknown".
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

nlohmann::ordered_json CollectMetadata(const std::string& path) {
  // Gathered in a sorted map, written out in key order.
  std::map<std::string, nlohmann::ordered_json> members;
  struct stat info {};
  // A failed stat returns an empty object, without "os" and "architecture" either.
  if (::stat(path.c_str(), &info) != 0) {
    utils::Logf("Error getting file info: stat {}: {}", path, base::FromErrno(errno).Text());
    return nlohmann::ordered_json::object();
  }
  members["filename"] = path;
  members["size"] = static_cast<std::int64_t>(info.st_size);
  members["last_modified"] = LocalRFC3339(info.st_mtime);

  // "--" keeps a path that begins with "-" from being read as an option.
  const utils::ProcessResult file = utils::RunProcess({"file", "--brief", "--", path}, {.stderr_mode = utils::StderrMode::Discard});
  // A failed `file` run only leaves out "type"; its error output is discarded, and the output is
  // trimmed of its trailing line break.
  if (!file.status) {
    utils::Logf("Error getting file type: {}", file.status.error().Text());
  } else {
    members["type"] = std::string(base::Trim(file.output));
  }
  members["os"] = OperatingSystemName();
  members["architecture"] = ArchitectureName();

  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
  // The map iterates in key order, so members land as architecture, filename, last_modified, os,
  // size, type.
  for (auto& [key, value] : members) metadata[key] = std::move(value);
  return metadata;
}

}  // namespace brovik::service
