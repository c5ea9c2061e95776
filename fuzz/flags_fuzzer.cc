// The option parser and the duration syntax. The input is a command line,
// arguments separated by NUL bytes. For every input:
// - the agent's own command line and a small option set parse without
//   crashing, with the outcome, exit status and output that belong
//   together;
// - every argument, and every value after "=", is also read as a duration:
//   accepted exactly when a plain reference reading accepts it (away from
//   the ends of the range), to within a nanosecond per group, and every
//   accepted duration prints as text that parses back to the same value;
// - the first eight bytes, read as a duration, print and parse back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/flags.h"
#include "base/quote.h"
#include "check.h"
#include "orvelagent/agent.h"
#include "orvelagent/cmdline.h"
#include "reference.h"

namespace {

using orvelagent::FlagParse;

// A duration read the plain way, in 128-bit arithmetic: each group's whole
// part times its unit, plus its fraction (to 25 digits) times its unit,
// rounded down.
struct ReferenceDuration {
  bool syntax = false;  // optional sign, then "0" or groups of number and unit
  bool huge = false;    // far outside 64 bits
  __int128 value = 0;
  int groups = 0;
};

ReferenceDuration ReadDuration(std::string_view s) {
  static constexpr struct {
    std::string_view name;
    int64_t nanos;
  } kUnits[] = {{"ns", 1},       {"us", 1000},      {"\xc2\xb5s", 1000}, {"\xce\xbcs", 1000},
                {"ms", 1000000}, {"s", 1000000000}, {"m", 60000000000},  {"h", 3600000000000}};
  const __int128 kHuge = static_cast<__int128>(1) << 80;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };

  ReferenceDuration d;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    d.syntax = true;
    return d;
  }
  if (s.empty()) return d;
  __int128 total = 0;
  while (!s.empty()) {
    __int128 whole = 0;
    size_t n = 0;
    for (; n < s.size() && digit(s[n]); ++n) {
      whole = std::min<__int128>(whole * 10 + (s[n] - '0'), kHuge);
    }
    const bool has_whole = n > 0;
    s.remove_prefix(n);
    __int128 frac = 0, scale = 1;
    bool has_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      for (n = 0; n < s.size() && digit(s[n]); ++n) {
        if (n < 25) {
          frac = frac * 10 + (s[n] - '0');
          scale *= 10;
        }
      }
      has_frac = n > 0;
      s.remove_prefix(n);
    }
    if (!has_whole && !has_frac) return d;
    n = 0;
    while (n < s.size() && s[n] != '.' && !digit(s[n])) ++n;
    int64_t unit = 0;
    for (const auto& u : kUnits) {
      if (u.name == s.substr(0, n)) unit = u.nanos;
    }
    if (unit == 0) return d;
    s.remove_prefix(n);
    total = std::min(total + whole * unit + frac * unit / scale, kHuge);
    ++d.groups;
  }
  d.syntax = true;
  d.huge = total == kHuge;
  d.value = neg ? -total : total;
  return d;
}

void CheckDuration(std::string_view text) {
  const auto got = orvelagent::ParseDuration(text);
  const ReferenceDuration want = ReadDuration(text);
  if (!want.syntax || want.huge) {
    FUZZ_CHECK(!got.ok());
  } else {
    // Fractions go through a double, so each group may land one
    // nanosecond either side of the exact value; at the ends of the range
    // that decides whether it fits at all.
    const __int128 slack = want.groups;
    const __int128 lo = -(static_cast<__int128>(1) << 63);
    const __int128 hi = (static_cast<__int128>(1) << 63) - 1;
    if (want.value < lo - slack || want.value > hi + slack) FUZZ_CHECK(!got.ok());
    if (want.value >= lo + slack && want.value <= hi - slack) {
      FUZZ_CHECK(got.ok());
      const __int128 diff = static_cast<__int128>(got.value()) - want.value;
      FUZZ_CHECK(diff >= -slack && diff <= slack);
    }
  }
  if (!got.ok()) return;
  const std::string printed = orvelagent::FormatDuration(got.value());
  const auto again = orvelagent::ParseDuration(printed);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK_EQ(static_cast<long long>(again.value()), static_cast<long long>(got.value()));
}

void CheckOutcome(const FlagParse& p, const std::string& usage,
                  const std::vector<std::string>& args) {
  switch (p.outcome) {
    case FlagParse::Outcome::kOk:
      FUZZ_CHECK_EQ(p.exit_status, 0);
      FUZZ_CHECK(p.output.empty() && p.error.empty());
      FUZZ_CHECK(p.remaining.size() <= args.size());
      FUZZ_CHECK(std::equal(p.remaining.begin(), p.remaining.end(),
                            args.end() - static_cast<std::ptrdiff_t>(p.remaining.size())));
      break;
    case FlagParse::Outcome::kHelp:
      FUZZ_CHECK_EQ(p.exit_status, 0);
      FUZZ_CHECK_EQ(p.output, usage);
      break;
    case FlagParse::Outcome::kError:
      FUZZ_CHECK_EQ(p.exit_status, 2);
      FUZZ_CHECK(!p.error.empty());
      FUZZ_CHECK_EQ(p.output, p.error + "\n" + usage);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(bytes), size);
  std::vector<std::string> args;
  for (size_t start = 0;;) {
    const size_t nul = in.find('\0', start);
    args.emplace_back(in.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }

  // The agent's own options, through to the configuration check.
  const orvelagent::ParseOutcome agent = orvelagent::ParseCommandLine(args, "orvelagent", "/h");
  if (agent.command_line) {
    FUZZ_CHECK_EQ(agent.exit_status, 0);
    FUZZ_CHECK(agent.output.empty());
    const auto checked = orvelagent::New(agent.command_line->config);
    if (checked.ok()) (void)orvelagent::DescribeLine(checked.value()->Describe());
  } else {
    FUZZ_CHECK(agent.exit_status == 0 || agent.exit_status == 2);
    FUZZ_CHECK(agent.output.find("Usage of orvelagent:\n") != std::string::npos);
  }

  // A set with one option of each kind and a one-letter boolean.
  orvelagent::FlagSet set("prog");
  std::string text;
  int64_t duration = 0;
  bool flag = false, short_flag = false;
  set.String("text", &text, "default", "a `word` of text");
  set.Duration("duration", &duration, 0, "a duration");
  set.Bool("flag", &flag, true, "a boolean");
  set.Bool("x", &short_flag, false, "one letter");
  CheckOutcome(set.Parse(args), set.Usage(), args);

  for (const std::string& a : args) {
    CheckDuration(a);
    if (const size_t eq = a.find('='); eq != std::string::npos) {
      CheckDuration(std::string_view(a).substr(eq + 1));
    }
    const std::string quoted = orvelagent::Quote(a);
    FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
    FUZZ_CHECK(reference::IsValidUtf8(quoted));
  }

  if (size >= 8) {
    int64_t v;
    std::memcpy(&v, bytes, sizeof v);
    const auto back = orvelagent::ParseDuration(orvelagent::FormatDuration(v));
    FUZZ_CHECK(back.ok());
    FUZZ_CHECK_EQ(static_cast<long long>(back.value()), static_cast<long long>(v));
  }
  return 0;
}
