// Placeholder until the scanner lands.
#include "orvelagent/json.h"

namespace orvelagent::json {
bool IsSingleValue(std::string_view) { return false; }
void AppendCompact(std::string& out, std::string_view value) { out += value; }
void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  out += text;
  out += '"';
}
}  // namespace orvelagent::json
