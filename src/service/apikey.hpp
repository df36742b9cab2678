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

// The stored key with surrounding white space removed, or the read error.
base::Result<std::string> GetAPIKey();

// The key, trimmed, is the service's prefix followed by at least 24 ASCII
// letters, digits, underscores or hyphens, and nothing else.
bool WellFormedKey(std::string_view key);

// Asks the service whether the key is valid: POST {"key": key} to
// APIHost + "/keys/validate". Transport errors and undecodable replies are
// errors; the status code is not examined.
base::Result<KeyInfo> ValidateAPIKey(std::string_view key, const service::http::ServiceLimits& limits = {});

}  // namespace brovik::service
