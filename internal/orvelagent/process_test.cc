/*
 * Tests LookPath's PATH search, CheckController's error texts and RunProcess's capture of output,
 * exit status, signals, time bound, output cap, environment and start state, steering the kStandin
 * program through environment variables. ProcessTest builds a scratch directory for each test and
 * makes it the working directory. ScopedEnv puts PATH and other variables back between cases. Most
 * cases run from tables, and many end by checking that no child is left unreaped. The death test
 * runs in a process of its own, because after KillRunningChildren every later start is refused.
 */
#include "orvelagent/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace orvelagent {
namespace {

using namespace std::chrono_literals;

// Path of the helper program, fixed at build time by the ORVELCTL_STANDIN macro; Run starts it
// directly, and SetUp links to it from the scratch directory.
const std::string kStandin = ORVELCTL_STANDIN;

// A file that does not exist yet reads as an empty string, so the death test can poll a log before
// the helper has created it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Used to prove that a run never started: the helper would have created the log named by
// STANDIN_LOG.
bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

void WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  std::ofstream(path, std::ios::binary) << data;
  // chmod sets the exact mode, whatever the umask left on the newly created file.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// True when the test process has no child left, reaped or not.
bool NoChildrenLeft() {
  // Cleared first so that a stale ECHILD from an earlier call cannot be mistaken for this call's.
  errno = 0;
  // waitpid returns 0 while a child still runs, and a pid when an exited child was waiting,
  // reaping it as it does so; only -1 with ECHILD means there is no child at all.
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// The value of one "Name:" line of /proc/self/status.
std::string StatusField(const std::string& status, const std::string& name) {
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);) {
    // A prefix test: "SigBlk:\t0000000000000000" yields "0000000000000000", skipping the name, the
    // colon and the tab.
    if (line.rfind(name + ":\t", 0) == 0) return line.substr(name.size() + 2);
  }
  // "?" marks a field that is not there.
  return "?";
}

// Restores one environment variable when it goes.
class ScopedEnv {
 public:
  // Only saves the current value; std::optional tells a variable that is unset from one set to the
  // empty string.
  explicit ScopedEnv(const char* name) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
  }
  // nullopt unsets the variable for the object's lifetime; any other value sets it.
  ScopedEnv(const char* name, std::optional<std::string> value) : ScopedEnv(name) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Restores the saved value, or unsets the variable if it was absent at construction.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // The name is not copied, so it must outlive the object; every caller here passes a string
  // literal.
  const char* name_;
  std::optional<std::string> old_;
};

// A scratch directory, which is also the working directory, holding:
//   tool, both  executable files;  plain  not executable;  dir/  a directory;
//   junk  executable but not a program;
//   orvelctl_standin  a link to the stand-in;
// and other/ with executable files named dir, plain and both.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, which is why this is a writable array and not a
    // literal.
    char tmpl[] = "/tmp/orvelproc.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    other_ = dir_ + "/other";
    const std::string script = "#!/bin/sh\nexit 0\n";
    WriteFile(dir_ + "/tool", script, 0755);
    WriteFile(dir_ + "/both", script, 0755);
    WriteFile(dir_ + "/plain", script, 0644);
    WriteFile(dir_ + "/junk", "not a program\n", 0755);
    ASSERT_EQ(::mkdir((dir_ + "/dir").c_str(), 0755), 0);
    // The link lets tests start the helper by a bare name found through "." in PATH.
    ASSERT_EQ(::symlink(kStandin.c_str(), (dir_ + "/orvelctl_standin").c_str()), 0);
    ASSERT_EQ(::mkdir(other_.c_str(), 0755), 0);
    // These names shadow the scratch entries dir and plain, which cannot run, and both, which can,
    // so LookPath cases show whether the scratch entry is passed over or chosen first.
    for (const char* name : {"dir", "plain", "both"}) {
      WriteFile(other_ + "/" + name, script, 0755);
    }
    // The old working directory is saved, and TearDown returns to it before the scratch directory
    // is removed.
    ASSERT_NE(::getcwd(cwd_, sizeof cwd_), nullptr);
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    // Not created here; tests pass it as STANDIN_LOG and use its existence as evidence that the
    // helper started.
    log_ = dir_ + "/log";
  }
  void TearDown() override {
    ASSERT_EQ(::chdir(cwd_), 0);
    std::filesystem::remove_all(dir_);
  }

  // Replaces $1 with the scratch directory and $2 with other/.
  std::string Expand(std::string s) const {
    // Each pass replaces the first "$1" that is left. The loop ends because the inserted path
    // holds no "$".
    for (size_t at; (at = s.find("$1")) != std::string::npos;) s.replace(at, 2, dir_);
    for (size_t at; (at = s.find("$2")) != std::string::npos;) s.replace(at, 2, other_);
    return s;
  }

  // The stand-in, steered by env, under a bound.
  static RunOutcome Run(const std::vector<std::string>& env,
                        std::chrono::nanoseconds bound = 1min) {
    // Runs with no arguments and exactly the entries in env. The default bound of one minute is
    // far above what any case that is meant to finish needs.
    return RunProcess(Context::WithTimeout(Context::Background(), bound), kStandin, {}, env);
  }

  std::string dir_, other_, log_;
  char cwd_[4096];
  // Restores PATH after every test, since many cases change it.
  ScopedEnv path_{"PATH"};
};

// Each key keeps only its last entry, at that entry's position: for A=1,B=2,A=3,C=4,B=5, A=1 and
// B=2 drop, leaving A=3,C=4,B=5. The key ends at the first "=", so "=x" has the empty key.
TEST(DedupEnvTest, KeepsLastOfEachKeyWhereItStands) {
  struct Case {
    std::vector<std::string> in, want;
  } cases[] = {
      {{}, {}},
      {{"A=1", "B=2", "A=3", "C=4", "B=5"}, {"A=3", "C=4", "B=5"}},
      {{"ORVELCTL_AGENT=0", "HOME=/h", "ORVELCTL_AGENT=1"}, {"HOME=/h", "ORVELCTL_AGENT=1"}},
      {{"A=1", "a=2"}, {"A=1", "a=2"}},             // keys keep their case
      {{"A=x=y", "A=z", "AB=1"}, {"A=z", "AB=1"}},  // key ends at the first "="
      {{"A=", "A=1", "A="}, {"A="}},
      {{"=x", "=y"}, {"=y"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DedupEnv(c.in), c.want) << ::testing::PrintToString(c.in);
  }
}

// Errors read exec: "name": reason. "." in PATH, written out or as an empty element, is searched
// but refused rather than skipped.
TEST_F(ProcessTest, LookPath) {
  const std::string kNotFound = "executable file not found in $PATH";
  const std::string kRelative = "cannot run executable found relative to current directory";
  struct Case {
    std::optional<std::string> path;  // unset when absent
    std::string name, want, want_err;
  } cases[] = {
      {"$1", "x/tool", "x/tool", ""},  // a "/" skips the lookup, missing or not
      {"/nonexistent:$1", "tool", "$1/tool", ""},
      {"$2:$1", "both", "$2/both", ""},    // first match wins
      {"$1:$2", "dir", "$2/dir", ""},      // a directory is no match
      {"$1:$2", "plain", "$2/plain", ""},  // nor is a file without execute rights
      {":$2", "plain", "$2/plain", ""},    // ./plain is passed over, not refused
      {"$1:$2", "nope", "", kNotFound},
      {"$1", "", "", kNotFound},
      {":$2", "tool", "", kRelative},  // an empty element is "."
      {":", "tool", "", kRelative},
      {"$2:.", "tool", "", kRelative},
      {"dir/..:$2", "tool", "", kRelative},
      // Unset or empty: no search path at all, neither a built-in one nor ".".
      {std::nullopt, "sh", "", kNotFound},
      {std::nullopt, "tool", "", kNotFound},
      {"", "tool", "", kNotFound},
      {std::nullopt, "/bin/sh", "/bin/sh", ""},
      {"", "./tool", "./tool", ""},
  };
  for (const Case& c : cases) {
    // A case with no path unsets PATH for that case only; the fixture's path_ restores it at the
    // end.
    ScopedEnv path("PATH", c.path ? std::optional(Expand(*c.path)) : std::nullopt);
    Result<std::string> got = LookPath(c.name);
    SCOPED_TRACE("PATH=" + c.path.value_or("(unset)") + " name=" + c.name);
    if (c.want_err.empty()) {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(got.value(), Expand(c.want));
    } else {
      ASSERT_FALSE(got.ok()) << got.value();
      // Compared against the raw name, not the expanded one, since the name is echoed back as
      // given.
      EXPECT_EQ(got.status().message(), "exec: \"" + c.name + "\": " + c.want_err);
    }
  }
}

// Errors read "controller <name>: <reason>" with the system's lower-case error text. Bare names go
// through the PATH lookup, and links are followed to their targets.
TEST_F(ProcessTest, CheckControllerNamesThePathAndTheReason) {
  // A link to a missing target, which must fail the same way as a missing file.
  ASSERT_EQ(::symlink("nowhere", (dir_ + "/dangling").c_str()), 0);
  struct Case {
    std::optional<std::string> path;  // unset when absent
    std::string name, want_err;       // want_err empty: the check passes
  } cases[] = {
      {"$1", "$1/tool", ""},
      {"$1", "$1/orvelctl_standin", ""},  // through a link
      {"/nonexistent:$1", "tool", ""},
      {"$1", "tool", ""},
      {"$1", "$1/missing", "controller $1/missing: no such file or directory"},
      {"$1", "$1/dangling", "controller $1/dangling: no such file or directory"},
      {"$1", "$1/tool/x", "controller $1/tool/x: not a directory"},
      {"$1", "$1/plain", "controller $1/plain: permission denied"},
      {"$1", "$1/dir", "controller $1/dir: is a directory"},
      {"$1", "/dev/null", "controller /dev/null: not a regular file"},
      {"$1", "plain", "controller plain: executable file not found in $PATH"},
      {"$2", "missing", "controller missing: executable file not found in $PATH"},
      {std::nullopt, "true", "controller true: executable file not found in $PATH"},
      {"", "true", "controller true: executable file not found in $PATH"},
      {".", "tool", "controller tool: cannot run executable found relative to current directory"},
  };
  for (const Case& c : cases) {
    ScopedEnv path("PATH", c.path ? std::optional(Expand(*c.path)) : std::nullopt);
    SCOPED_TRACE("PATH=" + c.path.value_or("(unset)") + " name=" + c.name);
    EXPECT_EQ(CheckController(Expand(c.name)).message(), Expand(c.want_err));
  }
}

TEST_F(ProcessTest, OutputAndExit) {
  // 20 MiB in all: two quotes around 20971518 'x' bytes, the shape that STANDIN_BYTES writes.
  const std::string big = "\"" + std::string(20 * 1024 * 1024 - 2, 'x') + "\"";
  struct Case {
    const char* what;
    std::vector<std::string> env;
    std::string want_output, want_err;
  } cases[] = {
      {"json on stdout",
       {"STANDIN_STDOUT={\"state\":\"idle\",\"n\":[1,2]}\n"},
       "{\"state\":\"idle\",\"n\":[1,2]}\n",
       ""},
      {"nothing at all", {}, "", ""},
      {"stderr then exit 3",
       {"STANDIN_STDERR=capture refused\n", "STANDIN_EXIT=3"},
       "capture refused\n",
       "exit status 3"},
      {"interleaved writes",
       {"STANDIN_SCRIPT=o:one\\n;e:two\\n;o:three\\n;e:four"},
       "one\ntwo\nthree\nfour",
       ""},
      {"death by its own signal",
       {"STANDIN_STDOUT=half", "STANDIN_KILL_SELF=15"},
       "half",
       "signal: terminated"},
      {"many pipefuls, past the large-buffer growth",
       {"STANDIN_BYTES=" + std::to_string(big.size())},
       big,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunOutcome r = Run(c.env);
    // Sizes are compared first, and the contents only as a boolean with 200 bytes of context, so
    // that a mismatch does not print 20 MiB.
    EXPECT_EQ(r.output.size(), c.want_output.size());
    EXPECT_TRUE(r.output == c.want_output) << r.output.substr(0, 200);
    // stdout and stderr arrive in one stream, in write order. A nonzero exit reads "exit status
    // N"; death by a signal reads "signal: <name>".
    EXPECT_EQ(r.err.message(), c.want_err);
  }
  // Every run, including the killed one, must have been reaped.
  EXPECT_TRUE(NoChildrenLeft());
}

// Errors after the lookup carry "fork/exec <path>:", and lookup errors carry "exec:". A directory
// fails with permission denied, and a non-program with exec format error.
TEST_F(ProcessTest, StartFailuresStartNothing) {
  struct Case {
    std::string path, name, want_err;
  } cases[] = {
      {"$1", "/nonexistent/orvelctl", "fork/exec /nonexistent/orvelctl: no such file or directory"},
      {"$1", "$1/plain", "fork/exec $1/plain: permission denied"},
      {"$1", "$1/dir", "fork/exec $1/dir: permission denied"},
      {"$1", "$1/junk", "fork/exec $1/junk: exec format error"},
      {"$2", "orvelctl_nowhere", "exec: \"orvelctl_nowhere\": executable file not found in $PATH"},
      // The working directory holds the stand-in: found, but refused.
      {".:$2", "orvelctl_standin",
       "exec: \"orvelctl_standin\": cannot run executable found relative to "
       "current directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv path("PATH", Expand(c.path));
    RunOutcome r =
        RunProcess(Context::Background(), Expand(c.name), {"status"}, {"STANDIN_LOG=" + log_});
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.err.message(), Expand(c.want_err));
  }
  EXPECT_FALSE(Exists(log_));
  EXPECT_TRUE(NoChildrenLeft());
}

TEST_F(ProcessTest, EndedContextStartsNothing) {
  auto cancelled = Context::WithCancel(Context::Background());
  cancelled->Cancel();
  // A deadline already 1 ms in the past.
  auto expired = Context::WithDeadline(Context::Background(), Context::Clock::now() - 1ms);
  for (const auto& ctx : {cancelled, expired}) {
    RunOutcome r = RunProcess(ctx, kStandin, {}, {"STANDIN_LOG=" + log_});
    EXPECT_EQ(r.output, "");
    // Only the failure is checked, not its text.
    EXPECT_FALSE(r.err.ok());
  }
  EXPECT_FALSE(Exists(log_));
}

TEST_F(ProcessTest, MarkerArrivesOnceAndLastWithArgumentsIntact) {
  // The parent holds ORVELCTL_AGENT=0, so the test shows it does not also reach the child next to
  // the "1".
  ScopedEnv marker("ORVELCTL_AGENT", "0");
  ScopedEnv log("STANDIN_LOG", log_);
  // Puts the helper's own directory first, so the bare name below is found through PATH.
  ScopedEnv path(
      "PATH", std::filesystem::path(kStandin).parent_path().string() + ":" + std::getenv("PATH"));
  const std::vector<std::string> env = EnvironWith("ORVELCTL_AGENT=1");
  RunOutcome r = RunProcess(Context::Background(), "orvelctl_standin",
                            {"status", "-project", "a b", "q\"uote", ""}, env);
  ASSERT_TRUE(r.err.ok()) << r.err.message() << r.output;
  // The log shows argv0 as given, every argument unchanged (the one with a space, the quote and
  // the empty one), exactly one ORVELCTL_AGENT value, "1", in last place, and as many environment
  // entries as env holds.
  EXPECT_EQ(ReadFile(log_),
            "{\"argv0\":\"orvelctl_standin\","
            "\"args\":[\"status\",\"-project\",\"a b\",\"q\\\"uote\",\"\"],"
            "\"agent\":[\"1\"],\"agent_last\":true,\"env\":" +
                std::to_string(env.size()) + "}\n");
}

// After 200 ms the child is killed ("signal: killed"). Whatever it wrote first is kept, and
// closing its output does not end the run early.
TEST_F(ProcessTest, BoundKillsAndKeepsWhatWasWritten) {
  struct Case {
    const char* what;
    std::vector<std::string> env;
    std::string want_output;
  } cases[] = {
      {"still writing", {"STANDIN_STDOUT=partial\n", "STANDIN_SLEEP_MS=60000"}, "partial\n"},
      {"output closed, still running",
       {"STANDIN_STDOUT=bye\n", "STANDIN_CLOSE_OUTPUT=1", "STANDIN_SLEEP_MS=60000"},
       "bye\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunOutcome r = Run(c.env, 200ms);
    EXPECT_EQ(r.output, c.want_output);
    EXPECT_EQ(r.err.message(), "signal: killed");
    EXPECT_TRUE(NoChildrenLeft());
  }
}

TEST_F(ProcessTest, GrandchildHoldingOutputDoesNotHoldTheAnswer) {
  const std::string pidfile = dir_ + "/grandchild";
  const auto start = std::chrono::steady_clock::now();
  // The grandchild keeps the output pipe open for 60 s after the child exits.
  RunOutcome r = Run(
      {"STANDIN_GRANDCHILD_MS=60000", "STANDIN_GRANDCHILD_PIDFILE=" + pidfile, "STANDIN_STDOUT={}"},
      1min);
  const auto took = std::chrono::steady_clock::now() - start;
  pid_t grandchild = 0;
  ASSERT_EQ(std::sscanf(ReadFile(pidfile).c_str(), "grandchild %d\n", &grandchild), 1);
  EXPECT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.output, "{}");
  EXPECT_FALSE(r.truncated);
  // Far below the grandchild's 60 s: the run ends when the child exits.
  EXPECT_LT(took, 30s) << "waited for the grandchild";  // a safety bound, not a target
  // kill with signal 0 only probes; success means the grandchild is still alive, so it was never
  // signalled. It is killed on the next line so it does not outlive the test.
  EXPECT_EQ(::kill(grandchild, 0), 0) << "only the child itself is ever signalled";
  EXPECT_TRUE(NoChildrenLeft());
  ::kill(grandchild, SIGKILL);
}

TEST_F(ProcessTest, GrandchildOutputIsWaitedForWithinBound) {
  RunOutcome r = Run({"STANDIN_GRANDCHILD_MS=100"});
  EXPECT_TRUE(r.err.ok()) << r.err.message();
  // Everything after the first line. A grandchild that finishes within the bound gets its output
  // waited for.
  EXPECT_EQ(r.output.substr(r.output.find('\n') + 1), "grandchild done\n");
}

// Output past kMaxOutput is dropped and truncated is set, but the child is neither stopped nor
// failed for it: its own exit status or the bound decides err.
TEST_F(ProcessTest, OutputIsKeptUpToTheCap) {
  struct Case {
    const char* what;
    std::vector<std::string> env;
    std::chrono::nanoseconds bound;
    std::string want_err;
    size_t want_size;
    bool want_truncated;
  } cases[] = {
      {"exactly the cap",
       {"STANDIN_BYTES=" + std::to_string(kMaxOutput)},
       1min,
       "",
       kMaxOutput,
       false},
      {"one byte more",
       {"STANDIN_BYTES=" + std::to_string(kMaxOutput + 1)},
       1min,
       "",
       kMaxOutput,
       true},
      // Not killed for talking: it runs on until the bound.
      {"without end", {"STANDIN_ENDLESS=1"}, 2s, "signal: killed", kMaxOutput, true},
      {"failing past the cap",
       {"STANDIN_BYTES=" + std::to_string(kMaxOutput + 1), "STANDIN_EXIT=4"},
       1min,
       "exit status 4",
       kMaxOutput,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunOutcome r = Run(c.env, c.bound);
    EXPECT_EQ(r.err.message(), c.want_err);
    EXPECT_EQ(r.output.size(), c.want_size);
    EXPECT_EQ(r.truncated, c.want_truncated);
    // The beginning is what is kept: of a JSON string, the closing quote goes.
    const char fill = c.env[0] == "STANDIN_ENDLESS=1" ? 'y' : 'x';
    EXPECT_EQ(r.output.find_first_not_of(fill, 1),
              c.want_truncated ? std::string::npos : c.want_size - 1);
    EXPECT_TRUE(NoChildrenLeft());
  }
}

// The agent changes its own signal state and descriptor limit after start-up
// and holds descriptors of its own; none of that may reach the child.
TEST_F(ProcessTest, ChildStartsFromTheAgentsStartState) {
  struct sigaction ign {
  }, handler{}, old_usr1{}, old_usr2{}, old_hup{};
  ign.sa_handler = SIG_IGN;
  handler.sa_handler = [](int) {};
  ASSERT_EQ(::sigaction(SIGUSR2, &ign, &old_usr2), 0);
  // Records the state that children are started from; the changes below come after it.
  RememberStartState();
  const std::string start_ignored = StatusField(ReadFile("/proc/self/status"), "SigIgn");
  rlimit start_nofile{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &start_nofile), 0);

  // Now change all of it, as the running agent may.
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old_mask), 0);
  ASSERT_EQ(::sigaction(SIGUSR1, &ign, &old_usr1), 0);
  ASSERT_EQ(::sigaction(SIGHUP, &handler, &old_hup), 0);
  rlimit changed = start_nofile;
  // Soft limit raised to the hard one if it can be, else lowered by one, so it differs either way:
  // 1024 of 4096 becomes 4096; 4096 of 4096 becomes 4095.
  changed.rlim_cur = start_nofile.rlim_cur < start_nofile.rlim_max ? start_nofile.rlim_max
                                                                   : start_nofile.rlim_cur - 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &changed), 0);
  // Every agent descriptor is close-on-exec; make the test process's own so
  // too, then hold a few more of the kinds the agent holds.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    // Descriptors inherited from the test harness become close-on-exec too, so any descriptor
    // reaching the child would be one RunProcess let through.
    if (fd > 2) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  auto ctx = Context::WithTimeout(Context::Background(), 1min);
  // One more descriptor held during the run; it must not appear among the child's.
  UniqueFd held(::open("/dev/null", O_RDWR | O_CLOEXEC));

  const std::string report = dir_ + "/report";
  RunOutcome r = RunProcess(ctx, kStandin, {}, {"STANDIN_REPORT=" + report});

  // The child shared the agent's memory until its exec; its resets were its
  // own.
  struct sigaction now {};
  sigset_t mask_now;
  rlimit nofile_now{};
  ::sigaction(SIGUSR1, nullptr, &now);
  // The parent's own state is untouched by the run: the child's resets took place only in the
  // child.
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  ::sigaction(SIGHUP, nullptr, &now);
  EXPECT_EQ(now.sa_handler, handler.sa_handler);
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask_now);
  EXPECT_TRUE(sigismember(&mask_now, SIGTERM));
  ::getrlimit(RLIMIT_NOFILE, &nofile_now);
  EXPECT_EQ(nofile_now.rlim_cur, changed.rlim_cur);

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::sigaction(SIGUSR2, &old_usr2, nullptr);
  ::sigaction(SIGHUP, &old_hup, nullptr);
  ::setrlimit(RLIMIT_NOFILE, &start_nofile);
  // Recorded again so that later tests start children from the restored state.
  RememberStartState();

  ASSERT_TRUE(r.err.ok()) << r.err.message() << r.output;
  const std::string got = ReadFile(report);
  std::istringstream in(got);
  std::vector<std::string> fds;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("fd ", 0) == 0) fds.push_back(line);
  }
  // Exactly descriptors 0, 1 and 2 reach the child.
  ASSERT_EQ(fds.size(), 3u) << got;
  EXPECT_EQ(fds[0], "fd 0 /dev/null r");
  EXPECT_EQ(fds[1].substr(0, 11), "fd 1 pipe:[") << got;
  // substr(5) drops "fd 1 ", so fd 2 must name the same pipe as fd 1.
  EXPECT_EQ(fds[2], "fd 2 " + fds[1].substr(5)) << "one pipe for both";
  // The blocked SIGTERM did not reach the child; neither did the SIGUSR1 ignored after the start
  // state was recorded.
  EXPECT_EQ(StatusField(got, "SigBlk"), "0000000000000000");
  EXPECT_EQ(StatusField(got, "SigIgn"), start_ignored);
  EXPECT_NE(start_ignored, "0000000000000000") << "SIGUSR2 ignored at start stays so";
  EXPECT_NE(got.find("nofile " + std::to_string(start_nofile.rlim_cur) + "\n"), std::string::npos)
      << got;
}

// Four overlapping runs, each sleeping 50 ms; each result slot is sized in advance and written by
// one thread only.
TEST_F(ProcessTest, ConcurrentRunsKeepTheirOwnOutput) {
  std::vector<RunOutcome> results(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&results, i] {
      results[i] = Run({"STANDIN_STDOUT=run " + std::to_string(i), "STANDIN_SLEEP_MS=50"});
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_TRUE(results[i].err.ok()) << results[i].err.message();
    EXPECT_EQ(results[i].output, "run " + std::to_string(i));
  }
  EXPECT_TRUE(NoChildrenLeft());
}

using ProcessDeathTest = ProcessTest;

// In a process of its own: the runner stays closed afterwards.
TEST_F(ProcessDeathTest, KillRunningChildrenKillsAndRefusesLaterStarts) {
  // The threadsafe style runs the death test in a freshly started copy of the test binary, so the
  // runner's closed state never reaches the other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exits 0 with an empty list of problems only when the first run was killed, the later one
  // failed without output, the log holds a single start line and no child is left.
  EXPECT_EXIT(
      {
        RunOutcome first;
        std::thread runner([&] {
          first = RunProcess(Context::Background(), kStandin, {},
                             {"STANDIN_LOG=" + log_, "STANDIN_SLEEP_MS=60000"});
        });
        while (ReadFile(log_).find('\n') == std::string::npos) {
          ::usleep(1000);  // until the stand-in has logged its start
        }
        KillRunningChildren();
        runner.join();
        RunOutcome later = RunProcess(Context::Background(), kStandin, {}, {"STANDIN_LOG=" + log_});
        const std::string log = ReadFile(log_);
        std::string wrong;
        if (first.err.message() != "signal: killed") wrong += " first:" + first.err.message();
        if (later.err.ok() || !later.output.empty()) wrong += " later:" + later.output;
        if (std::count(log.begin(), log.end(), '\n') != 1) wrong += " log:" + log;
        if (!NoChildrenLeft()) wrong += " children left";
        std::fprintf(stderr, "wrong:%s\n", wrong.c_str());
        std::_Exit(wrong.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "wrong:\n");
}

}  // namespace
}  // namespace orvelagent
