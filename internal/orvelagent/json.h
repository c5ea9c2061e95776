// JSON scanning for the wire: validity of controller output, compaction of a
// payload, and escaping of text fields. Byte-exact and non-recursive (an
// explicit stack, so deep nesting never touches the thread's stack).
#ifndef ORVELAGENT_JSON_H_
#define ORVELAGENT_JSON_H_

#include <string>
#include <string_view>

namespace orvelagent::json {

inline constexpr size_t kMaxDepth = 10000;

// True when bytes hold exactly one JSON value with only space, tab, CR and
// LF around it. Bytes from 0x80 up inside strings are accepted as they are.
bool IsSingleValue(std::string_view bytes);

// Appends value with white space outside strings removed and "<", ">", "&",
// U+2028 and U+2029 escaped; everything else byte for byte. value must
// satisfy IsSingleValue.
void AppendCompact(std::string& out, std::string_view value);

// Appends text as a JSON string, quotes included, escaped for the wire.
void AppendQuoted(std::string& out, std::string_view text);

}  // namespace orvelagent::json

#endif  // ORVELAGENT_JSON_H_
