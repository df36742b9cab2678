// Settings of the build profile, the environment variables the user can set,
// and the program's directory under the home directory.
//
// The profile (development or production) is chosen when the program is
// built; nothing here is read from the environment except the variables
// documented below, which are read anew at every call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/portmap.hpp"

namespace brovik::config {

// The program's own version, without the leading "v".
inline constexpr std::string_view kVersion = "0.1.26";

// Settings that differ between the two build profiles.
std::string_view APIHost();               // base URL of the lab service's HTTP API
std::string_view WebSocketHost();         // WebSocket URL of the service socket
std::string_view LocalAPIKeyFilename();   // file name of the stored key under BrovikDir
bool ProfileDevMode();                    // development mode set by the profile itself
std::string_view ProfileName();           // "development" or "production"

// Fixed values of the lab service's side, the same in both profiles except
// where the development profile points them at the local lab simulator.
std::string_view SiteBaseURL();           // the lab's web site
std::string_view DocsBaseURL();           // the documentation site
std::string_view InstallScriptURL();      // the install script (path "/install.sh")
std::string_view VersionManifestURL();    // the version manifest (path "/cli/version.json")
std::string_view JumpHost();              // SSH jump host name
inline constexpr std::uint16_t kJumpHostPort = 2222;
inline constexpr std::uint16_t kSidecarPort = 22;
std::string_view DevSidecarAddress();     // sidecar of the development placeholder session
std::string_view RokuDevPassword();       // password of the Roku developer web server
inline constexpr std::string_view kAPIKeyPrefix = "bk-";

// HOME joined with ".brovik"; ".brovik" when HOME is unset or empty.
std::string BrovikDir();

// BROVIK_LOGGING lower-cased with surrounding white space removed.
std::string getBrovikLogging();
bool IsStdoutLogging();
bool IsPackageLogging(std::string_view package);

// The profile's development mode, or BROVIK_DEVMODE equal to "true"
// (case and surrounding white space ignored).
bool IsDevMode();

// Lower-cased copy of s without leading and trailing white space.
std::string NormalizeEnvValue(std::string_view s);

}  // namespace brovik::config
