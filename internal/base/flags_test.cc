/*
 * Tests FlagSet mostly through Opts, a set with one option of each kind, covering accepted
 * spellings, where the options end, error messages with their exit status, help handling and the
 * exact usage listing. Each case builds a fresh Opts, so no value carries over from an earlier
 * parse.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orvelagent {
namespace {

constexpr std::int64_t kSec = 1'000'000'000;

// A set with one option of each kind, as a small program would have.
struct Opts {
  std::string name;
  // The initial values differ from the defaults below (5s and false), so DefinitionStoresDefaults
  // shows that defining stored them.
  std::int64_t wait = -1;
  bool verbose = true;
  FlagSet set{"prog"};

  Opts() {
    set.String("name", &name, "anon", "who to greet");
    set.Duration("wait", &wait, 5 * kSec, "how long to wait");
    set.Bool("v", &verbose, false, "talk more");
  }
};

using Args = std::vector<std::string>;

TEST(FlagSetTest, DefinitionStoresDefaults) {
  Opts o;
  EXPECT_EQ(o.name, "anon");
  EXPECT_EQ(o.wait, 5 * kSec);
  EXPECT_FALSE(o.verbose);
}

// Each case gives the expected values of all three options and the arguments left over; a
// successful parse must print nothing and exit with 0.
TEST(FlagSetTest, ParsesValues) {
  struct Case {
    Args args;
    std::string name;
    std::int64_t wait;
    bool verbose;
    Args remaining;
  };
  const Case cases[] = {
      {{}, "anon", 5 * kSec, false, {}},
      {{"-name", "bo"}, "bo", 5 * kSec, false, {}},
      {{"--name", "bo"}, "bo", 5 * kSec, false, {}},
      {{"-name=bo"}, "bo", 5 * kSec, false, {}},
      {{"--name=bo"}, "bo", 5 * kSec, false, {}},
      {{"-name="}, "", 5 * kSec, false, {}},
      {{"-name=a=b"}, "a=b", 5 * kSec, false, {}},
      // The next argument is the value even when it looks like an option.
      {{"-name", "-v"}, "-v", 5 * kSec, false, {}},
      {{"-name", "--"}, "--", 5 * kSec, false, {}},
      {{"-wait", "1h30m"}, "anon", 5400 * kSec, false, {}},
      {{"-wait=0"}, "anon", 0, false, {}},
      {{"-wait", "-2s"}, "anon", -2 * kSec, false, {}},
      // Booleans take a value only after '='.
      {{"-v"}, "anon", 5 * kSec, true, {}},
      {{"--v"}, "anon", 5 * kSec, true, {}},
      {{"-v=true"}, "anon", 5 * kSec, true, {}},
      {{"-v", "-v=F"}, "anon", 5 * kSec, false, {}},
      {{"-v", "false"}, "anon", 5 * kSec, true, {"false"}},
      // The last occurrence wins.
      {{"-name", "a", "--name=b", "-wait=1s", "-wait", "2s"}, "b", 2 * kSec, false, {}},
      // Options end at the first positional argument, at "-" and at "--".
      {{"pos", "-v"}, "anon", 5 * kSec, false, {"pos", "-v"}},
      {{"-v", "pos", "-name", "x"}, "anon", 5 * kSec, true, {"pos", "-name", "x"}},
      {{"-", "-v"}, "anon", 5 * kSec, false, {"-", "-v"}},
      {{"", "-v"}, "anon", 5 * kSec, false, {"", "-v"}},
      {{"--", "-v"}, "anon", 5 * kSec, false, {"-v"}},
      {{"-v", "--", "--"}, "anon", 5 * kSec, true, {"--"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Opts o;
    FlagParse r = o.set.Parse(c.args);
    ASSERT_EQ(r.outcome, FlagParse::Outcome::kOk) << r.error;
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(o.name, c.name);
    EXPECT_EQ(o.wait, c.wait);
    EXPECT_EQ(o.verbose, c.verbose);
    EXPECT_EQ(r.remaining, c.remaining);
  }
}

// Each false spelling follows "-v" so that the variable is true first, which proves the later
// value was written.
TEST(FlagSetTest, BooleanSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    Opts o;
    ASSERT_EQ(o.set.Parse({std::string("-v=") + t}).outcome, FlagParse::Outcome::kOk) << t;
    EXPECT_TRUE(o.verbose) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    Opts o;
    ASSERT_EQ(o.set.Parse({"-v", std::string("-v=") + f}).outcome, FlagParse::Outcome::kOk) << f;
    EXPECT_FALSE(o.verbose) << f;
  }
}

// Every failure exits with 2 and prints its message line followed by the full usage listing; the
// parse stops at the first fault.
TEST(FlagSetTest, Errors) {
  struct Case {
    Args args;
    std::string error;
  };
  const Case cases[] = {
      {{"---v"}, "bad flag syntax: ---v"},
      {{"---"}, "bad flag syntax: ---"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-="}, "bad flag syntax: -="},
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-V"}, "flag provided but not defined: -V"},
      {{"-name"}, "flag needs an argument: -name"},
      {{"-v", "--wait"}, "flag needs an argument: -wait"},
      {{"-wait", "10x"}, "invalid value \"10x\" for flag -wait: parse error"},
      {{"-wait="}, "invalid value \"\" for flag -wait: parse error"},
      {{"--wait=3"}, "invalid value \"3\" for flag -wait: parse error"},
      {{"-wait", "a\"\n"}, "invalid value \"a\\\"\\n\" for flag -wait: parse error"},
      {{"-v=yes"}, "invalid boolean value \"yes\" for -v: parse error"},
      {{"-v="}, "invalid boolean value \"\" for -v: parse error"},
      // The first fault stops the parse.
      {{"-v", "-nope", "-name"}, "flag provided but not defined: -nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Opts o;
    FlagParse r = o.set.Parse(c.args);
    EXPECT_EQ(r.outcome, FlagParse::Outcome::kError);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.output, c.error + "\n" + o.set.Usage());
  }
}

// Help wins as soon as an undefined -h or -help is met, even with "=false" or with an unknown
// option after it, since parsing stops there.
TEST(FlagSetTest, HelpWhenNotDefined) {
  for (const Args& args : {Args{"-h"}, Args{"-help"}, Args{"--help"}, Args{"--h"},
                           Args{"-help=false"}, Args{"-v", "-h", "-nope"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    Opts o;
    FlagParse r = o.set.Parse(args);
    EXPECT_EQ(r.outcome, FlagParse::Outcome::kHelp);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.output, o.set.Usage());
  }
}

// A defined "help" is set like any boolean, while the undefined "-h" still asks for the listing.
TEST(FlagSetTest, HelpIsAnOrdinaryOptionWhenDefined) {
  bool help = false;
  FlagSet set("prog");
  set.Bool("help", &help, false, "show help");
  FlagParse r = set.Parse({"-help"});
  EXPECT_EQ(r.outcome, FlagParse::Outcome::kOk);
  EXPECT_TRUE(help);
  EXPECT_EQ(set.Parse({"-h"}).outcome, FlagParse::Outcome::kHelp);
}

// The expected listing shows name sorting, a back-quoted value word, a quoted and escaped string
// default, zero defaults left out, one-letter booleans on one line and multi-line help indented.
TEST(FlagSetTest, Usage) {
  std::string s1, s2, s3;
  std::int64_t d1, d2;
  bool b1, b2, b3;
  FlagSet set("./bin/tool");
  // Defined out of order: the listing sorts by name.
  set.String("zeta", &s1, "", "no default shown");
  set.String("alpha", &s2, "say \"hi\"\tnow", "text with a default");
  set.String("file", &s3, "", "read from `path` instead");
  set.Duration("timeout", &d1, 90 * kSec, "give up after this");
  set.Duration("delay", &d2, 0, "wait first");
  set.Bool("x", &b1, false, "one letter");
  set.Bool("y", &b2, true, "one letter, on");
  set.Bool("dry-run", &b3, false, "first line\nsecond line");
  EXPECT_EQ(set.Usage(),
            "Usage of ./bin/tool:\n"
            "  -alpha string\n"
            "    \ttext with a default (default \"say \\\"hi\\\"\\tnow\")\n"
            "  -delay duration\n"
            "    \twait first\n"
            "  -dry-run\n"
            "    \tfirst line\n"
            "    \tsecond line\n"
            "  -file path\n"
            "    \tread from path instead\n"
            "  -timeout duration\n"
            "    \tgive up after this (default 1m30s)\n"
            "  -x\tone letter\n"
            "  -y\tone letter, on (default true)\n"
            "  -zeta string\n"
            "    \tno default shown\n");
}

// Spellings close to valid ones, such as mixed case or surrounding spaces, must still be rejected.
TEST(ParseBoolTest, RejectsOtherSpellings) {
  for (const char* s : {"", "yes", "no", "tRUE", "FaLsE", "2", " true", "true "}) {
    EXPECT_FALSE(ParseBool(s).ok()) << '"' << s << '"';
  }
}

}  // namespace
}  // namespace orvelagent
