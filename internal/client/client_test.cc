/*
 * Tests the client's command-line parsing and its reading of agent responses. Every parse uses
 * program "oc", home "/home/u" and version "9.8.7", so the expected socket paths, messages and
 * listings are fixed text. Accepted calls are checked through EncodeRequest, which means the
 * socket, timeout and JSON request all come from one parse. Refused calls are checked by their
 * exit status, the first line of err, and the usage listing that follows it. ResponseOK and
 * OperationFailed are checked against raw response lines only.
 */
#include "client/client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvelagent {
namespace {

TEST(ClientCommandLineTest, WellFormedCallsBecomeRequests) {
  struct Case {
    std::vector<std::string> args;
    std::string request;
    // The default socket that home "/home/u" yields, as DefaultSocketIsTheAgentsDefault also
    // checks.
    std::string socket = "/home/u/.local/share/tarnwick/agent.sock";
    // Without -timeout the command carries kClientTimeout, which the listing prints as 31m0s.
    Duration timeout = kClientTimeout;
  };
  // These cases cover --name=value spelling, a job of the 64-character maximum, an empty -job that
  // drops "job" from the request, and "--" ending the options. The -timeout case shows Duration
  // counting nanoseconds: 90s becomes 90 × 10^9.
  const Case cases[] = {
      {{"status"}, R"({"action":"status"})"},
      {{"recover"}, R"({"action":"recover"})"},
      {{"capture", "-scope", "internal"}, R"({"action":"capture","scope":"internal"})"},
      {{"capture", "--scope=external", "-job", "nightly-42"},
       R"({"action":"capture","scope":"external","job":"nightly-42"})"},
      {{"capture", "-scope", "internal", "-job", std::string(64, 'j')},
       R"({"action":"capture","scope":"internal","job":")" + std::string(64, 'j') + R"("})"},
      {{"capture", "-scope", "external", "-job", ""}, R"({"action":"capture","scope":"external"})"},
      {{"-socket", "/s/a.sock", "-timeout", "90s", "status"},
       R"({"action":"status"})",
       "/s/a.sock",
       90'000'000'000},
      {{"--", "status"}, R"({"action":"status"})"},
  };
  for (const Case& c : cases) {
    // Prints the argument vector, so a failure names the case that caused it.
    SCOPED_TRACE(testing::PrintToString(c.args));
    // An empty socket_env counts as unset, so every case without -socket gets the default.
    ClientParse p = ParseClientCommandLine(c.args, "oc", "/home/u", "", "9.8.7");
    // ASSERT stops the case before command is dereferenced when the parse failed, and prints err
    // to show why.
    ASSERT_TRUE(p.command.has_value()) << p.err;
    // An accepted call writes nothing to either stream.
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(EncodeRequest(p.command->req), c.request);
    EXPECT_EQ(p.command->socket, c.socket);
    EXPECT_EQ(p.command->timeout, c.timeout);
  }
}

// Text is quoted for the wire, never pasted in, whatever reaches the
// encoder.
TEST(EncodeRequestTest, QuotesEveryValue) {
  // The scope here is not internal or external: the encoder quotes whatever it is given and does
  // not validate it.
  request r;
  r.Action = "capture";
  r.Scope = "in\"<";
  r.Job = "x\\y\n";
  EXPECT_EQ(EncodeRequest(r), R"({"action":"capture","scope":"in\"\u003c","job":"x\\y\n"})");
}

// -socket first, then $ORVELAGENT_SOCKET, then the default under the home
// directory; an empty variable counts as unset.
TEST(ClientCommandLineTest, SocketFromOptionThenVariableThenDefault) {
  // Each case names the expected socket for one combination of -socket and the variable.
  const struct {
    std::vector<std::string> args;
    const char* env;
    const char* socket;
  } cases[] = {
      {{"status"}, "", "/home/u/.local/share/tarnwick/agent.sock"},
      {{"status"}, "/run/user/7/oa.sock", "/run/user/7/oa.sock"},
      {{"-socket", "/s/a.sock", "status"}, "/run/user/7/oa.sock", "/s/a.sock"},
      {{"-socket", "/s/a.sock", "status"}, "", "/s/a.sock"},
  };
  for (const auto& c : cases) {
    // The variable's value is appended to the trace, because the arguments alone do not tell the
    // cases apart.
    SCOPED_TRACE(testing::PrintToString(c.args) + " with " + c.env);
    ClientParse p = ParseClientCommandLine(c.args, "oc", "/home/u", c.env, "9.8.7");
    ASSERT_TRUE(p.command.has_value()) << p.err;
    EXPECT_EQ(p.command->socket, c.socket);
  }
  // The listing names the variable and shows the default in force.
  ClientParse help =
      ParseClientCommandLine({"-h"}, "oc", "/home/u", "/run/user/7/oa.sock", "9.8.7");
  // When the variable is set, the listing's default shows its value rather than the path under
  // home.
  EXPECT_NE(help.out.find("$ORVELAGENT_SOCKET when set, else the default (default "
                          "\"/run/user/7/oa.sock\")\n"),
            std::string::npos)
      << help.out;
}

// The client builds the same default path the agent uses.
TEST(ClientCommandLineTest, DefaultSocketIsTheAgentsDefault) {
  const struct {
    const char* home;
    const char* socket;
  } cases[] = {
      {"/home/u", "/home/u/.local/share/tarnwick/agent.sock"},
      {"/home/u/", "/home/u/.local/share/tarnwick/agent.sock"},
      {"//home/./u", "/home/u/.local/share/tarnwick/agent.sock"},
      {"", ".local/share/tarnwick/agent.sock"},
  };
  for (const auto& c : cases) {
    ClientParse p = ParseClientCommandLine({"status"}, "oc", c.home, "", "9.8.7");
    ASSERT_TRUE(p.command.has_value()) << c.home;
    EXPECT_EQ(p.command->socket, c.socket) << c.home;
  }
}

// Each case gives the first line of err exactly. Ordinary flag-parsing messages are kept as they
// are, and the common slips get a hint after a semicolon.
TEST(ClientCommandLineTest, MalformedCallsAreUsageErrors) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "missing action: status, capture or recover"},
      {{"Status"}, "unknown action \"Status\": want status, capture or recover"},
      {{"capture"}, "capture needs -scope internal or external"},
      {{"capture", "-job", "j"}, "capture needs -scope internal or external"},
      {{"capture", "-scope"}, "flag needs an argument: -scope"},
      {{"capture", "-scope", "internal", "now"}, "unexpected argument \"now\" after capture"},
      {{"-timeout", "0", "status"}, "-timeout must be greater than zero"},
      {{"-timeout", "-1s", "status"}, "-timeout must be greater than zero"},
      {{"-sockets", "/s", "status"}, "flag provided but not defined: -sockets"},
      // The usual slips: the message also says what to write instead.
      {{"-timeout", "10", "status"},
       "invalid value \"10\" for flag -timeout: parse error; a duration needs a unit, such as "
       "30s, 5m or 1h30m"},
      {{"-timeout", "soon", "status"},
       "invalid value \"soon\" for flag -timeout: parse error; a duration needs a unit, such as "
       "30s, 5m or 1h30m"},
      {{"status", "-socket", "/s"},
       "unexpected argument \"-socket\" after status; options come before the action, as in "
       "oc -socket ... status"},
      {{"recover", "--timeout=5m"},
       "unexpected argument \"--timeout=5m\" after recover; options come before the action, as "
       "in oc -timeout ... recover"},
      {{"capture", "-scope", "internal", "-socket", "/s"},
       "flag provided but not defined: -socket; options come before the action, as in oc "
       "-socket ... capture"},
      {{"status", "-version"},
       "unexpected argument \"-version\" after status; options come before the action, as in "
       "oc -version ... status"},
      {{"status", "-scope", "internal"},
       "unexpected argument \"-scope\" after status; -scope and -job come after capture, as in "
       "oc capture -scope internal -job ID"},
      {{"-scope", "internal", "capture"},
       "flag provided but not defined: -scope; -scope and -job come after capture, as in oc "
       "capture -scope internal -job ID"},
      // The agent's own rules, applied before anything is sent.
      {{"capture", "-scope", "External"}, "invalid -scope \"External\": want internal or external"},
      {{"capture", "-scope", "in\"<"}, "invalid -scope \"in\\\"<\": want internal or external"},
      {{"capture", "-scope", "internal", "-job", "a.b"},
       "invalid -job \"a.b\": want 1 to 64 ASCII letters, digits, _ and -"},
      {{"capture", "-scope", "external", "-job", "a b"},
       "invalid -job \"a b\": want 1 to 64 ASCII letters, digits, _ and -"},
      {{"capture", "-scope", "internal", "-job", "j\n"},
       "invalid -job \"j\\n\": want 1 to 64 ASCII letters, digits, _ and -"},
      {{"capture", "-scope", "internal", "-job", std::string(65, 'j')},
       "invalid -job \"" + std::string(65, 'j') +
           "\": want 1 to 64 ASCII letters, digits, _ and -"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ClientParse p = ParseClientCommandLine(c.args, "oc", "/home/u", "", "9.8.7");
    EXPECT_FALSE(p.command.has_value());
    EXPECT_EQ(p.exit_status, kClientUsage);
    // Only the text before the first line feed is compared. If err had no line feed, find would
    // return npos and the whole string would be compared.
    EXPECT_EQ(p.err.substr(0, p.err.find('\n')), c.message);
    // The message is followed by the usage listing, on standard error.
    EXPECT_NE(p.err.find("\nUsage of oc:\n"), std::string::npos) << p.err;
    EXPECT_EQ(p.out, "") << "a usage error is not for standard output";
  }
}

// Help and the version are asked for: standard output, status 0, wherever
// the option stands.
TEST(ClientCommandLineTest, HelpListsEveryOptionAndAction) {
  // The help flag is honoured before the action, after it, and after other options, in both
  // one-dash and two-dash spellings.
  for (const auto& args :
       {std::vector<std::string>{"-h"}, std::vector<std::string>{"capture", "--help"},
        std::vector<std::string>{"-socket", "/s", "-help", "status"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    ClientParse p = ParseClientCommandLine(args, "oc", "/home/u", "", "9.8.7");
    EXPECT_FALSE(p.command.has_value());
    EXPECT_EQ(p.exit_status, kClientOK);
    EXPECT_EQ(p.err, "");
    // The listing is fixed apart from the default socket, which is derived from home.
    EXPECT_EQ(p.out,
              "usage: oc [-socket PATH] [-timeout DURATION] status | capture -scope "
              "internal|external [-job ID] | recover\n"
              "Usage of oc:\n"
              "  -socket PATH\n"
              "    \tconnect to the agent's socket at PATH; without -socket, $ORVELAGENT_SOCKET "
              "when set, else the default (default \"/home/u/.local/share/tarnwick/agent.sock\")\n"
              "  -timeout DURATION\n"
              "    \twait at most DURATION for the response (default 31m0s)\n"
              "  -version\n"
              "    \tprint the version and exit\n"
              "Actions, one per call:\n"
              "  status\n"
              "  capture -scope internal|external [-job ID]\n"
              "  recover\n"
              "Usage of oc capture:\n"
              "  -job ID\n"
              "    \toptional job ID: 1 to 64 ASCII letters, digits, _ and -\n"
              "  -scope SCOPE\n"
              "    \tSCOPE of the capture: internal or external\n");
  }
}

TEST(ClientCommandLineTest, VersionNamesTheClientAndSendsNothing) {
  // -version wins wherever it stands and whatever action follows, including as -version=true.
  for (const auto& args :
       {std::vector<std::string>{"-version"}, std::vector<std::string>{"--version", "status"},
        std::vector<std::string>{"-timeout", "1s", "-version=true", "capture"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    ClientParse p = ParseClientCommandLine(args, "oc", "/home/u", "", "9.8.7");
    EXPECT_FALSE(p.command.has_value());
    EXPECT_EQ(p.exit_status, kClientOK);
    EXPECT_EQ(p.out, "orvelagent-client 9.8.7\n");
    EXPECT_EQ(p.err, "");
  }
  // -version is a boolean, so -version=false turns it off and the action is parsed as usual.
  ClientParse p =
      ParseClientCommandLine({"-version=false", "status"}, "oc", "/home/u", "", "9.8.7");
  EXPECT_TRUE(p.command.has_value()) << p.err;
}

// A default client outwaits the longest deadline any agent may have: the
// largest -max-duration the agent accepts, plus its 30 seconds.
TEST(ClientCommandLineTest, DefaultTimeoutOutlastsEveryAgentDeadline) {
  // 30 minutes plus 30 seconds is 30m30s; the 31m default is 30 seconds longer.
  constexpr Duration kLongestAgentDeadline = 30 * kMinute + kMinute / 2;
  ClientParse p = ParseClientCommandLine({"status"}, "oc", "/home/u", "", "9.8.7");
  ASSERT_TRUE(p.command.has_value()) << p.err;
  EXPECT_GT(p.command->timeout, kLongestAgentDeadline);
}

// Only a complete object counts, and "ok" must be its first member, in lower case, with exactly
// the value true; white space between tokens is allowed.
TEST(ResponseOKTest, OnlyALeadingOkTrueCounts) {
  const struct {
    const char* line;
    bool ok;
  } cases[] = {
      {R"({"ok":true,"action":"status","payload":{}})", true},
      {R"({"ok":true})", true},
      {" { \"ok\" : true , \"action\":\"\"}", true},
      {R"({"ok":false,"action":"","error":"invalid request"})", false},
      {R"({"ok":truest})", false},
      {R"({"ok":true)", false},
      {R"({"action":"status","ok":true})", false},
      {R"({"OK":true})", false},
      {R"(["ok",true])", false},
      {"", false},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ResponseOK(c.line), c.ok) << c.line;
}

// Only the exact error text "operation failed" in a not-ok response counts. Longer text, an error
// inside a payload, or a different error does not count.
TEST(OperationFailedTest, OnlyTheAgentsOwnErrorCounts) {
  const struct {
    const char* line;
    bool failed;
  } cases[] = {
      {R"({"ok":false,"action":"status","error":"operation failed"})", true},
      {R"({"ok":false,"action":"capture","scope":"internal","job":"j","error":"operation failed"})",
       true},
      // The controller's own message, passed on: it says what went wrong.
      {R"({"ok":false,"action":"status","error":"archive locked"})", false},
      {R"({"ok":false,"action":"status","error":"operation failed: disk full"})", false},
      {R"({"ok":true,"action":"status","payload":{"error":"operation failed"}})", false},
      {R"({"ok":false,"action":"","error":"invalid request"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(OperationFailed(c.line), c.failed) << c.line;
}

}  // namespace
}  // namespace orvelagent
