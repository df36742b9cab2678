#include <fmt/format.h>

#include "platforms/handlers.hpp"
#include "utils/log.hpp"
#include "utils/sys.hpp"

namespace brovik::platforms {

base::Status findTool(std::string_view tool, std::string_view notFound) {
  if (auto [aliased, target] = utils::IsAliased(tool); aliased) {
    const auto slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash);
    utils::Logf("Found '{}' aliased to {}. Updating $PATH to include '{}'\n", tool, target, dir);
    return utils::AddPathToEnv(dir);
  }
  if (!utils::CheckBinaryInstalled(tool)) return base::Fail(std::string(notFound));
  return {};
}

}  // namespace brovik::platforms
