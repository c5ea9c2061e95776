/*
 * Table-driven tests of ParseDuration and FormatDuration: spellings that parse and the exact
 * nanoseconds they give, spellings that must fail, the exact error texts, the formatted forms, and
 * round trips from a value through its text back to the same value. The unit constants are built
 * by multiplying up from one nanosecond, so each case states its expected value in readable terms.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace orvelagent {
namespace {

constexpr std::int64_t kNs = 1;
constexpr std::int64_t kUs = 1'000 * kNs;
constexpr std::int64_t kMs = 1'000 * kUs;
constexpr std::int64_t kSec = 1'000 * kMs;
constexpr std::int64_t kMin = 60 * kSec;
constexpr std::int64_t kHour = 60 * kMin;
// The two ends of the signed range: 2562047h is 9223369200s, plus 47m is 9223372020s, plus 16s is
// 9223372036s, so with the .854775807 fraction the text reaches exactly this maximum.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// One further from zero than kMax, so "-9223372036854775808ns" parses while the same digits
// without the sign are rejected.
constexpr std::int64_t kMinValue = std::numeric_limits<std::int64_t>::min();

// Every case must parse and give exactly want; fractions are cut towards zero at the nanosecond,
// so "1.9ns" gives 1.
TEST(ParseDurationTest, Accepts) {
  struct Case {
    const char* in;
    std::int64_t want;
  };
  const Case cases[] = {
      // A bare zero needs no unit.
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      // Units, and both spellings of micro.
      {"10ns", 10 * kNs},
      {"11us", 11 * kUs},
      {"12\xc2\xb5s", 12 * kUs},
      {"12\xce\xbcs", 12 * kUs},
      {"13ms", 13 * kMs},
      {"90s", 90 * kSec},
      {"15m", 15 * kMin},
      {"16h", 16 * kHour},
      // Signs.
      {"-5s", -5 * kSec},
      {"+5s", 5 * kSec},
      // Fractions, with or without digits on either side of the point.
      {"5.0s", 5 * kSec},
      {"5.6s", 5 * kSec + 600 * kMs},
      {"5.s", 5 * kSec},
      {".5s", 500 * kMs},
      {"2.5m", 150 * kSec},
      {"1.5h", 90 * kMin},
      {"1.004s", 1 * kSec + 4 * kMs},
      {"100.00100s", 100 * kSec + 1 * kMs},
      {"1.9ns", 1 * kNs},  // below a nanosecond is dropped
      {"0.3333333333333333333h", 20 * kMin},
      {"0.100000000000000000000h", 6 * kMin},
      {"0.830103483285477580700h", 49 * kMin + 48 * kSec + 372539827 * kNs},
      // Several groups, in any order.
      {"1h30m", 90 * kMin},
      {"10.5s4m", 4 * kMin + 10 * kSec + 500 * kMs},
      {"-2m3.4s", -(2 * kMin + 3 * kSec + 400 * kMs)},
      {"1h2m3s4ms5us6ns", kHour + 2 * kMin + 3 * kSec + 4 * kMs + 5 * kUs + 6 * kNs},
      {"39h9m14.425s", 39 * kHour + 9 * kMin + 14 * kSec + 425 * kMs},
      // Exact beyond a double's 53 bits.
      {"9007199254740993ns", (std::int64_t{1} << 53) + 1},
      // The ends of the range.
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"2562047h47m16.854775807s", kMax},
      {"-9223372036854775808ns", kMinValue},
      {"-9223372036854775.808us", kMinValue},
      {"-9223372036s854ms775us808ns", kMinValue},
      {"-2562047h47m16.854775808s", kMinValue},
  };
  // ASSERT stops at the first input that fails, so value() is never read from an error result; the
  // message shows the input and the parser's reason.
  for (const Case& c : cases) {
    Result<std::int64_t> got = ParseDuration(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.status().message();
    EXPECT_EQ(got.value(), c.want) << c.in;
  }
}

// Every input here must fail, including the cases exactly one nanosecond or one unit past either
// end of the range.
TEST(ParseDurationTest, Rejects) {
  const char* const cases[] = {
      "",
      "-",
      "+",
      "3",     // no unit
      "1h30",  // last group without a unit
      "s",
      ".",
      ".s",
      "-.",
      "+.s",
      "1..5s",
      "1d",
      "1H",  // units are case-sensitive
      "1e3s",
      "1 s",
      " 1s",
      "1s ",
      "--1s",
      "\x85\x85",
      "1\xffs",
      // One past either end of the range.
      "9223372036854775808ns",
      "9223372036854775.808us",
      "9223372036854ms775us808ns",
      "-9223372036854775809ns",
      "2562048h",
      "3000000h",
      "99999999999999999999s",
  };
  for (const char* in : cases) {
    Result<std::int64_t> got = ParseDuration(in);
    // The value is read only when the parse wrongly succeeded, to show what it produced.
    EXPECT_FALSE(got.ok()) << '"' << in << "\" gave " << (got.ok() ? got.value() : 0);
  }
}

// The three message forms, each quoting the whole input; the unknown-unit form also quotes the
// unit as read.
TEST(ParseDurationTest, ErrorMessagesNameTheInput) {
  EXPECT_EQ(ParseDuration("").status().message(), "invalid duration \"\"");
  EXPECT_EQ(ParseDuration("3").status().message(), "missing unit in duration \"3\"");
  EXPECT_EQ(ParseDuration("1H").status().message(), "unknown unit \"H\" in duration \"1H\"");
}

// Below one second the largest unit with an integer part is used; from one second on, seconds are
// always written and minutes too once there is an hour, so 10 minutes is "10m0s" and 90 minutes
// "1h30m0s". Trailing fraction zeros are dropped.
TEST(FormatDurationTest, Table) {
  struct Case {
    std::int64_t in;
    const char* want;
  };
  const Case cases[] = {
      {0, "0s"},
      {1 * kNs, "1ns"},
      {999 * kNs, "999ns"},
      {1 * kUs, "1\xc2\xb5s"},
      {1100 * kNs, "1.1\xc2\xb5s"},
      {500 * kMs, "500ms"},
      {2200 * kUs, "2.2ms"},
      {1500 * kMs, "1.5s"},
      {3300 * kMs, "3.3s"},
      {4 * kMin + 5 * kSec, "4m5s"},
      {4 * kMin + 5001 * kMs, "4m5.001s"},
      {10 * kMin, "10m0s"},
      {90 * kMin, "1h30m0s"},
      {5 * kHour + 6 * kMin + 7001 * kMs, "5h6m7.001s"},
      {8 * kMin + 1 * kNs, "8m0.000000001s"},
      {-1500 * kMs, "-1.5s"},
      {-1 * kNs, "-1ns"},
      {kMax, "2562047h47m16.854775807s"},
      {kMinValue, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(c.in), c.want) << c.in;
  }
}

// Format then parse must give the value back, at both ends of the range and where the text needs
// all nine fraction digits, e.g. 30 minutes plus 1ns becomes "30m0.000000001s".
TEST(FormatDurationTest, ParsesBack) {
  const std::int64_t values[] = {0,    1,         999 * kUs + 1, -kSec,     30 * kMin + 1,
                                 kMax, kMinValue, kMinValue + 1, 36 * kHour};
  for (std::int64_t v : values) {
    Result<std::int64_t> back = ParseDuration(FormatDuration(v));
    ASSERT_TRUE(back.ok()) << FormatDuration(v);
    EXPECT_EQ(back.value(), v);
  }
}

}  // namespace
}  // namespace orvelagent
