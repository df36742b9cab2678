/*
 * Fetches the lab service's version manifest and compares it with the program's own version.
 * GetRemoteVersion does the GET and the JSON decode; GetVersionInfo builds on it, keeping the
 * manifest's strings and parsing them along with config::kVersion. Valid and UpgradeAvailable only
 * mean something on a VersionInfo that GetVersionInfo returned.
 */
#include "service/version.hpp"

#include "config/config.hpp"
#include "service/http.hpp"
#include "utils/log.hpp"

namespace brovik::service {

bool VersionInfo::Valid() const { return MinConstraint.Check(Local); }

bool VersionInfo::UpgradeAvailable() const { return Local < Latest; }

base::Result<VersionRequirements> GetRemoteVersion(const http::ServiceLimits& limits) {
  // The status code is never checked, so an error page fails in the JSON decode below instead.
  auto response = http::Get(std::string(config::VersionManifestURL()), limits);
  if (!response) return base::FailWrap("error fetching remote version", response.error());
  VersionRequirements requirements;
  if (auto decoded = utils::DecodeJSON(response->body, requirements); !decoded)
    return base::FailWrap("error parsing JSON", decoded.error());
  return requirements;
}

base::Result<VersionInfo> GetVersionInfo(const http::ServiceLimits& limits) {
  auto remote = GetRemoteVersion(limits);
  if (!remote) return std::unexpected(remote.error());
  VersionInfo info;
  info.LatestVersion = remote->LatestVersion;
  info.MinimumRequiredVersion = remote->MinimumRequiredVersion;
  // Each failed parse returns its error unwrapped, so no partly filled VersionInfo is ever
  // returned.
  auto local = utils::semver::Version::Parse(config::kVersion);
  if (!local) return std::unexpected(local.error());
  info.Local = std::move(*local);
  auto latest = utils::semver::Version::Parse(info.LatestVersion);
  if (!latest) return std::unexpected(latest.error());
  info.Latest = std::move(*latest);
  auto minimum = utils::semver::Constraints::Parse(info.MinimumRequiredVersion);
  if (!minimum) return std::unexpected(minimum.error());
  info.MinConstraint = std::move(*minimum);
  utils::Logf("version manifest: latest {:?}, minimum {:?}, local {}", info.LatestVersion, info.MinimumRequiredVersion,
       config::kVersion);
  return info;
}

}  // namespace brovik::service
