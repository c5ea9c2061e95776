/*
 * Drives ParseCommandLine with a fixed home and checks the resulting Config, the describe flag,
 * the help and error output, and how New then judges the parsed configuration. Table cases cover
 * path defaults under varied home values, every text option, duration syntax, boolean forms, parse
 * errors and the formatting of DescribeLine.
 */
#include "orvelagent/cmdline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace orvelagent {
namespace {

using Args = std::vector<std::string>;

constexpr char kHome[] = "/home/tester";

// value_or returns an empty CommandLine after a failed parse, so the test keeps running; the
// expectations above have already reported the failure.
CommandLine MustParse(const Args& args, std::string_view home = kHome) {
  ParseOutcome o = ParseCommandLine(args, "orvelagent", home);
  EXPECT_TRUE(o.command_line.has_value()) << o.output;
  EXPECT_EQ(o.output, "");
  return o.command_line.value_or(CommandLine{});
}

// With no arguments every field takes its default and Run stays unset. The result passes New, so
// the defaults alone form a working configuration.
TEST(CommandLineTest, Defaults) {
  const CommandLine cl = MustParse({});
  const Config& c = cl.config;
  EXPECT_EQ(c.Socket, "/home/tester/.local/share/tarnwick/agent.sock");
  EXPECT_EQ(c.Binary, ORVELAGENT_DEFAULT_BINARY);
  EXPECT_EQ(c.ArchiveRoot, "/home/tester/.local/share/tarnwick/library");
  EXPECT_EQ(c.JournalRoot, "/home/tester/.local/share/tarnwick/freeze");
  EXPECT_EQ(c.SourceApp, "VORIrev-app");
  EXPECT_EQ(c.SourcePG, "VORIrev-postgres");
  EXPECT_EQ(c.SourceES, "VORIrev-elasticsearch");
  EXPECT_EQ(c.GovernancePG, "tarnwick-p1-postgres-1");
  EXPECT_EQ(c.Project, "rovaved071full");
  EXPECT_EQ(c.Writers, "app");
  EXPECT_EQ(c.NonWriters, testutil::kDefaultNonWriters);
  EXPECT_EQ(c.MaxDuration, 10 * kMinute);
  EXPECT_FALSE(c.Run);
  EXPECT_FALSE(cl.describe);
  EXPECT_TRUE(New(c).ok());
}

// Path defaults append fixed relative parts to home and clean the result. Repeated slashes and '.'
// vanish, and '..' resolves, so '/home/u/../v' leads to /home/v. A '..' above the root stays at
// the root. A relative home keeps any leading '..' it cannot resolve.
TEST(CommandLineTest, PathDefaultsFollowHomeCleaned) {
  struct Case {
    std::string home;
    std::string socket;
  };
  const Case cases[] = {
      {"/home/u", "/home/u/.local/share/tarnwick/agent.sock"},
      {"/home/u/", "/home/u/.local/share/tarnwick/agent.sock"},
      {"//home//u//", "/home/u/.local/share/tarnwick/agent.sock"},
      {"/home/./u/.", "/home/u/.local/share/tarnwick/agent.sock"},
      {"/home/u/../v", "/home/v/.local/share/tarnwick/agent.sock"},
      {"/", "/.local/share/tarnwick/agent.sock"},
      {"/../..", "/.local/share/tarnwick/agent.sock"},
      // An empty or relative home leaves the defaults relative, for New to refuse.
      {"", ".local/share/tarnwick/agent.sock"},
      {".", ".local/share/tarnwick/agent.sock"},
      {"rel/", "rel/.local/share/tarnwick/agent.sock"},
      {"../x", "../x/.local/share/tarnwick/agent.sock"},
      {"a/../../b", "../b/.local/share/tarnwick/agent.sock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("HOME=" + c.home);
    const Config cfg = MustParse({}, c.home).config;
    EXPECT_EQ(cfg.Socket, c.socket);
    // The archive and journal defaults share the socket's directory, so dir is the socket path
    // without its file name.
    const std::string dir = c.socket.substr(0, c.socket.size() - std::string("agent.sock").size());
    EXPECT_EQ(cfg.ArchiveRoot, dir + "library");
    EXPECT_EQ(cfg.JournalRoot, dir + "freeze");
  }
}

// A pointer to member selects each field, so one loop covers all eleven text options.
TEST(CommandLineTest, EachTextOptionSetsItsField) {
  struct Case {
    std::string option;
    std::string Config::*field;
  };
  const Case cases[] = {
      {"socket", &Config::Socket},          {"binary", &Config::Binary},
      {"archive", &Config::ArchiveRoot},    {"journal", &Config::JournalRoot},
      {"source-app", &Config::SourceApp},   {"source-pg", &Config::SourcePG},
      {"source-es", &Config::SourceES},     {"governance-pg", &Config::GovernancePG},
      {"project", &Config::Project},        {"writers", &Config::Writers},
      {"non-writers", &Config::NonWriters},
  };
  for (const Case& c : cases) {
    // Values pass through untouched: no cleaning, no trimming.
    EXPECT_EQ(MustParse({"-" + c.option, " /x//./y "}).config.*c.field, " /x//./y ") << c.option;
    // '--name=' sets an empty value, and the trailing -describe shows that parsing goes on after
    // it.
    EXPECT_EQ(MustParse({"--" + c.option + "=", "-describe"}).config.*c.field, "") << c.option;
  }
}

TEST(CommandLineTest, MaxDurationAndDescribe) {
  // Durations take unit suffixes and fractions, so 90s and 1.5m both give 90e9 nanoseconds.
  EXPECT_EQ(MustParse({"-max-duration", "90s"}).config.MaxDuration, 90'000'000'000);
  EXPECT_EQ(MustParse({"--max-duration=1.5m"}).config.MaxDuration, 90'000'000'000);

  struct Case {
    Args args;
    bool describe;
  };
  // A later -describe=0 overrides an earlier -describe. A separate word after -describe is not its
  // value but the first non-option; parsing stops there, so -socket=rel is never read.
  const Case cases[] = {
      {{"-describe"}, true},
      {{"--describe"}, true},
      {{"-describe=false"}, false},
      {{"-describe", "-describe=0"}, false},
      // The separate word ends the options; describe mode is on.
      {{"-describe", "false"}, true},
      {{"-describe", "false", "-socket=rel"}, true},
  };
  for (const Case& c : cases) {
    const CommandLine cl = MustParse(c.args);
    EXPECT_EQ(cl.describe, c.describe) << testing::PrintToString(c.args);
    // Every case keeps the default socket, including the one where -socket=rel comes after the
    // stop.
    EXPECT_EQ(cl.config.Socket, "/home/tester/.local/share/tarnwick/agent.sock");
  }
}

// Help exits 0 with the usage text alone, even when an unknown flag follows, because parsing stops
// at help. Errors exit 2 with one message line before the same usage. A bare number with no unit
// is not a valid duration.
TEST(CommandLineTest, ParseFailuresAndHelp) {
  const std::string usage = ParseCommandLine({"-h"}, "./orvelagent", kHome).output;
  // The usage listing opens with the program name as invoked and sorts the options, so -archive
  // comes first although it is not declared first.
  ASSERT_EQ(usage.rfind("Usage of ./orvelagent:\n  -archive string\n", 0), 0u) << usage;

  struct Case {
    Args args;
    int exit_status;
    std::string message;  // empty for help
  };
  const Case cases[] = {
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-help=1", "-nope"}, 0, ""},
      {{"-max-duration=10x"}, 2, "invalid value \"10x\" for flag -max-duration: parse error"},
      {{"-max-duration", "3"}, 2, "invalid value \"3\" for flag -max-duration: parse error"},
      {{"-describe=no"}, 2, "invalid boolean value \"no\" for -describe: parse error"},
      {{"-socket"}, 2, "flag needs an argument: -socket"},
      {{"-verbose"}, 2, "flag provided but not defined: -verbose"},
      {{"---socket=/x"}, 2, "bad flag syntax: ---socket=/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ParseOutcome o = ParseCommandLine(c.args, "./orvelagent", kHome);
    EXPECT_FALSE(o.command_line.has_value());
    EXPECT_EQ(o.exit_status, c.exit_status);
    EXPECT_EQ(o.output, c.message.empty() ? usage : c.message + "\n" + usage);
  }
}

// The parsed configuration as New judges it, down to the boundaries of the
// duration bound.
TEST(CommandLineTest, NewJudgesTheParsedConfig) {
  const std::string paths = "orvel agent paths must be absolute";
  const std::string needs =
      "orvel agent needs a binary, project, writers and a non-writer declaration";
  const std::string bound = "orvel agent duration bound is invalid";
  struct Case {
    Args args;
    std::string home;
    std::string error;  // empty when New accepts
  };
  // 30m and 1ns pass, while 30m1ns, 31m, zero and negative bounds fail; the most negative duration
  // parses and New then refuses it. An empty home makes all three path defaults relative, and
  // explicit absolute paths make the configuration acceptable again. '-non-writers==' sets a lone
  // '=', which counts as a declaration.
  const Case cases[] = {
      {{}, kHome, ""},
      {{"-max-duration=30m"}, kHome, ""},
      {{"-max-duration=1ns"}, kHome, ""},
      {{"-max-duration=30m1ns"}, kHome, bound},
      {{"-max-duration=31m"}, kHome, bound},
      {{"-max-duration=0"}, kHome, bound},
      {{"-max-duration=-1s"}, kHome, bound},
      {{"-max-duration=-2562047h47m16.854775808s"}, kHome, bound},
      {{}, "", paths},
      {{"-socket=/s", "-archive=/a", "-journal=/j"}, "", ""},
      {{"-socket", "agent.sock"}, kHome, paths},
      {{"-archive="}, kHome, paths},
      {{"-journal=freeze"}, kHome, paths},
      // The paths check comes first even when everything else is wrong.
      {{"-socket=x", "-binary=", "-project=", "-max-duration=0"}, kHome, paths},
      {{"-binary="}, kHome, needs},
      {{"-project="}, kHome, needs},
      {{"-writers="}, kHome, needs},
      {{"-non-writers=frontend"}, kHome, needs},
      {{"-non-writers=="}, kHome, ""},
      {{"-binary=orvelctl"}, kHome, ""},
      {{"-source-app=", "-source-pg=", "-source-es=", "-governance-pg="}, kHome, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + " HOME=" + c.home);
    // Every case must parse, so only New can produce the error. message() is empty when New
    // succeeds.
    auto agent = New(MustParse(c.args, c.home).config);
    EXPECT_EQ(agent.status().message(), c.error);
  }
}

// An empty map still prints the brackets. With the agent's Describe output, command-line values
// appear raw, spaces and commas included.
TEST(DescribeLineTest, KeysAscendingValuesRaw) {
  EXPECT_EQ(DescribeLine({}), "orvel agent config: map[]");
  EXPECT_EQ(DescribeLine({{"b", "two words"}, {"a", ""}, {"c", "x:y"}}),
            "orvel agent config: map[a: b:two words c:x:y]");

  auto agent = New(MustParse({"-writers", "app,worker", "-project=p q"}).config);
  ASSERT_TRUE(agent.ok());
  EXPECT_EQ(DescribeLine(agent.value()->Describe()),
            "orvel agent config: map["
            "archive_root:/home/tester/.local/share/tarnwick/library "
            "journal_root:/home/tester/.local/share/tarnwick/freeze "
            "project:p q "
            "scope_choice:request may select internal or external only "
            "socket:/home/tester/.local/share/tarnwick/agent.sock "
            "writers:app,worker]");
}

}  // namespace
}  // namespace orvelagent
