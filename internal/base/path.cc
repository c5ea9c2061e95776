/*
 * Splits the path at slashes, stacks the elements that remain and joins them again; UnderHome
 * cleans home and rel joined by a slash.
 */
#include "base/path.h"

#include <string>
#include <vector>

namespace orvelagent {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Only a real element is taken back; past the start a relative path keeps its "..", while a
      // rooted one drops it: "a/../../b" gives "../b", and "/../x" gives "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) return ".";
  return out;
}

std::string UnderHome(std::string_view home, std::string_view rel) {
  if (home.empty()) return CleanPath(rel);
  return CleanPath(std::string(home) + "/" + std::string(rel));
}

}  // namespace orvelagent
