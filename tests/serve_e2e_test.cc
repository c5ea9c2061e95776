// The agent end to end: the real binary, the stand-in controller, a real
// socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <thread>

#include "test_util.h"

namespace {

using testutil::AgentProcess;
using testutil::Exchange;
using testutil::TempDir;

// One line of the agent's log: a "YYYY/MM/DD HH:MM:SS " stamp of 20 characters, any text, and a
// single trailing line feed. Since "." never matches a line feed, a string of two lines fails
// regex_match.
const std::regex kLogLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*\n)");

// The message of the line after the listening line, without its time stamp;
// what precedes it must be the listening line for socket.
std::string FatalMessage(const std::string& err, const std::string& socket) {
  // The first line must be the listening line. If the listening text is missing, find returns
  // npos, which is greater than any nl, so both a missing line and one that only appears later are
  // reported.
  const size_t nl = err.find('\n');
  if (nl == std::string::npos || err.find("orvel agent listening on " + socket) > nl) {
    return "<no listening line in: " + err + ">";
  }
  const std::string fatal = err.substr(nl + 1);
  // Exactly one more line is allowed after the listening line, so a fatal error that is followed
  // by further output fails here.
  if (!std::regex_match(fatal, kLogLine)) return "<not one log line: " + fatal + ">";
  // This drops the 20-character stamp and the final line feed. For "2024/01/02 03:04:05 boom\n"
  // (25 bytes), substr(20, 4) gives "boom".
  return fatal.substr(20, fatal.size() - 21);
}

// The fatal line a start is expected to give when a live socket or a foreign entry occupies the
// path.
std::string InUse(const std::string& socket) {
  return "listen unix " + socket + ": bind: address already in use";
}

// Whether pid has ended, without reaping it.
bool Ended(pid_t pid) {
  // WNOWAIT leaves the child a zombie, so a later WaitFor or AgentProcess::Wait can still collect
  // its status. si_pid stays 0 under WNOHANG while the child runs, which is why it is checked as
  // well as the return value.
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// The exit status of a child started by hand, or 128 + signal number.
int WaitFor(pid_t pid) {
  int st = 0;
  // Any failure, including a pid that was already reaped, gives -1, which no exit status or 128 +
  // signal can equal.
  if (waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// On failure st_ino is forced to 0, and callers compare st_ino with 0 to mean "nothing at that
// path".
struct stat Lstat(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) st.st_ino = 0;
  return st;
}

// A socket bound at path that nobody accepts on; listening when asked.
orvelagent::UniqueFd BindSocket(const std::string& path, bool listening) {
  // The descriptor closes when the returned UniqueFd is dropped. The socket file stays on disk,
  // bound by nobody, which is how a stale socket is made.
  orvelagent::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr is zero-initialised, so a path shorter than sun_path ends with the zero bytes already
  // there.
  path.copy(addr.sun_path, path.size());
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  // A backlog of 8 is enough, because nobody ever accepts on these sockets.
  if (listening && listen(fd.get(), 8) != 0) return {};
  return fd;
}

// With this process as the subreaper of the agent's descendants: whether the
// controller pid was killed. The agent may have reaped it itself before
// exiting; a controller sleeping for a minute can only be gone because it
// was killed.
bool ControllerKilled(pid_t pid) {
  int st = 0;
  // Here this process reaped the controller itself, either as its parent's subreaper or after the
  // agent exited. Only death by SIGKILL counts.
  if (waitpid(pid, &st, 0) == pid) return WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL;
  // ECHILD means someone else, the agent, reaped it. Then kill(pid, 0) failing shows the pid no
  // longer exists.
  return errno == ECHILD && kill(pid, 0) != 0;
}

// dir_ is declared before socket_, so it is built first and socket_ can be derived from its path.
class ServeTest : public ::testing::Test {
 protected:
  // Starts the agent on dir/s/a.sock with the stand-in controller.
  std::unique_ptr<AgentProcess> Start(std::vector<std::string> env = {},
                                      std::vector<std::string> args = {}) {
    // The fixed flags come first and the test's own args are appended after them. Tests rely on
    // this to give their own -max-duration or -binary.
    std::vector<std::string> all = {"-socket",        socket_,         "-binary",
                                    ORVELCTL_STANDIN, "-max-duration", "1m"};
    all.insert(all.end(), args.begin(), args.end());
    // HOME points into the temporary directory, so any path the agent derives from HOME stays
    // inside it.
    env.push_back("HOME=" + dir_.path());
    // Standard error goes to dir_/stderr, which is what Stderr() reads back.
    return std::make_unique<AgentProcess>(all, env, dir_ / "stderr");
  }
  // Used by tests that need a serving agent before doing anything else. A failure to listen is
  // recorded, not fatal, so the test body still runs.
  std::unique_ptr<AgentProcess> StartListening(std::vector<std::string> env = {}) {
    auto agent = Start(std::move(env));
    EXPECT_TRUE(agent->WaitListening(socket_)) << agent->Stderr();
    return agent;
  }

  TempDir dir_;
  // Tests may reassign this before calling Start to use a different socket path.
  std::string socket_ = dir_ / "s/a.sock";
};

TEST_F(ServeTest, StopSignalsEndServingCleanly) {
  // Each stop signal gets a fresh agent, and each must end it with status 0, the socket removed
  // and nothing logged beyond the listening line.
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    auto agent = StartListening();
    agent->Signal(sig);
    EXPECT_EQ(agent->Wait(), 0);
    struct stat st;
    EXPECT_NE(lstat(socket_.c_str(), &st), 0) << "socket file left behind";
    const std::string err = agent->Stderr();
    EXPECT_TRUE(std::regex_match(
        err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"
                        R"(orvel agent listening on )" +
                        socket_ + R"( \(project rovaved071full, writers app\)\n)")))
        << err;
  }
}

// A datagram socket stands in for the service manager of a Type=notify unit.
TEST_F(ServeTest, TellsTheServiceManagerWhenReadyAndWhenStopping) {
  // Both forms of NOTIFY_SOCKET are covered: a filesystem path, and an abstract address marked by
  // a leading "@". The pid keeps the abstract name unique across concurrent test runs.
  for (const std::string& address :
       {dir_ / "notify", "@oa-notify-e2e-" + std::to_string(getpid())}) {
    SCOPED_TRACE(address);
    orvelagent::UniqueFd manager = testutil::BindDatagram(address);
    ASSERT_TRUE(manager) << strerror(errno);
    auto agent = Start({"NOTIFY_SOCKET=" + address});
    // READY=1 must be the first datagram and STATUS=idle the second. The true argument waits for a
    // datagram to arrive.
    EXPECT_EQ(testutil::ReceiveDatagram(manager.get(), true), "READY=1") << agent->Stderr();
    EXPECT_EQ(testutil::ReceiveDatagram(manager.get(), true), "STATUS=idle");
    // Ready means a client can connect now: the socket is there, private.
    struct stat st;
    ASSERT_EQ(lstat(socket_.c_str(), &st), 0) << "READY=1 before the socket exists";
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(Exchange(socket_, R"({"action":"bogus"})"),
              R"({"ok":false,"action":"bogus","error":"unsupported action"})"
              "\n");
    // The false form only looks for a datagram already queued, so nullopt means the exchange above
    // caused no notification.
    EXPECT_EQ(testutil::ReceiveDatagram(manager.get(), false), std::nullopt)
        << "nothing but READY=1 and the status line while serving";

    agent->Signal(SIGTERM);
    // STOPPING=1 must arrive before the agent exits with 0.
    EXPECT_EQ(testutil::ReceiveDatagram(manager.get(), true), "STOPPING=1");
    EXPECT_EQ(agent->Wait(), 0);
  }
}

TEST_F(ServeTest, StopWhileAnotherStartHoldsTheDirectoryEndsTheStart) {
  const std::string dir = dir_ / "s";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  // Another start in progress, as far as the agent can tell.
  orvelagent::UniqueFd held(open(dir.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(flock(held.get(), LOCK_EX), 0);
  const std::string address = dir_ / "notify";
  orvelagent::UniqueFd manager = testutil::BindDatagram(address);
  ASSERT_TRUE(manager) << strerror(errno);
  auto agent = Start({"NOTIFY_SOCKET=" + address});
  // Made private right before the lock is tried.
  ASSERT_TRUE(testutil::Eventually([&] { return (Lstat(dir).st_mode & 07777) == 0700; }));
  agent->Signal(SIGTERM);
  EXPECT_EQ(testutil::ReceiveDatagram(manager.get(), true), "STOPPING=1");
  // A stop while waiting for the lock still counts as a clean stop.
  EXPECT_EQ(agent->Wait(), 0) << agent->Stderr();
  // An agent still waiting for the lock would have gone on to listen once
  // its patience ran out, and said so.
  EXPECT_EQ(testutil::ReceiveDatagram(manager.get(), false), std::nullopt) << "READY=1 after stop";
  EXPECT_EQ(Lstat(socket_).st_ino, 0u) << "socket file left behind";
  const std::string err = agent->Stderr();
  // Exactly one line is logged, and it is the listening line, which is written before the lock is
  // tried.
  EXPECT_TRUE(std::regex_match(err, kLogLine)) << err;
  EXPECT_NE(err.find("orvel agent listening on " + socket_), std::string::npos) << err;
}

TEST_F(ServeTest, RepeatedStopSignalsKeepStatusZero) {
  // The controller sleeps for a minute, so the operation is still running when the signals come.
  auto agent = StartListening({"STANDIN_SLEEP_MS=60000"});
  std::thread client([&] { (void)Exchange(socket_, R"({"action":"status"})"); });
  // The agent has a child once the controller has been started for the client's request.
  EXPECT_TRUE(testutil::Eventually([&] { return !testutil::Children(agent->pid()).empty(); }));
  // Five stop signals alternate between SIGTERM and SIGINT. The later ones arrive during shutdown,
  // and none may change the exit status.
  for (int i = 0; i < 5; ++i) agent->Signal(i % 2 ? SIGINT : SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
  // The client's answer is ignored. The join only waits for the connection to end, which happens
  // once the agent is gone.
  client.join();
}

TEST_F(ServeTest, LeftoversAtTheSocketPathDoNotPreventTheStart) {
  // The directory is already 0700, so only the leftover entry is in question.
  ASSERT_EQ(mkdir((dir_ / "s").c_str(), 0700), 0);
  struct Case {
    const char* name;
    std::function<void()> leave;
  } cases[] = {
      // The file stays, as after a crash.
      {"stale socket", [&] { ASSERT_TRUE(BindSocket(socket_, false)); }},
      {"empty directory", [&] { ASSERT_EQ(mkdir(socket_.c_str(), 0700), 0); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case leaves its entry in a path that the previous case's agent cleaned up on its way
    // out.
    tc.leave();
    auto agent = StartListening();
    // The literal null is valid JSON but not an object with an action, so the answer shows the
    // agent is serving requests.
    EXPECT_EQ(Exchange(socket_, "null"),
              "{\"ok\":false,\"action\":\"\",\"error\":\"unsupported action\"}\n");
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(), 0);
  }
}

TEST_F(ServeTest, OtherEntriesAtTheSocketPathStayAndStopTheStart) {
  ASSERT_EQ(mkdir((dir_ / "s").c_str(), 0700), 0);
  const std::string target = dir_ / "target";
  testutil::WriteFile(target, "keep");
  struct Case {
    const char* name;
    std::function<void()> leave;
  } cases[] = {
      {"regular file", [&] { testutil::WriteFile(socket_, "x"); }},
      {"link to a file", [&] { ASSERT_EQ(symlink(target.c_str(), socket_.c_str()), 0); }},
      {"dangling link", [&] { ASSERT_EQ(symlink("nowhere", socket_.c_str()), 0); }},
      {"directory with content",
       [&] {
         ASSERT_EQ(mkdir(socket_.c_str(), 0700), 0);
         testutil::WriteFile(socket_ + "/f", "x");
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.leave();
    // The entry is recorded before the start so the test can show afterwards that the agent
    // neither replaced it nor changed its mode.
    const struct stat before = Lstat(socket_);
    ASSERT_NE(before.st_ino, 0u);
    auto agent = Start();
    // For these entries the start fails with status 1 and the same "address already in use" line
    // that a live socket gives.
    EXPECT_EQ(agent->Wait(), 1);
    EXPECT_EQ(FatalMessage(agent->Stderr(), socket_), InUse(socket_));
    const struct stat after = Lstat(socket_);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    // For the link case, this shows the link's target was not written through.
    EXPECT_EQ(testutil::ReadFile(target), "keep");
    (void)!system(("rm -rf " + socket_).c_str());
  }
}

TEST_F(ServeTest, SecondAgentOnALiveSocketIsRefused) {
  auto first = StartListening();
  const struct stat bound = Lstat(socket_);
  const std::string second_err = dir_ / "stderr2";
  // The second agent gets no -max-duration and no extra environment, only the same socket.
  testutil::AgentProcess second({"-socket", socket_, "-binary", ORVELCTL_STANDIN},
                                {"HOME=" + dir_.path()}, second_err);
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_EQ(FatalMessage(second.Stderr(), socket_), InUse(socket_));

  const struct stat now = Lstat(socket_);
  // The same inode and device show the second agent did not unlink and rebind the first one's
  // socket.
  EXPECT_EQ(now.st_ino, bound.st_ino);
  EXPECT_EQ(now.st_dev, bound.st_dev);
  EXPECT_EQ(Exchange(socket_, "null"),
            "{\"ok\":false,\"action\":\"\",\"error\":\"unsupported action\"}\n");
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0);
  // The first agent removes its own socket on a clean stop.
  EXPECT_EQ(Lstat(socket_).st_ino, 0u) << "socket file left behind";
}

TEST_F(ServeTest, AgentsStartingAtOnceOnOnePathOneServes) {
  ASSERT_EQ(mkdir((dir_ / "s").c_str(), 0700), 0);
  // A stale socket makes both want to remove what is there: the window in
  // which one could remove the other's fresh socket.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    // Each round starts from a stale socket. The returned descriptor is dropped at once, so the
    // file is bound by nobody.
    ASSERT_TRUE(BindSocket(socket_, false));
    std::unique_ptr<AgentProcess> agents[2];
    for (int i = 0; i < 2; ++i) {
      // Both agents are launched back to back, so their starts overlap at the stale socket.
      agents[i] = std::make_unique<AgentProcess>(
          std::vector<std::string>{"-socket", socket_, "-binary", ORVELCTL_STANDIN},
          std::vector<std::string>{"HOME=" + dir_.path()}, dir_ / ("stderr" + std::to_string(i)));
    }
    ASSERT_TRUE(
        testutil::Eventually([&] { return Ended(agents[0]->pid()) || Ended(agents[1]->pid()); }));
    // If both have ended, agent 0 is taken as the loser, and the winner check below then fails.
    const int loser = Ended(agents[0]->pid()) ? 0 : 1;
    AgentProcess& winner = *agents[1 - loser];
    EXPECT_EQ(agents[loser]->Wait(), 1);
    EXPECT_EQ(FatalMessage(agents[loser]->Stderr(), socket_), InUse(socket_));
    // The winner's socket must be the one left in place, which the exchange below confirms.
    ASSERT_TRUE(winner.WaitListening(socket_)) << winner.Stderr();
    EXPECT_EQ(Exchange(socket_, "null"),
              "{\"ok\":false,\"action\":\"\",\"error\":\"unsupported action\"}\n");
    winner.Signal(SIGTERM);
    EXPECT_EQ(winner.Wait(), 0);
    EXPECT_EQ(Lstat(socket_).st_ino, 0u) << "socket file left behind";
  }
}

TEST_F(ServeTest, SocketReplacedBehindTheAgentsBackStays) {
  auto agent = StartListening();
  // The agent's socket is unlinked and another socket is bound and listening at the same path, so
  // the path now belongs to someone else.
  ASSERT_EQ(unlink(socket_.c_str()), 0);
  orvelagent::UniqueFd other = BindSocket(socket_, true);
  ASSERT_TRUE(other);
  const struct stat replaced = Lstat(socket_);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
  const struct stat now = Lstat(socket_);
  // On stop the agent must leave the replacement socket in place, since the inode shows it is not
  // the one the agent bound.
  EXPECT_EQ(now.st_ino, replaced.st_ino);
  EXPECT_TRUE(S_ISSOCK(now.st_mode));
}

TEST_F(ServeTest, DirectoryAndSocketArePrivate) {
  // The directory exists beforehand with 0755, so the 0700 seen below was set by the agent, not
  // chosen at creation.
  ASSERT_EQ(mkdir((dir_ / "s").c_str(), 0755), 0);
  auto agent = StartListening();
  struct stat st;
  ASSERT_EQ(stat((dir_ / "s").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(lstat(socket_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(ServeTest, MissingAncestorsAreCreated) {
  // None of x, y or z exists yet, so the agent has to create the whole chain.
  socket_ = dir_ / "x/y/z/a.sock";
  auto agent = StartListening();
  struct stat st;
  ASSERT_EQ(stat((dir_ / "x/y/z").c_str(), &st), 0);
  // Only the socket's own directory is checked for mode 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(ServeTest, SetupFailuresAreFatalAfterTheListeningLine) {
  const std::string file = dir_ / "f";
  testutil::WriteFile(file, "");
  // The path is padded to 108 bytes, the size of sun_path on Linux, which leaves no room for a
  // terminating zero. For a directory of 40 bytes: 40 + 1 + 67 = 108.
  const std::string long_path = dir_.path() + "/" + std::string(107 - dir_.path().size(), 'p');
  ASSERT_EQ(long_path.size(), 108u);
  struct Case {
    std::string socket;
    std::string line;
  } cases[] = {
      {file + "/a.sock", "mkdir " + file + ": not a directory"},
      {file + "/sub/a.sock", "mkdir " + file + ": not a directory"},
      {long_path, "listen unix " + long_path + ": bind: invalid argument"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.socket);
    socket_ = tc.socket;
    auto agent = Start();
    // Each failure ends with status 1, after the listening line has been written.
    EXPECT_EQ(agent->Wait(), 1);
    const std::string err = agent->Stderr();
    const size_t nl = err.find('\n');
    ASSERT_NE(nl, std::string::npos) << err;
    EXPECT_NE(err.find("orvel agent listening on " + tc.socket), std::string::npos) << err;
    const std::string fatal = err.substr(nl + 1);
    EXPECT_TRUE(std::regex_match(fatal, kLogLine)) << fatal;
    // substr(20) drops only the time stamp and keeps the line feed, so the expected line carries
    // one too.
    EXPECT_EQ(fatal.substr(20), tc.line + "\n");
  }
}

// Starts the agent by hand as uid (dropping to it unless 0) with err as its
// standard error, -1 for none at all.
pid_t ForkAgent(const std::string& socket, uid_t uid, int err) {
  const pid_t pid = fork();
  if (pid == 0) {
    // stdin and stdout go to /dev/null. O_CLOEXEC on the opened descriptor does not carry over to
    // the duplicates, so fds 0 and 1 survive the exec.
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(null, 0);
    dup2(null, 1);
    if (err >= 0) {
      // The caller's err descriptor has O_CLOEXEC, but dup2 clears that flag on fd 2, so the agent
      // still writes its log there.
      dup2(err, 2);
    } else {
      // With -1, fd 2 is absent in the agent, which is the state the broken-stderr test needs.
      close(2);
    }
    // The group is set before the user, because once setuid gives up root, setgid would fail. A
    // failed drop exits with 90, which is not the status any case expects.
    if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(90);
    sigset_t none;
    sigemptyset(&none);
    // The child inherits the calling thread's signal mask, so it is cleared to start the agent
    // with nothing blocked.
    sigprocmask(SIG_SETMASK, &none, nullptr);  // NOLINT(concurrency-mt-unsafe)
    execl(ORVELAGENT_BIN, ORVELAGENT_BIN, "-socket", socket.c_str(), "-binary", ORVELCTL_STANDIN,
          "-archive", "/x", "-journal", "/y", static_cast<char*>(nullptr));
    // Reached only if execl fails, and 91 tells that apart from the agent's own status.
    _exit(91);
  }
  return pid;
}

TEST_F(ServeTest, SocketDirectoryOfAnotherUserOrSharedStopsTheStart) {
  // This test needs to run as root, because it chowns directories to other users and starts agents
  // as nobody.
  constexpr uid_t kRoot = 0, kNobody = 65534;
  // Reachable for nobody; every directory below is made by root unless a
  // case hands it over.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const std::string shared = dir_ / "shared", own = dir_ / "own", pub = dir_ / "pub";
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  // The shared directory is world-writable with the sticky bit set, like /tmp.
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
  ASSERT_EQ(chown(own.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(mkdir(pub.c_str(), 0755), 0);
  testutil::WriteFile(pub + "/a.sock", "page");
  // Planted by nobody in the shared directory, leading to root's directory.
  const std::string link = shared + "/orvel";
  ASSERT_EQ(symlink(pub.c_str(), link.c_str()), 0);
  // The link itself is owned by nobody, while its target pub belongs to root and holds a file that
  // must stay untouched.
  ASSERT_EQ(lchown(link.c_str(), kNobody, kNobody), 0);
  const std::string root_dir = dir_ / "rootdir";
  ASSERT_EQ(mkdir(root_dir.c_str(), 0777), 0);
  ASSERT_EQ(chmod(root_dir.c_str(), 0777), 0);
  // Above a socket directory: anybody could rename it away and put their
  // own in its place.
  const std::string open_above = dir_ / "open";
  ASSERT_EQ(mkdir(open_above.c_str(), 0777), 0);
  // A world-writable directory above the socket directory: the agent must refuse it even though
  // the socket directory below it does not exist yet.
  ASSERT_EQ(chmod(open_above.c_str(), 0777), 0);
  const std::string other = dir_ / "other";
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  // Owned by uid 1000, which is neither root nor nobody.
  ASSERT_EQ(chown(other.c_str(), 1000, 1000), 0);
  const std::string writable = ": refusing a directory other users can write to on the way";

  struct Case {
    const char* name;
    uid_t uid;
    // After a refusal, the mode and owner of this directory are compared with their values before
    // the start.
    std::string dir;         // the refused directory; its mode must not change
    std::string below = "";  // from there to the socket's directory, never made
    std::string line;
  } cases[] = {
      {"ancestor writable by others, root", kRoot, open_above, "/s",
       "chmod " + open_above + writable + " (mode 0777)"},
      {"ancestor writable by others, nobody", kNobody, open_above, "/s/t",
       "chmod " + open_above + writable + " (mode 0777)"},
      {"ancestor of another user, root", kRoot, own, "/s",
       "chmod " + own + ": refusing a directory of another user on the way (uid 65534)"},
      {"ancestor of another user, nobody", kNobody, other, "/s",
       "chmod " + other + ": refusing a directory of another user on the way (uid 1000)"},
      {"sticky directory, root", kRoot, shared, "",
       "chmod " + shared + ": refusing a shared directory (sticky bit set)"},
      {"sticky directory, nobody", kNobody, shared, "",
       "chmod " + shared + ": refusing a shared directory (sticky bit set)"},
      {"directory of nobody, root", kRoot, own, "", "chmod " + own + ": operation not permitted"},
      {"directory of root, nobody", kNobody, root_dir, "",
       "chmod " + root_dir + ": operation not permitted"},
      {"link of nobody on the way, root", kRoot, link, "",
       "chmod " + link + ": refusing a symbolic link of another user"},
  };
  // Every case must end with status 1 and exactly the expected line after the listening line.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // pub is the link's target. Checking it in every case shows that no chmod or write went
    // through the link.
    const struct stat before = Lstat(pub), dir_before = Lstat(tc.dir);
    const std::string err_path = dir_ / "stderr";
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(err, 0);
    // sock is the refused directory plus "below" plus a.sock. With an empty "below", the socket's
    // own directory is the refused one.
    const std::string sock = tc.dir + tc.below + "/a.sock";
    const pid_t pid = ForkAgent(sock, tc.uid, err);
    // The child has its own copy of err, so the parent's copy can be closed right away.
    close(err);
    // An agent that wrongly starts serving must not hang the test.
    if (!testutil::Eventually([&] { return Ended(pid); })) kill(pid, SIGKILL);
    EXPECT_EQ(WaitFor(pid), 1);
    const std::string out = testutil::ReadFile(err_path);
    EXPECT_EQ(FatalMessage(out, sock), tc.line);
    const struct stat dir_after = Lstat(tc.dir), after = Lstat(pub);
    EXPECT_EQ(dir_after.st_mode, dir_before.st_mode);
    EXPECT_EQ(dir_after.st_uid, dir_before.st_uid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(testutil::ReadFile(pub + "/a.sock"), "page");
    if (!tc.below.empty()) {
      // A non-empty "below" means the agent would have had to create tc.dir/s. It must not exist
      // after the refusal.
      EXPECT_EQ(Lstat(tc.dir + "/s").st_ino, 0u) << "made something in a refused directory";
    }
  }
}

TEST_F(ServeTest, SharedDirectoriesAboveAPrivateOneAreFine) {
  constexpr uid_t kRoot = 0, kNobody = 65534;
  // /tmp, this test's directory (root's, reachable), then one like /tmp.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const std::string shared = dir_ / "shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  for (uid_t uid : {kRoot, kNobody}) {
    SCOPED_TRACE(uid);
    // The per-uid directory does not exist yet, so the agent creates it inside the sticky shared
    // directory and owns it.
    const std::string sock = shared + "/" + std::to_string(uid) + "/a.sock";
    const pid_t pid = ForkAgent(sock, uid, -1);
    ASSERT_TRUE(testutil::Eventually([&] {
      const struct stat st = Lstat(sock);
      // The wait ends either when the agent exits or when a 0600 socket appears, so a refusal
      // cannot hang the test.
      return Ended(pid) || (S_ISSOCK(st.st_mode) && (st.st_mode & 0777) == 0600);
    }));
    EXPECT_FALSE(Ended(pid)) << "the start was refused";
    kill(pid, SIGTERM);
    // The agent was started by hand with WaitFor, so a clean stop must give status 0.
    EXPECT_EQ(WaitFor(pid), 0);
    EXPECT_EQ(Lstat(sock).st_ino, 0u) << "socket file left behind";
  }
}

TEST_F(ServeTest, BrokenStandardErrorDoesNotEndTheAgent) {
  struct Case {
    const char* name;
    bool closed;  // else a pipe whose reader is gone
  } cases[] = {{"closed", true}, {"pipe nobody reads", false}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    int err[2];
    // The read end is closed at once, so any write to the pipe fails with EPIPE, or raises SIGPIPE
    // unless that signal is ignored or blocked.
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    close(err[0]);
    // In the "closed" case the pipe is still made but goes unused, and the agent gets no fd 2 at
    // all.
    const pid_t pid = ForkAgent(socket_, 0, tc.closed ? -1 : err[1]);
    close(err[1]);
    ASSERT_TRUE(testutil::Eventually([&] {
      const struct stat st = Lstat(socket_);
      return Ended(pid) || (S_ISSOCK(st.st_mode) && (st.st_mode & 0777) == 0600);
    }));
    // Two exchanges are made: one that runs the controller and one answered by the agent alone.
    // Both would try to log nothing.
    EXPECT_EQ(Exchange(socket_, R"({"action":"status"})"),
              "{\"ok\":true,\"action\":\"status\",\"payload\":{}}\n");
    EXPECT_EQ(Exchange(socket_, "null"),
              "{\"ok\":false,\"action\":\"\",\"error\":\"unsupported action\"}\n");
    kill(pid, SIGTERM);
    EXPECT_EQ(WaitFor(pid), 0);
    EXPECT_EQ(Lstat(socket_).st_ino, 0u) << "socket file left behind";
  }
}

TEST_F(ServeTest, PeerOfAnotherUserIsRefusedWithoutReading) {
  auto agent = StartListening();
  // Make the socket reachable to nobody.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
  ASSERT_EQ(chmod((dir_ / "s").c_str(), 0711), 0);
  ASSERT_EQ(chmod(socket_.c_str(), 0666), 0);
  struct Case {
    const char* name;
    size_t writes;  // before reading; its side stays open either way
    bool endless;   // writes them again and again until the agent closes
  } cases[] = {
      {"sends nothing", 0, false},
      // More than its small send buffer holds: the write completes only if
      // the agent takes the bytes, and a peer whose bytes were left unread
      // at the close fails its write before it ever reads.
      {"writes 64 KiB first", 64 << 10, false},
      // The agent takes only so much before it closes; the refusal is
      // still there to read.
      {"never stops writing", 64 << 10, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    int pipefd[2];
    ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      close(pipefd[0]);
      // The peer becomes nobody before connecting, so the peer uid the agent sees is 65534.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
      auto fd = testutil::Connect(socket_);
      if (!fd) _exit(91);
      const int small = 4096;
      // A 4096-byte send buffer makes a 64 KiB request block until the agent reads from the
      // socket.
      if (setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small) != 0) _exit(92);
      // If the agent never closes, the alarm's default action kills the child. WaitFor then
      // returns 128 + SIGALRM instead of 0.
      alarm(60);  // an agent that never closes must not hang the test
      const std::string request(tc.writes, 'x');
      for (size_t sent = 0; sent < request.size();) {
        const ssize_t n =
            send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // In the endless case a write error means the agent has closed its side, so the child
        // moves on to read the refusal.
        if (n < 0 && tc.endless) break;
        if (n > 0 && tc.endless) {
          // The offset wraps modulo 64 KiB, so an endless sender keeps resending the same buffer
          // and never leaves the loop on its own.
          sent = (sent + static_cast<size_t>(n)) % request.size();
          continue;
        }
        if (n <= 0) {
          // When a finite write fails, the error text replaces the answer, so the comparison below
          // shows why the case failed.
          const std::string failed = std::string("<write failed: ") + strerror(errno) + ">";
          (void)!write(pipefd[1], failed.data(), failed.size());
          _exit(0);
        }
        sent += static_cast<size_t>(n);
      }
      // Reads until the agent closes, and passes the whole answer to the parent through the pipe.
      std::string answer = testutil::ReadToEnd(fd.get());
      (void)!write(pipefd[1], answer.data(), answer.size());
      _exit(0);
    }
    close(pipefd[1]);
    // EOF on the pipe arrives only when the child has exited, since the parent closed its own
    // write end above.
    std::string answer = testutil::ReadToEnd(pipefd[0]);
    close(pipefd[0]);
    EXPECT_EQ(WaitFor(pid), 0);
    EXPECT_EQ(answer, "{\"ok\":false,\"action\":\"\",\"error\":\"peer uid is not allowed\"}\n");
  }
  // Lingering peers cost the agent nothing that stays.
  EXPECT_EQ(Exchange(socket_, R"({"action":"status"})"),
            "{\"ok\":true,\"action\":\"status\",\"payload\":{}}\n");
}

TEST_F(ServeTest, ExchangesEndToEnd) {
  const std::string log = dir_ / "ctl.log";
  auto agent =
      StartListening({"STANDIN_STDOUT={\n  \"state\": \"<sealed>\",\n  \"n\": [1, 2]\n}\n"});
  struct Case {
    std::string request;
    std::string answer;
  } cases[] = {
      {R"({"action":"status"})",
       R"({"ok":true,"action":"status","payload":{"state":"\u003csealed\u003e","n":[1,2]}})"},
      {R"({"Action":"recover","scope":"internal"})",
       R"({"ok":true,"action":"recover","scope":"internal","payload":{"state":"\u003csealed\u003e","n":[1,2]}})"},
      {R"({"action":"capture","scope":"external","job":"j-1","extra":[{}]})",
       R"({"ok":true,"action":"capture","scope":"external","job":"j-1","payload":{"state":"\u003csealed\u003e","n":[1,2]}})"},
      {R"({"action":"capture","scope":"External"})",
       R"({"ok":false,"action":"capture","scope":"External","error":"scope must be internal or external"})"},
      {R"({"action":"capture","scope":"internal","job":"a.b"})",
       R"({"ok":false,"action":"capture","scope":"internal","job":"a.b","error":"invalid job id"})"},
      {R"({"action":"<x>"})",
       R"({"ok":false,"action":"\u003cx\u003e","error":"unsupported action"})"},
      {"null", R"({"ok":false,"action":"","error":"unsupported action"})"},
      {"", R"({"ok":false,"action":"","error":"invalid request"})"},
      {R"({"action":7})", R"({"ok":false,"action":"","error":"invalid request"})"},
      {R"({"action":"status"}{"action":"recover"})",
       R"({"ok":true,"action":"status","payload":{"state":"\u003csealed\u003e","n":[1,2]}})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.request);
    EXPECT_EQ(Exchange(socket_, tc.request), tc.answer + "\n");
  }
}

TEST_F(ServeTest, ControllerFailureTextIsEscaped) {
  // The controller writes to stderr and exits with 3. Its stderr text, with the surrounding spaces
  // and the line feed trimmed, becomes the error, with <, > and & escaped.
  auto agent = StartListening({"STANDIN_STDERR=  <oops> & \"quoted\"\n", "STANDIN_EXIT=3"});
  EXPECT_EQ(Exchange(socket_, R"({"action":"recover"})"),
            "{\"ok\":false,\"action\":\"recover\",\"error\":"
            "\"\\u003coops\\u003e \\u0026 \\\"quoted\\\"\"}\n");
}

TEST_F(ServeTest, ControllerGetsTheFixedCommandLine) {
  const std::string log = dir_ / "ctl.log";
  auto agent = Start({"STANDIN_LOG=" + log, "ORVELCTL_AGENT=0"},
                     {"-project", "p1", "-writers", "w1", "-non-writers", "a=b"});
  ASSERT_TRUE(agent->WaitListening(socket_));
  EXPECT_EQ(Exchange(socket_, R"({"action":"capture","scope":"internal","job":"J_9"})"),
            "{\"ok\":true,\"action\":\"capture\",\"scope\":\"internal\",\"job\":\"J_9\","
            "\"payload\":{}}\n");
  const std::string seen = testutil::ReadFile(log);
  // Each listed piece must appear in the logged argv: the action and the job from the request, the
  // -project value and the -non-writers flag, and the library directory under HOME.
  for (const std::string& want :
       {std::string("capture"), std::string("-scope"), std::string("J_9"), std::string("p1"),
        std::string("-non-writers"), dir_.path() + "/.local/share/tarnwick/library"}) {
    EXPECT_NE(seen.find(want), std::string::npos) << want << " not in " << seen;
  }
}

TEST_F(ServeTest, ConcurrentClientsAreAllAnsweredOneOperationAtATime) {
  const std::string overlap = dir_ / "ov";
  ASSERT_EQ(mkdir(overlap.c_str(), 0700), 0);
  // With STANDIN_OVERLAP_DIR set, any two controller runs that overlap in time leave an "overlap"
  // file in ov.
  auto agent = StartListening({"STANDIN_OVERLAP_DIR=" + overlap, "STANDIN_STDOUT={}"});
  // Descriptors and threads are counted once the agent is idle, as the baseline for the leak check
  // at the end.
  const int fds_before = testutil::CountFds(agent->pid());
  const int threads_before = testutil::CountThreads(agent->pid());

  constexpr int kClients = 200;
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      // A few run the controller; most are answered without it.
      const bool run = i % 20 == 0;
      std::string answer = Exchange(socket_, run ? R"({"action":"status"})" : R"({"action":"x"})");
      if (answer == "{\"ok\":true,\"action\":\"status\",\"payload\":{}}\n") ++ok;
      if (answer == "{\"ok\":false,\"action\":\"x\",\"error\":\"unsupported action\"}\n") ++refused;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), kClients / 20);
  EXPECT_EQ(refused.load(), kClients - kClients / 20);
  // An empty read means no "overlap" line was ever written, so the controller runs never
  // overlapped.
  EXPECT_EQ(testutil::ReadFile(overlap + "/overlap"), "");

  // Every connection thread, descriptor and controller is gone again.
  EXPECT_TRUE(testutil::Eventually([&] {
    // Connection threads and controller children may take a moment to go away after the last
    // answer, so the check polls.
    return testutil::CountFds(agent->pid()) == fds_before &&
           testutil::CountThreads(agent->pid()) == threads_before &&
           testutil::Children(agent->pid()).empty();
  })) << testutil::CountFds(agent->pid())
      << " fds, " << testutil::CountThreads(agent->pid()) << " threads";
}

TEST_F(ServeTest, ClientThatLeavesEarlyDoesNotHurtTheAgent) {
  // Each controller run sleeps 300 ms, so every early client has gone before its answer is
  // written.
  auto agent = StartListening({"STANDIN_SLEEP_MS=300", "STANDIN_STDOUT={}"});
  for (int i = 0; i < 3; ++i) {
    auto fd = testutil::Connect(socket_);
    ASSERT_TRUE(fd);
    const std::string req = R"({"action":"status"})";
    // The socket closes at the end of each loop pass, with the request still unanswered.
    ASSERT_EQ(send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(req.size()));
    // Closing with unread data makes the agent's write meet a reset peer.
  }
  // This request waits behind the three abandoned operations, and its answer shows the agent
  // survived their failed writes.
  EXPECT_EQ(Exchange(socket_, R"({"action":"recover"})"),
            "{\"ok\":true,\"action\":\"recover\",\"payload\":{}}\n");
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
}

TEST_F(ServeTest, StopSignalKillsTheRunningController) {
  // Orphans come to this process, so the controller's end can be seen.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    auto agent = StartListening({"STANDIN_SLEEP_MS=60000"});
    std::string answer;
    std::thread client([&] { answer = Exchange(socket_, R"({"action":"status"})"); });
    std::vector<pid_t> children;
    // The child list is taken before the signal, since afterwards the agent is gone and its
    // children can no longer be listed.
    const bool started = testutil::Eventually([&] {
      children = testutil::Children(agent->pid());
      return !children.empty();
    });
    agent->Signal(sig);
    EXPECT_EQ(agent->Wait(), 0);
    client.join();
    EXPECT_EQ(Lstat(socket_).st_ino, 0u) << "socket file left behind";
    EXPECT_TRUE(started);
    if (started) {
      // The controller sleeps for a minute, so it can only have ended this early by being killed.
      EXPECT_TRUE(ControllerKilled(children[0]));
    }
  }
  // Clearing the flag again keeps it from affecting later tests in the same process.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
}

// However the agent ends, even in ways it cannot catch, its controller
// ends with it, and a new agent never finds one still at work.
TEST_F(ServeTest, ControllerDiesWithTheAgent) {
  // An abort must not spend its time writing a core file.
  rlimit core{};
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &core), 0);
  // The soft core limit drops to 0 while the hard limit stays as it was, so the original limits
  // can be restored at the end.
  const rlimit no_core{0, core.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &no_core), 0);
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // Each signal ends the agent in its own way: SIGKILL cannot be caught, and SIGUSR1 and SIGABRT
  // keep their default actions. Each must leave status 128 + sig.
  for (int sig : {SIGKILL, SIGUSR1, SIGABRT}) {
    SCOPED_TRACE(strsignal(sig));
    const std::string log = dir_ / ("ctl-" + std::to_string(sig) + ".log");
    auto agent = StartListening({"STANDIN_SLEEP_MS=60000", "STANDIN_LOG=" + log});
    std::thread client([&] { (void)Exchange(socket_, R"({"action":"status"})"); });
    // Once it has logged its start the controller runs for real: before
    // its exec, a child whose agent is already gone never runs at all.
    std::vector<pid_t> children;
    const bool started = testutil::Eventually([&] {
      children = testutil::Children(agent->pid());
      return !children.empty() && !testutil::ReadFile(log).empty();
    });
    agent->Signal(sig);
    EXPECT_EQ(agent->Wait(), 128 + sig);
    client.join();
    EXPECT_TRUE(started);
    if (started) {
      EXPECT_TRUE(ControllerKilled(children[0]));
    }
  }
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
  // The core limit is restored after the subreaper flag is cleared, so later tests run as before.
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &core), 0);
}

// Started the way nohup starts a program: a hang-up or quit signal it was
// told to ignore does not stop it. Taking it would start the shutdown, and
// the manager would hear STOPPING=1 at once.
TEST_F(ServeTest, StopSignalsIgnoredAtStartStayIgnored) {
  for (int sig : {SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    const std::string address = dir_ / "manager";
    // The same address is used for each signal, so the previous round's socket file is unlinked
    // before binding again.
    unlink(address.c_str());
    orvelagent::UniqueFd manager = testutil::BindDatagram(address);
    ASSERT_TRUE(manager) << strerror(errno);
    AgentProcess agent({"-socket", socket_, "-binary", ORVELCTL_STANDIN},
                       {"HOME=" + dir_.path(), "STANDIN_STDOUT={}", "NOTIFY_SOCKET=" + address},
                       dir_ / "stderr", {sig});
    ASSERT_EQ(testutil::ReceiveDatagram(manager.get(), true), "READY=1") << agent.Stderr();
    agent.Signal(sig);
    // A status exchange after the signal shows the agent is still serving.
    EXPECT_EQ(Exchange(socket_, R"({"action":"status"})"),
              "{\"ok\":true,\"action\":\"status\",\"payload\":{}}\n");
    // Can only pass wrongly on a machine too slow to take a signal in this
    // time; never fails wrongly. Status lines come and go meanwhile.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    // Polls in 10 ms steps for 200 ms. Any STATUS lines that arrive meanwhile are fine, but
    // STOPPING=1 is not.
    for (pollfd p{manager.get(), POLLIN, 0};
         poll(&p, 1, 10) >= 0 && std::chrono::steady_clock::now() < until;) {
      if (std::optional<std::string> notice = testutil::ReceiveDatagram(manager.get(), false)) {
        EXPECT_NE(*notice, "STOPPING=1");
      }
    }
    agent.Signal(SIGTERM);
    std::optional<std::string> notice;
    do {
      notice = testutil::ReceiveDatagram(manager.get(), true);
    } while (notice && notice->starts_with("STATUS="));
    EXPECT_EQ(notice, "STOPPING=1");
    EXPECT_EQ(agent.Wait(), 0);
  }
}

TEST_F(ServeTest, FatalEndKillsTheRunningController) {
#ifdef ORVELAGENT_SANITIZED
  // Under a sanitizer, the fault library's accept4 would not be the one the agent calls.
  GTEST_SKIP() << "a sanitizer's own accept4 is found before the fault library's";
#endif
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string trigger = dir_ / "fail-accept";
  // LD_PRELOAD loads the fault library into the agent. The library fails accept once the trigger
  // file exists.
  auto agent = StartListening({"STANDIN_SLEEP_MS=60000", "LD_PRELOAD=" ORVEL_ACCEPT_FAULT_LIB,
                               "ORVEL_FAULT_ACCEPT=" + trigger});
  std::thread client([&] { (void)Exchange(socket_, R"({"action":"status"})"); });
  std::vector<pid_t> children;
  const bool started = testutil::Eventually([&] {
    children = testutil::Children(agent->pid());
    return !children.empty();
  });
  // From now on accepting fails in a way that ends serving.
  testutil::WriteFile(trigger, "");
  // This connection wakes the agent's accept, which now fails.
  const orvelagent::UniqueFd late = testutil::Connect(socket_);
  EXPECT_EQ(agent->Wait(), 1);
  client.join();
  EXPECT_EQ(FatalMessage(agent->Stderr(), socket_),
            "accept unix " + socket_ + ": accept4: protocol error");
  EXPECT_EQ(Lstat(socket_).st_ino, 0u) << "socket file left behind";
  EXPECT_TRUE(started);
  if (started) {
    EXPECT_TRUE(ControllerKilled(children[0]));
  }
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
}

// Peak resident memory of pid in bytes, from VmHWM; -1 when unreadable.
long long PeakRss(pid_t pid) {
  std::istringstream in(testutil::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    // VmHWM is given in kB, so "VmHWM:   2048 kB" gives 2048 × 1024 bytes. stoll skips the leading
    // spaces and stops at " kB".
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

TEST_F(ServeTest, DescendantHoldingTheOutputDoesNotHoldTheAnswer) {
  const std::string pids = dir_ / "grandchildren";
  // Each controller run leaves a grandchild that holds stdout and stderr for 60 seconds, and
  // writes its pid to the pid file, not to stdout.
  auto agent = Start({"STANDIN_GRANDCHILD_MS=60000", "STANDIN_GRANDCHILD_PIDFILE=" + pids,
                      "STANDIN_STDOUT={\"state\":\"idle\"}"},
                     {"-max-duration", "10s"});
  ASSERT_TRUE(agent->WaitListening(socket_)) << agent->Stderr();
  // Twice: the second answer needs the operation lock the first one held.
  const auto start = std::chrono::steady_clock::now();
  for (const char* action : {"status", "recover"}) {
    EXPECT_EQ(Exchange(socket_, std::string(R"({"action":")") + action + "\"}"),
              std::string(R"({"ok":true,"action":")") + action +
                  R"(","payload":{"state":"idle"}})" + "\n");
  }
  // Either answer at the bound would have been a failure, and later.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  std::istringstream in(testutil::ReadFile(pids));
  int alive = 0;
  for (std::string word; in >> word;) {
    // The pid file holds "grandchild <pid>" lines. The word "grandchild" is skipped and the words
    // left are the pids.
    if (word == "grandchild") continue;
    const pid_t pid = std::stoi(word);
    if (kill(pid, 0) == 0) ++alive;  // never signalled by the agent
    kill(pid, SIGKILL);
  }
  // There is one grandchild per answered request, and both must still be alive: the agent did not
  // signal them.
  EXPECT_EQ(alive, 2);
}

TEST_F(ServeTest, OutputPastTheCapIsDroppedAndMemoryStaysBounded) {
  // The cap is 64 MiB. Peak memory is checked against three times this, about 192 MiB.
  constexpr long long kCap = 64LL << 20;
#ifdef ORVELAGENT_SANITIZED
  constexpr bool kSanitized = true;
#else
  constexpr bool kSanitized = false;
#endif
  struct Case {
    const char* what;
    std::vector<std::string> env;
    std::string max_duration;
    std::string answer;
  } cases[] = {
      {"80 MiB of valid JSON",
       {"STANDIN_BYTES=" + std::to_string(80 << 20)},
       "1m",
       R"({"ok":true,"action":"status","payload":{}})"},
      {"writing without end",
       {"STANDIN_ENDLESS=1"},
       "2s",
       R"({"ok":false,"action":"status","error":"operation failed"})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    // The case's -max-duration comes after the default 1m from Start.
    auto agent = Start(tc.env, {"-max-duration", tc.max_duration});
    ASSERT_TRUE(agent->WaitListening(socket_)) << agent->Stderr();
    EXPECT_EQ(Exchange(socket_, R"({"action":"status"})"), tc.answer + "\n");
    // VmHWM is read while the agent still runs, after it has handled the oversized output.
    const long long peak = PeakRss(agent->pid());
    EXPECT_GT(peak, 0);
    // A sanitizer's shadow memory counts as resident too.
    if (!kSanitized) {
      EXPECT_LT(peak, 3 * kCap);
    }
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(), 0);
  }
}

// Checked once, after the listening line; the agent serves regardless, and
// a request adds nothing to the log.
TEST_F(ServeTest, UnusableControllerIsNamedAtStartUp) {
  const std::string plain = dir_ / "plain";
  // A script with mode 0644 exists but is not executable.
  testutil::WriteFile(plain, "#!/bin/sh\necho '{}'\n");
  ASSERT_EQ(chmod(plain.c_str(), 0644), 0);
  const std::string failed = R"({"ok":false,"action":"status","error":"operation failed"})";
  struct Case {
    std::string binary;
    std::vector<std::string> env;
    std::string line;  // empty: no line
    std::string answer;
  } cases[] = {
      {ORVELCTL_STANDIN, {}, "", R"({"ok":true,"action":"status","payload":{}})"},
      {dir_ / "missing", {}, "no such file or directory", failed},
      {plain, {}, "permission denied", failed},
      {dir_.path(), {}, "is a directory", failed},
      // Were the lookup to fall back on a built-in path, true would succeed.
      {"true", {"PATH"}, "executable file not found in $PATH", failed},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.binary);
    auto agent = Start(tc.env, {"-binary", tc.binary});
    ASSERT_TRUE(agent->WaitListening(socket_)) << agent->Stderr();
    const std::string before = agent->Stderr();
    const size_t nl = before.find('\n');
    ASSERT_NE(nl, std::string::npos) << before;
    EXPECT_NE(before.find("orvel agent listening on "), std::string::npos) << before;
    const std::string rest = before.substr(nl + 1);
    if (tc.line.empty()) {
      // A usable controller adds no line after the listening line.
      EXPECT_EQ(rest, "");
    } else {
      EXPECT_TRUE(std::regex_match(rest, kLogLine)) << rest;
      // min guards substr against a line shorter than the 20-character stamp, so a short line
      // cannot throw.
      EXPECT_EQ(rest.substr(std::min<size_t>(20, rest.size())),
                "orvel agent controller " + tc.binary + ": " + tc.line + "\n");
    }
    EXPECT_EQ(Exchange(socket_, R"({"action":"status"})"), tc.answer + "\n");
    // The log is unchanged after the request: a failed operation adds nothing to it.
    EXPECT_EQ(agent->Stderr(), before);
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(), 0);
  }
}

TEST_F(ServeTest, DescriptorsTheAgentInheritedDoNotReachTheController) {
  // Left open without close-on-exec, as a careless parent would.
  const int inherited = open("/dev/null", O_RDONLY);
  ASSERT_GE(inherited, 3);
  const std::string report = dir_ / "report";
  auto agent = StartListening({"STANDIN_REPORT=" + report});
  // It can be closed here, since the agent already holds its own copy.
  close(inherited);
  EXPECT_EQ(Exchange(socket_, R"({"action":"status"})"),
            "{\"ok\":true,\"action\":\"status\",\"payload\":{}}\n");
  std::istringstream lines(testutil::ReadFile(report));
  std::string line;
  int fds = 0;
  while (std::getline(lines, line)) {
    // Only the "fd" lines count. The signal-mask and nofile lines of the report are skipped.
    if (line.rfind("fd ", 0) != 0) continue;
    ++fds;
    EXPECT_LE(std::stoi(line.substr(3)), 2) << line;
  }
  EXPECT_EQ(fds, 3);
}

}  // namespace
