// The agent end to end: the real binary, the stand-in controller, a real
// socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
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

const std::regex kLogLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*\n)");

class ServeTest : public ::testing::Test {
 protected:
  // Starts the agent on dir/s/a.sock with the stand-in controller.
  std::unique_ptr<AgentProcess> Start(std::vector<std::string> env = {},
                                      std::vector<std::string> args = {}) {
    std::vector<std::string> all = {"-socket",        socket_,         "-binary",
                                    ORVELCTL_STANDIN, "-max-duration", "1m"};
    all.insert(all.end(), args.begin(), args.end());
    env.push_back("HOME=" + dir_.path());
    return std::make_unique<AgentProcess>(all, env, dir_ / "stderr");
  }
  std::unique_ptr<AgentProcess> StartListening(std::vector<std::string> env = {}) {
    auto agent = Start(std::move(env));
    EXPECT_TRUE(agent->WaitListening(socket_)) << agent->Stderr();
    return agent;
  }

  TempDir dir_;
  std::string socket_ = dir_ / "s/a.sock";
};

TEST_F(ServeTest, StopSignalsEndServingCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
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
  for (const std::string& address :
       {dir_ / "notify", "@oa-notify-e2e-" + std::to_string(getpid())}) {
    SCOPED_TRACE(address);
    orvelagent::UniqueFd manager = testutil::BindDatagram(address);
    ASSERT_TRUE(manager) << strerror(errno);
    auto agent = Start({"NOTIFY_SOCKET=" + address});
    EXPECT_EQ(testutil::ReceiveDatagram(manager.get(), true), "READY=1") << agent->Stderr();
    // Ready means a client can connect now: the socket is there, private.
    struct stat st;
    ASSERT_EQ(lstat(socket_.c_str(), &st), 0) << "READY=1 before the socket exists";
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(Exchange(socket_, R"({"action":"bogus"})"),
              R"({"ok":false,"action":"bogus","error":"unsupported action"})"
              "\n");
    EXPECT_EQ(testutil::ReceiveDatagram(manager.get(), false), std::nullopt)
        << "nothing but READY=1 while serving";

    agent->Signal(SIGTERM);
    EXPECT_EQ(testutil::ReceiveDatagram(manager.get(), true), "STOPPING=1");
    EXPECT_EQ(agent->Wait(), 0);
  }
}

TEST_F(ServeTest, RepeatedStopSignalsKeepStatusZero) {
  auto agent = StartListening({"STANDIN_SLEEP_MS=60000"});
  std::thread client([&] { (void)Exchange(socket_, R"({"action":"status"})"); });
  EXPECT_TRUE(testutil::Eventually([&] { return !testutil::Children(agent->pid()).empty(); }));
  for (int i = 0; i < 5; ++i) agent->Signal(i % 2 ? SIGINT : SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
  client.join();
}

TEST_F(ServeTest, LeftoversAtTheSocketPathDoNotPreventTheStart) {
  ASSERT_EQ(mkdir((dir_ / "s").c_str(), 0700), 0);
  struct Case {
    const char* name;
    std::function<void()> leave;
  } cases[] = {
      {"stale socket",
       [&] {
         int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         socket_.copy(addr.sun_path, socket_.size());
         ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         close(fd);  // the file stays, as after a crash
       }},
      {"regular file", [&] { testutil::WriteFile(socket_, "x"); }},
      {"empty directory", [&] { ASSERT_EQ(mkdir(socket_.c_str(), 0700), 0); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.leave();
    auto agent = StartListening();
    EXPECT_EQ(Exchange(socket_, "null"),
              "{\"ok\":false,\"action\":\"\",\"error\":\"unsupported action\"}\n");
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(), 0);
  }
}

TEST_F(ServeTest, DirectoryAndSocketArePrivate) {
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
  socket_ = dir_ / "x/y/z/a.sock";
  auto agent = StartListening();
  struct stat st;
  ASSERT_EQ(stat((dir_ / "x/y/z").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(ServeTest, SetupFailuresAreFatalAfterTheListeningLine) {
  const std::string file = dir_ / "f";
  testutil::WriteFile(file, "");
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
    EXPECT_EQ(agent->Wait(), 1);
    const std::string err = agent->Stderr();
    const size_t nl = err.find('\n');
    ASSERT_NE(nl, std::string::npos) << err;
    EXPECT_NE(err.find("orvel agent listening on " + tc.socket), std::string::npos) << err;
    const std::string fatal = err.substr(nl + 1);
    EXPECT_TRUE(std::regex_match(fatal, kLogLine)) << fatal;
    EXPECT_EQ(fatal.substr(20), tc.line + "\n");
  }
}

TEST_F(ServeTest, SocketDirectoryOfAnotherUserStopsTheStart) {
  // The directory belongs to root; the agent runs as nobody and may use it
  // (mode 0777) but not make it private.
  const std::string shared = dir_ / "shared";
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(err[1], 2);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
    const std::string sock = shared + "/a.sock";
    execl(ORVELAGENT_BIN, ORVELAGENT_BIN, "-socket", sock.c_str(), "-binary", "/bin/true",
          "-archive", "/x", "-journal", "/y", static_cast<char*>(nullptr));
    _exit(91);
  }
  close(err[1]);
  const std::string out = testutil::ReadToEnd(err[0]);
  close(err[0]);
  int st;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 1);
  EXPECT_NE(out.find("orvel agent listening on " + shared + "/a.sock"), std::string::npos) << out;
  EXPECT_NE(out.find(" chmod " + shared + ": operation not permitted\n"), std::string::npos) << out;
}

TEST_F(ServeTest, PeerOfAnotherUserIsRefusedWithoutReading) {
  auto agent = StartListening();
  // Make the socket reachable to nobody.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
  ASSERT_EQ(chmod((dir_ / "s").c_str(), 0711), 0);
  ASSERT_EQ(chmod(socket_.c_str(), 0666), 0);
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
    auto fd = testutil::Connect(socket_);
    if (!fd) _exit(91);
    // Sends nothing and keeps its side open: the refusal comes anyway.
    std::string answer = testutil::ReadToEnd(fd.get());
    (void)!write(pipefd[1], answer.data(), answer.size());
    _exit(0);
  }
  close(pipefd[1]);
  std::string answer = testutil::ReadToEnd(pipefd[0]);
  close(pipefd[0]);
  int st;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(answer, "{\"ok\":false,\"action\":\"\",\"error\":\"peer uid is not allowed\"}\n");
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
  for (const std::string& want :
       {std::string("capture"), std::string("-scope"), std::string("J_9"), std::string("p1"),
        std::string("-non-writers"), dir_.path() + "/.local/share/tarnwick/library"}) {
    EXPECT_NE(seen.find(want), std::string::npos) << want << " not in " << seen;
  }
}

TEST_F(ServeTest, ConcurrentClientsAreAllAnsweredOneOperationAtATime) {
  const std::string overlap = dir_ / "ov";
  ASSERT_EQ(mkdir(overlap.c_str(), 0700), 0);
  auto agent = StartListening({"STANDIN_OVERLAP_DIR=" + overlap, "STANDIN_STDOUT={}"});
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
  EXPECT_EQ(testutil::ReadFile(overlap + "/overlap"), "");

  // Every connection thread, descriptor and controller is gone again.
  EXPECT_TRUE(testutil::Eventually([&] {
    return testutil::CountFds(agent->pid()) == fds_before &&
           testutil::CountThreads(agent->pid()) == threads_before &&
           testutil::Children(agent->pid()).empty();
  })) << testutil::CountFds(agent->pid())
      << " fds, " << testutil::CountThreads(agent->pid()) << " threads";
}

TEST_F(ServeTest, ClientThatLeavesEarlyDoesNotHurtTheAgent) {
  auto agent = StartListening({"STANDIN_SLEEP_MS=300", "STANDIN_STDOUT={}"});
  for (int i = 0; i < 3; ++i) {
    auto fd = testutil::Connect(socket_);
    ASSERT_TRUE(fd);
    const std::string req = R"({"action":"status"})";
    ASSERT_EQ(send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(req.size()));
    // Closing with unread data makes the agent's write meet a reset peer.
  }
  EXPECT_EQ(Exchange(socket_, R"({"action":"recover"})"),
            "{\"ok\":true,\"action\":\"recover\",\"payload\":{}}\n");
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
}

TEST_F(ServeTest, StopSignalKillsTheRunningController) {
  // Orphans come to this process, so the controller's end can be seen.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  auto agent = StartListening({"STANDIN_SLEEP_MS=60000"});
  std::string answer;
  std::thread client([&] { answer = Exchange(socket_, R"({"action":"status"})"); });
  std::vector<pid_t> children;
  const bool started = testutil::Eventually([&] {
    children = testutil::Children(agent->pid());
    return !children.empty();
  });
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
  client.join();
  int st = 0;
  const pid_t reaped = started ? waitpid(children[0], &st, 0) : -1;
  const int wait_errno = errno;
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
  ASSERT_TRUE(started);
  if (reaped == children[0]) {
    EXPECT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(WTERMSIG(st), SIGKILL);
  } else {
    // The agent reaped it itself before exiting; a controller sleeping for a
    // minute can only be gone because it was killed.
    EXPECT_EQ(wait_errno, ECHILD);
    EXPECT_NE(kill(children[0], 0), 0);
  }
}

// Peak resident memory of pid in bytes, from VmHWM; -1 when unreadable.
long long PeakRss(pid_t pid) {
  std::istringstream in(testutil::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

TEST_F(ServeTest, DescendantHoldingTheOutputDoesNotHoldTheAnswer) {
  const std::string pids = dir_ / "grandchildren";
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
    if (word == "grandchild") continue;
    const pid_t pid = std::stoi(word);
    if (kill(pid, 0) == 0) ++alive;  // never signalled by the agent
    kill(pid, SIGKILL);
  }
  EXPECT_EQ(alive, 2);
}

TEST_F(ServeTest, OutputPastTheCapIsDroppedAndMemoryStaysBounded) {
  constexpr long long kCap = 64LL << 20;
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
    auto agent = Start(tc.env, {"-max-duration", tc.max_duration});
    ASSERT_TRUE(agent->WaitListening(socket_)) << agent->Stderr();
    EXPECT_EQ(Exchange(socket_, R"({"action":"status"})"), tc.answer + "\n");
    const long long peak = PeakRss(agent->pid());
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 3 * kCap);
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(), 0);
  }
}

// Checked once, after the listening line; the agent serves regardless, and
// a request adds nothing to the log.
TEST_F(ServeTest, UnusableControllerIsNamedAtStartUp) {
  const std::string plain = dir_ / "plain";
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
      EXPECT_EQ(rest, "");
    } else {
      EXPECT_TRUE(std::regex_match(rest, kLogLine)) << rest;
      EXPECT_EQ(rest.substr(std::min<size_t>(20, rest.size())),
                "orvel agent controller " + tc.binary + ": " + tc.line + "\n");
    }
    EXPECT_EQ(Exchange(socket_, R"({"action":"status"})"), tc.answer + "\n");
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
  close(inherited);
  EXPECT_EQ(Exchange(socket_, R"({"action":"status"})"),
            "{\"ok\":true,\"action\":\"status\",\"payload\":{}}\n");
  std::istringstream lines(testutil::ReadFile(report));
  std::string line;
  int fds = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("fd ", 0) != 0) continue;
    ++fds;
    EXPECT_LE(std::stoi(line.substr(3)), 2) << line;
  }
  EXPECT_EQ(fds, 3);
}

}  // namespace
