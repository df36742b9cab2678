/*
 * Finds a vendor command-line tool and picks failure lines out of a tool's output. When
 * utils::IsAliased reports an alias, FindTool adds the directory of the alias target to PATH;
 * otherwise it fails with the caller's message if the binary is not installed. FailureLine returns
 * the first line that contains "failed to".
 */
#include <fmt/format.h>

#include "platforms/handlers.hpp"
#include "utils/log.hpp"
#include "utils/sys.hpp"

namespace brovik::platforms {

base::Status FindTool(std::string_view tool, std::string_view not_found) {
  if (auto [aliased, target] = utils::IsAliased(tool); aliased) {
    const auto slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash);
    utils::Logf("Found '{}' aliased to {}. Updating $PATH to include '{}'\n", tool, target, dir);
    return utils::AddPathToEnv(dir);
  }
  if (!utils::CheckBinaryInstalled(tool)) return base::Fail(std::string(not_found));
  return {};
}

std::optional<std::string> FailureLine(std::string_view output) {
  for (std::size_t start = 0; start < output.size();) {
    const auto nl = output.find('\n', start);
    // The last segment, which has no newline after it, is still checked. A trailing carriage
    // return is cut off, so CRLF output gives the same line as LF output.
    std::string_view line = output.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find("failed to") != std::string_view::npos) return std::string(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return std::nullopt;
}

}  // namespace brovik::platforms
