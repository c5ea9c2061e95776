// Paths as text: cleaned and joined lexically, nothing looked up on disk.
#ifndef ORVEL_BASE_PATH_H_
#define ORVEL_BASE_PATH_H_

#include <string>
#include <string_view>

namespace orvelagent {

// The shortest lexically equivalent path: no empty or "." elements, ".."
// taking back the element before it (and nothing above the root), no
// trailing slash; "." for nothing left.
std::string CleanPath(std::string_view path);

// home joined with rel, cleaned. With no home the result stays relative, so
// a caller that needs an absolute path turns it away rather than guessing a
// place.
std::string UnderHome(std::string_view home, std::string_view rel);

}  // namespace orvelagent

#endif  // ORVEL_BASE_PATH_H_
