// Durations as text: a signed count of nanoseconds written as "90s", "1h30m"
// or "2.5m", the way operators write time bounds on a command line.
#ifndef ORVEL_BASE_DURATION_H_
#define ORVEL_BASE_DURATION_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace orvelagent {

// A signed count of nanoseconds.
using Duration = std::int64_t;
inline constexpr Duration kMinute = 60'000'000'000;

// Reads an optional sign and then one or more groups of a decimal number
// (digits with an optional fraction; ".5" and "5." are numbers, "." is not)
// directly followed by a unit: ns, us, µs (U+00B5), μs (U+03BC), ms, s, m or
// h. A lone "0", signed or not, is zero. Fractions are converted to the
// nanosecond, rounding towards zero. Everything outside the signed 64-bit
// nanosecond range is an error, as is a number without a unit, an unknown
// unit and the empty text.
Result<std::int64_t> ParseDuration(std::string_view s);

// The conventional form: hours, minutes and seconds with a fraction
// ("1h30m0s", "10m0s", "1.5s"); below one second the largest unit that
// keeps an integer part ("500ms", "1.2µs", "7ns"); "0s" for zero.
std::string FormatDuration(std::int64_t d);

}  // namespace orvelagent

#endif  // ORVEL_BASE_DURATION_H_
