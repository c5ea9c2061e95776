// Placeholder until the option parser lands.
#include "orvelagent/cmdline.h"

namespace orvelagent {
ParseOutcome ParseCommandLine(const std::vector<std::string>&, std::string_view,
                              std::string_view) {
  ParseOutcome o;
  o.exit_status = 2;
  return o;
}
std::string DescribeLine(const std::map<std::string, std::string>&) { return ""; }
}  // namespace orvelagent
