/*
 * Holds the two build profiles as constexpr tables and picks one when the program is built, by
 * BROVIK_PROFILE_PRODUCTION. The profile accessors return views of string literals that live for
 * the whole program. Environment settings pass through Env and NormalizeEnvValue and are read
 * again on every call, so no environment value is cached.
 */
#include "config/config.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "base/text.hpp"

namespace brovik::config {
namespace {

// Every field views a literal, so the views never dangle.
struct Profile {
  std::string_view name;
  std::string_view api_host;
  std::string_view websocket_host;
  std::string_view local_api_key_filename;
  bool dev_mode;
  std::string_view version_manifest_url;
  std::string_view jump_host;
  std::string_view dev_sidecar_address;
};

// Development points every service address at the local lab simulator.
constexpr Profile kDevelopment{
    .name = "development",
    .api_host = "http://localhost:4000",
    .websocket_host = "ws://localhost:4000/cli",
    .local_api_key_filename = "api_key.dev",
    .dev_mode = true,
    .version_manifest_url = "http://localhost:4000/cli/version.json",
    .jump_host = "localhost",
    .dev_sidecar_address = "127.0.0.2",
};

constexpr Profile kProduction{
    .name = "production",
    .api_host = "https://api.brovik.example",
    .websocket_host = "wss://api.brovik.example/cli",
    .local_api_key_filename = "api_key",
    .dev_mode = false,
    .version_manifest_url = "https://brovik.example/cli/version.json",
    .jump_host = "jump.brovik.example",
    .dev_sidecar_address = "10.20.0.2",
};

#if defined(BROVIK_PROFILE_PRODUCTION)
// The reference is bound at compile time; the accessors read whichever table it names.
constexpr const Profile& kProfile = kProduction;
#else
constexpr const Profile& kProfile = kDevelopment;
#endif

// An unset variable gives an empty string, the same as one set to empty.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::string_view APIHost() { return kProfile.api_host; }
std::string_view WebSocketHost() { return kProfile.websocket_host; }
std::string_view LocalAPIKeyFilename() { return kProfile.local_api_key_filename; }
bool ProfileDevMode() { return kProfile.dev_mode; }
std::string_view ProfileName() { return kProfile.name; }

std::string_view SiteBaseURL() { return "https://brovik.example"; }
std::string_view DocsBaseURL() { return "https://docs.brovik.example"; }
std::string_view InstallScriptURL() { return "https://brovik.example/install.sh"; }
std::string_view VersionManifestURL() { return kProfile.version_manifest_url; }
std::string_view JumpHost() { return kProfile.jump_host; }
std::string_view DevSidecarAddress() { return kProfile.dev_sidecar_address; }
std::string_view RokuDevPassword() { return "pelmur"; }

// The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values. For
// example, " Stdout\n" becomes "stdout".
std::string NormalizeEnvValue(std::string_view s) {
  std::string out(base::Trim(s));
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Trailing slashes are dropped, so "/home/u//" gives "/home/u/.brovik". "///" shrinks to "/" and
// gives "/.brovik" rather than "//.brovik".
std::string BrovikDir() {
  std::string home = Env("HOME");
  if (home.empty()) return ".brovik";
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (home == "/") return "/.brovik";
  return home + "/.brovik";
}

std::string getBrovikLogging() { return NormalizeEnvValue(Env("BROVIK_LOGGING")); }

bool IsStdoutLogging() { return getBrovikLogging() == "stdout"; }

// Only the variable is normalized, so a package name must be lower-case to ever match.
bool IsPackageLogging(std::string_view package) { return getBrovikLogging() == package; }

// The profile's flag short-circuits the check. Otherwise " TRUE " counts as true, but "1" does
// not.
bool IsDevMode() { return ProfileDevMode() || NormalizeEnvValue(Env("BROVIK_DEVMODE")) == "true"; }

}  // namespace brovik::config
