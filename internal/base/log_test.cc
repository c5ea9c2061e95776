#include "base/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace orvelagent {
namespace {

// Pins local time to UTC for the test and puts the zone back afterwards.
class UtcZone {
 public:
  UtcZone() {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  ~UtcZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(FormatLogLineTest, Table) {
  UtcZone utc;
  struct Case {
    std::time_t t;
    std::string message;
    std::string want;
  };
  const Case cases[] = {
      {1257894000, "hello", "2009/11/10 23:00:00 hello\n"},
      // Single-digit fields are padded.
      {981173106, "hello", "2001/02/03 04:05:06 hello\n"},
      // A line feed is added only when the message lacks one.
      {981173106, "ends\n", "2001/02/03 04:05:06 ends\n"},
      {981173106, "", "2001/02/03 04:05:06 \n"},
      {981173106, "\n", "2001/02/03 04:05:06 \n"},
      {981173106, "two\nlines", "2001/02/03 04:05:06 two\nlines\n"},
      {981173106, "blank after\n\n", "2001/02/03 04:05:06 blank after\n\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLogLine(c.message, c.t), c.want) << c.message;
  }
}

}  // namespace
}  // namespace orvelagent
