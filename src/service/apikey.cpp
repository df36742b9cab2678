/*
 * Stores, reads and checks the service API key. The key comes from the environment variable when
 * that is set and non-empty, and from a file in the Brovik directory otherwise; either way it is
 * trimmed. StoreAPIKey writes the file through a temporary file that is then renamed over the
 * target. WellFormedKey checks only the key's shape, while ValidateAPIKey asks the service's
 * /keys/validate endpoint and decodes the answer into KeyInfo.
 */
#include "service/apikey.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/io.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "service/http.hpp"
#include "utils/log.hpp"

namespace brovik::service {
namespace {

// The least number of characters required after the prefix.
constexpr std::size_t kMinKeyBody = 24;

base::Error SysError(std::string_view op, const std::string& path, int err) {
  return base::Error::Format("{} {}: {}", op, path, std::strerror(err));
}

}  // namespace

std::string keyPath() { return config::BrovikDir() + "/" + std::string(config::LocalAPIKeyFilename()); }

base::Status StoreAPIKey(std::string_view key) {
  const std::string path = keyPath();
  // mkostemp replaces the six X's. The temporary file sits in the same directory, so the rename
  // replaces the key file in one step.
  std::string temp = path + ".tmp-XXXXXX";
  // mkostemp creates the file with permission 0600.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(SysError("open", path, errno));
  auto abandon = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(SysError(op, path, err));
  };
  if (::fchmod(fd, 0600) != 0) return abandon("chmod", errno);
  if (!base::WriteAll(fd, key)) return abandon("write", errno);
  // The content is flushed to disk before the rename makes the file visible under its real name.
  if (::fsync(fd) != 0) return abandon("write", errno);
  // abandon is not used here because it would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(SysError("write", path, err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(SysError("rename", path, err));
  }
  utils::Logf("api key stored in {}", path);
  return {};
}

bool APIKeyFromEnvironment() {
  const char* value = std::getenv(std::string(kAPIKeyVariable).c_str());
  return value != nullptr && *value != '\0';
}

base::Result<std::string> GetAPIKey() {
  // The environment value wins even when a key file exists.
  if (APIKeyFromEnvironment()) return std::string(base::Trim(std::getenv(std::string(kAPIKeyVariable).c_str())));
  auto content = base::ReadFile(keyPath());
  if (!content) return std::unexpected(content.error());
  return std::string(base::Trim(*content));
}

bool WellFormedKey(std::string_view key) {
  key = base::Trim(key);
  // Surrounding whitespace is trimmed first. After the prefix, 24 letters, digits, "_" or "-"
  // pass, while 23 fail.
  if (!key.starts_with(config::kAPIKeyPrefix)) return false;
  key.remove_prefix(config::kAPIKeyPrefix.size());
  if (key.size() < kMinKeyBody) return false;
  for (const char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

base::Error EnvironmentKeyRefused(std::string_view why) {
  return base::Error::Format("the API key in {} is invalid: {}", kAPIKeyVariable, why);
}

base::Status CheckEnvironmentKeyForm(std::string_view key) {
  // A key from the file is never refused here; only an environment key is checked.
  if (!APIKeyFromEnvironment() || WellFormedKey(key)) return {};
  return std::unexpected(EnvironmentKeyRefused(fmt::format(
      "it is not \"{}\" followed by at least {} letters, digits, \"_\" or \"-\"", config::kAPIKeyPrefix, kMinKeyBody)));
}

base::Result<KeyInfo> ValidateAPIKey(std::string_view key, const service::http::ServiceLimits& limits) {
  nlohmann::ordered_json body = {{"key", std::string(key)}};
  auto response = service::http::Post(std::string(config::APIHost()) + "/keys/validate", "application/json",
                                    body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", limits);
  if (!response) return std::unexpected(response.error());
  KeyInfo info;
  // Only a decoding failure is an error; an answer saying the key is invalid still succeeds, with
  // Valid false.
  if (auto decoded = utils::DecodeJSON(response->body, info); !decoded) return std::unexpected(decoded.error());
  utils::Logf("api key validation: valid={}", info.Valid);
  return info;
}

}  // namespace brovik::service
