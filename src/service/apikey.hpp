// The user's API key: kept in one file under the program's directory, told
// well formed or not without asking the service, and validated by it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "utils/decode.hpp"
#include "service/http.hpp"

namespace brovik::service {

// The reply of the key validation endpoint.
struct KeyInfo {
  bool Valid = false;  // absent means not valid

  static constexpr auto JsonFields() { return utils::JsonRecord("KeyInfo", utils::JsonField("Valid", "valid", &KeyInfo::Valid)); }
};

// BrovikDir joined with the profile's key file name.
std::string keyPath();

// Replaces the key file's content with exactly these characters (no trimming,
// no line break). The new content is written to a temporary file in the same
// folder and renamed over the key file, so the file is never seen truncated
// and always ends up with permission 0600. Does not create the program's
// directory.
base::Status StoreAPIKey(std::string_view key);

// The environment variable that gives the key without a key file (CI jobs):
// when set and not empty it is the key of every command, ahead of the file.
inline constexpr std::string_view kAPIKeyVariable = "BROVIK_API_KEY";

// Whether the key comes from kAPIKeyVariable.
bool APIKeyFromEnvironment();

// The key with surrounding white space removed: kAPIKeyVariable's value when
// it is set and not empty, else the stored key, or the read error.
base::Result<std::string> GetAPIKey();

// The key, trimmed, is the service's prefix followed by at least 24 ASCII
// letters, digits, underscores or hyphens, and nothing else.
bool WellFormedKey(std::string_view key);

// A refusal of the key from kAPIKeyVariable that names where it came from
// (never the key): "the API key in BROVIK_API_KEY is invalid: <why>".
base::Error EnvironmentKeyRefused(std::string_view why);

// The key from kAPIKeyVariable passes the form check, or its refusal ("...
// is invalid: it is not "bk-" followed by ..."). Succeeds for a stored key:
// the commands have their own words for that one.
base::Status CheckEnvironmentKeyForm(std::string_view key);

// Asks the service whether the key is valid: POST {"key": key} to
// APIHost + "/keys/validate". Transport errors and undecodable replies are
// errors; the status code is not examined.
base::Result<KeyInfo> ValidateAPIKey(std::string_view key, const service::http::ServiceLimits& limits = {});

}  // namespace brovik::service
