/*
 * Exercises New, Config::declaration, Agent::Describe and Agent::execute through a Run hook, so
 * none of these tests starts a process. The ExecuteTest fixture installs a Run lambda that records
 * the name, arguments and deadline it is handed. That lambda answers with the fixture's output,
 * failure and truncation fields, which each test sets before calling Execute. Table-driven cases
 * pin down several rules: the order of New's checks and their exact messages, the refusal rules
 * for action, scope and job, how controller output becomes Error or Payload, the duration bound,
 * cancellation from the serving context, and the mutual exclusion of execute.
 */
#include "orvelagent/agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <thread>

namespace orvelagent {
namespace {

// A configuration New accepts: the socket, archive and journal paths are absolute, every required
// name is set, NonWriters contains an '=', and the ten-minute bound lies inside the accepted
// range. Each case below changes one thing from it.
Config ValidConfig() {
  Config c;
  c.Socket = "/run/user/1000/agent.sock";
  c.Binary = "orvelctl";
  c.ArchiveRoot = "/srv/library";
  c.JournalRoot = "/srv/freeze";
  c.SourceApp = "app-c";
  c.SourcePG = "pg-c";
  c.SourceES = "es-c";
  c.GovernancePG = "gov-c";
  c.Project = "proj";
  c.Writers = "app";
  c.NonWriters = "frontend=UI only";
  c.MaxDuration = 10 * kMinute;
  return c;
}

// New checks the paths first, then the required names, then the duration bound, and stops at the
// first failure. The cases that break two checks at once are what prove this order.
TEST(NewTest, ChecksInOrderWithFixedMessages) {
  const std::string kPaths = "orvel agent paths must be absolute";
  const std::string kNeeds =
      "orvel agent needs a binary, project, writers and a non-writer declaration";
  const std::string kDuration = "orvel agent duration bound is invalid";
  struct Case {
    const char* name;
    void (*mutate)(Config&);
    std::string error;  // empty: accepted
  };
  // Only the socket, archive and journal paths must be absolute, so bare and relative binary names
  // pass. Empty container names and a lone '=' also pass, as does any bound from 1ns up to and
  // including 30m.
  const Case cases[] = {
      {"valid", [](Config&) {}, ""},
      {"relative socket", [](Config& c) { c.Socket = "agent.sock"; }, kPaths},
      {"empty socket", [](Config& c) { c.Socket = ""; }, kPaths},
      {"relative archive", [](Config& c) { c.ArchiveRoot = "lib"; }, kPaths},
      {"relative journal", [](Config& c) { c.JournalRoot = "./freeze"; }, kPaths},
      {"paths first when all is wrong",
       [](Config& c) {
         // A default Config is empty everywhere and has MaxDuration 0, so every check would fail;
         // only the paths message may come out.
         c = Config();
         c.Socket = "agent.sock";
       },
       kPaths},
      {"no binary", [](Config& c) { c.Binary = ""; }, kNeeds},
      {"no project", [](Config& c) { c.Project = ""; }, kNeeds},
      {"no writers", [](Config& c) { c.Writers = ""; }, kNeeds},
      {"non-writers without =", [](Config& c) { c.NonWriters = "frontend"; }, kNeeds},
      {"declaration before duration",
       [](Config& c) {
         // Both the declaration and the bound are wrong here, and the declaration message wins.
         c.NonWriters = "";
         c.MaxDuration = 0;
       },
       kNeeds},
      {"lone = is a declaration", [](Config& c) { c.NonWriters = "="; }, ""},
      {"bare binary name", [](Config& c) { c.Binary = "orvelctl"; }, ""},
      {"relative binary", [](Config& c) { c.Binary = "bin/orvelctl"; }, ""},
      {"empty container names",
       [](Config& c) { c.SourceApp = c.SourcePG = c.SourceES = c.GovernancePG = ""; }, ""},
      {"30m allowed", [](Config& c) { c.MaxDuration = 30 * kMinute; }, ""},
      {"1ns allowed", [](Config& c) { c.MaxDuration = 1; }, ""},
      {"30m1ns", [](Config& c) { c.MaxDuration = 30 * kMinute + 1; }, kDuration},
      {"zero", [](Config& c) { c.MaxDuration = 0; }, kDuration},
      {"negative", [](Config& c) { c.MaxDuration = -1; }, kDuration},
      {"most negative", [](Config& c) { c.MaxDuration = std::numeric_limits<Duration>::min(); },
       kDuration},
      {"largest", [](Config& c) { c.MaxDuration = std::numeric_limits<Duration>::max(); },
       kDuration},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case starts from a fresh valid copy, so one case's mutation never leaks into the next.
    Config c = ValidConfig();
    tc.mutate(c);
    auto agent = New(c);
    if (tc.error.empty()) {
      ASSERT_TRUE(agent.ok()) << agent.status().message();
    } else {
      ASSERT_FALSE(agent.ok());
      EXPECT_EQ(agent.status().message(), tc.error);
    }
  }
}

// New keeps its own Config, so changing the caller's copy after the call does not reach the agent.
TEST(NewTest, KeepsACopy) {
  Config c = ValidConfig();
  auto agent = New(c);
  ASSERT_TRUE(agent.ok());
  c.Project = "changed";
  EXPECT_EQ(agent.value()->config().Project, "proj");
}

// Each of the nine values follows its flag in a fixed order, and the values go in verbatim, spaces
// and commas included.
TEST(DeclarationTest, EighteenArgumentsInFixedOrder) {
  Config c = ValidConfig();
  c.NonWriters = "a=b c,d=e";
  EXPECT_EQ(c.declaration(),
            (std::vector<std::string>{"-source-app", "app-c", "-source-pg", "pg-c", "-source-es",
                                      "es-c", "-governance-pg", "gov-c", "-project", "proj",
                                      "-writers", "app", "-non-writers", "a=b c,d=e", "-archive",
                                      "/srv/library", "-journal", "/srv/freeze"}));
  // Empty container names still take their slots, so the list stays at 18 entries, four of them
  // empty strings.
  c.SourceApp = c.SourcePG = c.SourceES = c.GovernancePG = "";
  std::vector<std::string> d = c.declaration();
  ASSERT_EQ(d.size(), 18u);
  EXPECT_EQ(std::count(d.begin(), d.end(), std::string()), 4);
}

// Describe reports only six keys and leaves out the binary, the container names, the non-writers
// and the bound. scope_choice is fixed text rather than a configured value.
TEST(DescribeTest, SixEntriesOnly) {
  auto agent = New(ValidConfig());
  ASSERT_TRUE(agent.ok());
  EXPECT_EQ(agent.value()->Describe(),
            (std::map<std::string, std::string>{
                {"archive_root", "/srv/library"},
                {"journal_root", "/srv/freeze"},
                {"project", "proj"},
                {"scope_choice", "request may select internal or external only"},
                {"socket", "/run/user/1000/agent.sock"},
                {"writers", "app"},
            }));
}

// Records what execute asks the runner for and answers with a fixed outcome.
class ExecuteTest : public ::testing::Test {
 protected:
  // The hook captures this fixture, so the recorded fields and the canned outcome live as long as
  // the test. It reports the fixed error "exit status 1" only when failed is set.
  std::shared_ptr<Agent> MakeAgent(Config c = ValidConfig()) {
    c.Run = [this](const std::shared_ptr<Context>& ctx, const std::string& name,
                   const std::vector<std::string>& args) {
      ++calls;
      last_name = name;
      last_args = args;
      // The deadline is kept so BoundIsMaxDurationFromTheStartOfTheOperation can check where the
      // bound was measured from.
      last_deadline = ctx->Deadline();
      return RunOutcome{output, failed ? Status::Error("exit status 1") : Status(), truncated};
    };
    auto agent = New(c);
    EXPECT_TRUE(agent.ok());
    return agent.value();
  }
  // Each call builds a new agent from ValidConfig, so the runner always sees the default binary
  // and declaration.
  response Execute(const request& req) { return MakeAgent()->execute(Context::Background(), req); }

  int calls = 0;
  std::string last_name;
  std::vector<std::string> last_args;
  std::optional<Context::Clock::time_point> last_deadline;
  // With these defaults a run succeeds and prints an empty object.
  std::string output = "{}";
  bool failed = false;
  bool truncated = false;
};

// The expected argument list: the per-action arguments followed by the 18 declaration values of
// ValidConfig.
std::vector<std::string> WithDeclaration(std::vector<std::string> args) {
  for (auto& a : ValidConfig().declaration()) args.push_back(a);
  return args;
}

// Refused requests echo Action, Scope and Job exactly as given and never reach the runner.
// Matching is exact and case-sensitive, and the action is checked before the scope, which is
// checked before the job; the both/bad job case shows this. A job id is refused at 65 characters
// and for '.', space, non-ASCII bytes, a newline or NUL. "-scope" is accepted because it is passed
// only as the value after -job.
TEST_F(ExecuteTest, RefusalsRunNothingAndEchoTheRequest) {
  // A one-byte string holding NUL; appending it shows that values are compared whole rather than
  // as C strings.
  const std::string nul("\0", 1);
  struct Case {
    request req;
    std::string error;
  } cases[] = {
      {{"", "", ""}, "unsupported action"},
      {{"Capture", "internal", ""}, "unsupported action"},
      {{"STATUS", "", ""}, "unsupported action"},
      {{"status" + nul, "", ""}, "unsupported action"},
      {{"delete", "internal", "j1"}, "unsupported action"},
      {{"capture", "", ""}, "scope must be internal or external"},
      {{"capture", "External", ""}, "scope must be internal or external"},
      {{"capture", "internal" + nul, ""}, "scope must be internal or external"},
      {{"capture", "both", "bad job"}, "scope must be internal or external"},
      {{"capture", "internal", std::string(65, 'a')}, "invalid job id"},
      {{"capture", "external", "a.b"}, "invalid job id"},
      {{"capture", "internal", "a b"}, "invalid job id"},
      {{"capture", "internal", "j\xc3\xa9"}, "invalid job id"},
      {{"capture", "internal", "job\n"}, "invalid job id"},
      {{"capture", "internal", "job" + nul}, "invalid job id"},
      {{"capture", "internal", "-scope"}, ""},  // a valid id, passed as a value
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.req.Action + "/" + tc.req.Scope + "/" + tc.req.Job);
    // calls is reset for each case because the fixture lives through the whole loop.
    calls = 0;
    response r = Execute(tc.req);
    EXPECT_EQ(r.Action, tc.req.Action);
    EXPECT_EQ(r.Scope, tc.req.Scope);
    EXPECT_EQ(r.Job, tc.req.Job);
    if (tc.error.empty()) {
      EXPECT_TRUE(r.OK);
      EXPECT_EQ(calls, 1);
    } else {
      EXPECT_FALSE(r.OK);
      EXPECT_EQ(r.Error, tc.error);
      EXPECT_FALSE(r.Payload.has_value());
      EXPECT_EQ(calls, 0);
    }
  }
}

// The controller only ever sees a fixed argument list. status and recover take no scope or job, so
// a job sent with status is dropped. capture adds -scope, and adds -job only when the job is
// non-empty. The declaration always follows.
TEST_F(ExecuteTest, ArgumentsAreTheWhitelistThenTheDeclaration) {
  struct Case {
    request req;
    std::vector<std::string> args;
  } cases[] = {
      {{"status", "internal", "j1"}, {"status"}},
      {{"recover", "external", ""}, {"recover"}},
      {{"capture", "internal", ""}, {"capture", "-scope", "internal"}},
      {{"capture", "external", "Job_01-x"}, {"capture", "-scope", "external", "-job", "Job_01-x"}},
      {{"capture", "internal", std::string(64, 'z')},
       {"capture", "-scope", "internal", "-job", std::string(64, 'z')}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.req.Action);
    response r = Execute(tc.req);
    EXPECT_TRUE(r.OK) << r.Error;
    EXPECT_EQ(last_name, "orvelctl");
    EXPECT_EQ(last_args, WithDeclaration(tc.args));
  }
}

// On failure the output is trimmed of leading and trailing white space, Unicode white space
// included. The result becomes Error if it is non-empty and at most 2000 bytes; otherwise Error is
// "operation failed". Trimming stops at a byte that is not valid UTF-8. The 2000-byte limit is
// counted after trimming, so 2000 x's padded with three white-space bytes pass while 2001 bytes do
// not.
TEST_F(ExecuteTest, FailureMapsTrimmedOutputOrFixedText) {
  const std::string k2000(2000, 'x');
  struct Case {
    const char* name;
    std::string output;
    std::string error;
  } cases[] = {
      {"empty", "", "operation failed"},
      {"white space only", " \t\r\n\v\f", "operation failed"},
      {"unicode space only", "\xc2\xa0\xe3\x80\x80\xe2\x80\xa8", "operation failed"},
      {"trimmed", "\n  disk full \n", "disk full"},
      {"unicode space trimmed",
       "\xc2\x85\xe2\x80\x83"
       "boom\xe2\x80\xaf\xef\xbb\xbf",
       "boom\xe2\x80\xaf\xef\xbb\xbf"},
      {"invalid byte stops the trim", "\xa0 boom \xff", "\xa0 boom \xff"},
      {"one byte", "x", "x"},
      {"2000 bytes", k2000, k2000},
      {"2000 bytes after trimming", "  " + k2000 + "\n", k2000},
      {"2001 bytes", k2000 + "y", "operation failed"},
      {"inner white space kept", "a \n b", "a \n b"},
      {"json is still an error", "{\"e\":1}", "{\"e\":1}"},
  };
  // failed is set once for all cases, so every run reports exit status 1.
  failed = true;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    output = tc.output;
    // status with empty scope and job is never refused, so every case reaches the runner.
    response r = Execute({"status", "", ""});
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Error, tc.error);
    EXPECT_FALSE(r.Payload.has_value());
  }
}

// On success the output is re-encoded compactly when the whole of it, apart from JSON white space,
// is exactly one JSON value. Plain text, two values, JSON followed by a log line, or a leading \v
// all fall back to "{}". Error stays empty either way.
TEST_F(ExecuteTest, SuccessRelaysOneJsonValueOrAnEmptyObject) {
  struct Case {
    const char* name;
    std::string output;
    std::string payload;
  } cases[] = {
      {"object", "{\"state\":\"sealed\"}", "{\"state\":\"sealed\"}"},
      {"indented with newline", "{\n  \"a\": [1, 2]\n}\n", "{\"a\":[1,2]}"},
      {"scalar", "42", "42"},
      {"empty", "", "{}"},
      {"text", "all good", "{}"},
      {"two values", "{} {}", "{}"},
      {"json then a log line", "{\"a\":1}\nwarning: slow disk\n", "{}"},
      {"non-json white space around", "\v{}", "{}"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    output = tc.output;
    response r = Execute({"recover", "", ""});
    EXPECT_TRUE(r.OK);
    EXPECT_EQ(r.Error, "");
    ASSERT_TRUE(r.Payload.has_value());
    EXPECT_EQ(*r.Payload, tc.payload);
  }
}

// The beginning of a longer output can look like a whole JSON value or a
// short message; neither may be relayed.
TEST_F(ExecuteTest, TruncatedOutputIsNeitherPayloadNorMessage) {
  struct Case {
    bool failed;
    std::string output;
  } cases[] = {
      {false, "{\"state\":\"sealed\"}"},
      {false, ""},
      {true, "disk full"},
      {true, ""},
  };
  // With truncated set, a success always gives "{}" and a failure always gives "operation failed",
  // whatever the output says.
  truncated = true;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.output + (tc.failed ? " (failed)" : ""));
    failed = tc.failed;
    output = tc.output;
    response r = Execute({"status", "", ""});
    EXPECT_EQ(r.OK, !tc.failed);
    EXPECT_EQ(r.Error, tc.failed ? "operation failed" : "");
    EXPECT_EQ(r.Payload, tc.failed ? std::nullopt : std::optional<std::string>("{}"));
  }
}

// The recorded deadline must lie between start plus bound and end plus bound of this execute call.
// That places it at 3 minutes after the operation began, not after any earlier point.
TEST_F(ExecuteTest, BoundIsMaxDurationFromTheStartOfTheOperation) {
  Config c = ValidConfig();
  c.MaxDuration = 3 * kMinute;
  auto agent = MakeAgent(c);
  const auto before = Context::Clock::now();
  (void)agent->execute(Context::Background(), {"status", "", ""});
  const auto after = Context::Clock::now();
  ASSERT_TRUE(last_deadline.has_value());
  EXPECT_GE(*last_deadline, before + std::chrono::minutes(3));
  EXPECT_LE(*last_deadline, after + std::chrono::minutes(3));
}

// The operation's context is derived from the serving context. Cancelling serving ends a running
// operation, and an execute started afterwards gets a context that is already done. Both runs give
// empty output, so Error is the fixed text.
TEST(ExecuteCancelTest, EndOfServingEndsTheRunningOperation) {
  auto serving = Context::WithCancel(Context::Background());
  Config c = ValidConfig();
  std::shared_ptr<Context> seen;
  c.Run = [&](const std::shared_ptr<Context>& ctx, const std::string&,
              const std::vector<std::string>&) {
    seen = ctx;
    EXPECT_FALSE(ctx->Done());
    serving->Cancel();  // a stop signal mid-operation
    EXPECT_TRUE(ctx->Done());
    return RunOutcome{"", Status::Error("signal: killed")};
  };
  auto agent = New(c).value();
  response r = agent->execute(serving, {"status", "", ""});
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "operation failed");
  ASSERT_TRUE(seen);

  // After the end of serving, an operation's context is born ended.
  c.Run = [&](const std::shared_ptr<Context>& ctx, const std::string&,
              const std::vector<std::string>&) {
    EXPECT_TRUE(ctx->Done());
    return RunOutcome{"", Status::Error("context canceled")};
  };
  // A fresh agent with the second hook is handed the serving context that is already cancelled.
  EXPECT_EQ(New(c).value()->execute(serving, {"recover", "", ""}).Error, "operation failed");
}

// Six operations and one refusal all pass through execute's mutex. The hook records the peak
// number of runs active at once and blocks until released.
TEST(ExecuteLockTest, OperationsNeverOverlapAndRefusalsWaitTheirTurn) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  Config c = ValidConfig();
  c.Run = [&](const std::shared_ptr<Context>&, const std::string&,
              const std::vector<std::string>&) {
    // This raises most to now unless another thread has already stored a larger value.
    // compare_exchange_weak reloads prev on failure, so the loop ends once most is at least now.
    int now = ++running;
    int prev = most.load();
    while (now > prev && !most.compare_exchange_weak(prev, now)) {
    }
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return release; });
    --running;
    return RunOutcome{"{}", Status()};
  };
  auto agent = New(c).value();

  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      // Odd i sends status and even i sends recover; both pass the refusal checks and reach the
      // hook.
      request req{i % 2 ? "status" : "recover", "", ""};
      (void)agent->execute(Context::Background(), req);
    });
  }
  // Once an operation holds the lock until released, a refusal cannot be
  // answered before it.
  while (running.load() == 0) std::this_thread::yield();
  // The refusal needs no controller, yet it still waits for mu, so it cannot finish while a
  // blocked operation holds it.
  std::thread refusal([&] {
    if (agent->execute(Context::Background(), {"bogus", "", ""}).Error == "unsupported action") {
      ++refused;
    }
  });
  // 20 ms gives the refusal thread time to answer if it were not blocked, so refused still being 0
  // shows that it waited.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(refused.load(), 0);
  {
    // release is set under m so that a hook cannot miss it between its check and its wait.
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  refusal.join();
  EXPECT_EQ(refused.load(), 1);
  // most equal to 1 shows that no two runs ever overlapped.
  EXPECT_EQ(most.load(), 1);
}

}  // namespace
}  // namespace orvelagent
