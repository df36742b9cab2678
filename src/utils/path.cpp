/*
 * Cleans paths purely as strings, never touching the file system, and JoinPath reuses CleanPath on
 * the joined text.
 */
#include "utils/path.hpp"

#include <vector>

namespace brovik::utils {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      // A ".." above the root is dropped ("/../a" gives "/a"). In a relative path it is kept when
      // nothing before it can be cancelled ("a/../../b" gives "../b").
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // Only relative input can end up with nothing, as in "a/.."; rooted output always holds at least
  // "/".
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (const auto e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  return joined.empty() ? std::string() : CleanPath(joined);
}

}  // namespace brovik::utils
