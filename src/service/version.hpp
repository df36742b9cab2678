// The version manifest the lab service publishes, and how this program's own
// version compares with it.
#pragma once

#include <string>

#include "base/error.hpp"
#include "utils/decode.hpp"
#include "service/http.hpp"
#include "utils/semver.hpp"

namespace brovik::service {

// The manifest: the newest published version and the constraint list a
// client must satisfy.
struct VersionRequirements {
  std::string LatestVersion;           // "0.1.26"
  std::string MinimumRequiredVersion;  // ">= 0.1.0"

  static constexpr auto JsonFields() {
    return utils::JsonRecord("VersionRequirements",
                      utils::JsonField("LatestVersion", "current_cli_version", &VersionRequirements::LatestVersion),
                      utils::JsonField("MinimumRequiredVersion", "minimum_required_version",
                                &VersionRequirements::MinimumRequiredVersion));
  }
};

struct VersionInfo {
  std::string LatestVersion;           // as the manifest gave them
  std::string MinimumRequiredVersion;
  utils::semver::Version Latest;
  utils::semver::Version Local;               // the program's own version
  utils::semver::Constraints MinConstraint;

  // The program's version satisfies the minimum constraint list.
  bool Valid() const;
  // The program's version is lower than the latest one.
  bool UpgradeAvailable() const;
};

// GET of the manifest URL within the service's time limits; "error fetching
// remote version: <cause>" on a transport failure or time-out, "error
// parsing JSON: <cause>" when the body does not decode. The status code is
// not examined.
base::Result<VersionRequirements> GetRemoteVersion(const http::ServiceLimits& limits = {});

// The manifest, and the three versions parsed ("Malformed version: ...",
// "Malformed constraint: ..." when they are not).
base::Result<VersionInfo> GetVersionInfo(const http::ServiceLimits& limits = {});

}  // namespace brovik::service
