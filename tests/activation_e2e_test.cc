// The agent under a service manager, end to end: a listening socket passed
// at start (socket activation), and the status line it reports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "test_util.h"

extern char** environ;

namespace {

using orvelagent::UniqueFd;
using testutil::Exchange;
using testutil::TempDir;

const std::regex kLogLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*\n)");

// The program at the first place in PATH that has it, or "".
std::string FindInPath(const std::string& name) {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(at, end - at) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return "";
}

// A child process with its standard error in a file. pass, when valid,
// becomes its descriptor 3, as a service manager passes a socket.
class Child {
 public:
  Child(std::vector<std::string> argv, int pass, std::vector<std::string> env,
        const std::string& err_path)
      : err_path_(err_path) {
    for (char** e = environ; *e; ++e) {
      if (std::string(*e).rfind("LISTEN_", 0) != 0) env.insert(env.begin(), *e);
    }
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_ = fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      dup2(null, 0);
      dup2(null, 1);
      dup2(err, 2);
      // dup2 clears close-on-exec, except onto itself.
      if (pass >= 0 && (pass == 3 ? fcntl(3, F_SETFD, 0) : dup2(pass, 3)) < 0) _exit(126);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);  // NOLINT(concurrency-mt-unsafe)
      execve(cargv[0], cargv.data(), cenv.data());
      _exit(127);
    }
    ::close(err);
  }
  ~Child() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) { ::kill(pid_, sig); }
  // The exit status, or 128 + signal number; -1 past a generous bound.
  int Wait() {
    if (status_ < 0) {
      int st = 0;
      if (testutil::Eventually([&] { return waitpid(pid_, &st, WNOHANG) == pid_; },
                               std::chrono::seconds(30))) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
    }
    return status_;
  }
  std::string Stderr() const { return testutil::ReadFile(err_path_); }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string err_path_;
};

class ActivationTest : public ::testing::Test {
 protected:
  std::vector<std::string> AgentArgs() const {
    return {ORVELAGENT_BIN, "-socket", socket_, "-binary", ORVELCTL_STANDIN, "-max-duration", "1m"};
  }

  // The agent started with listener as its descriptor 3 and the
  // activation variables naming it: a shell sets LISTEN_PID to its own
  // process id and then becomes the agent, which keeps it.
  std::unique_ptr<Child> StartActivated(int listener, const std::string& count = "1",
                                        const std::string& pid = "$$") {
    std::vector<std::string> argv = {"/bin/sh", "-c",
                                     "LISTEN_PID=" + pid + " LISTEN_FDS=" + count +
                                         "; export LISTEN_PID LISTEN_FDS; exec \"$@\"",
                                     "sh"};
    for (const std::string& a : AgentArgs()) argv.push_back(a);
    return std::make_unique<Child>(argv, listener, std::vector<std::string>{}, dir_ / "stderr");
  }

  // What a service manager holds: a listening socket at path that outlives
  // every agent it starts.
  static UniqueFd ManagerSocket(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, path.size());
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    if (::listen(fd.get(), 64) != 0) return {};
    return fd;
  }

  // Exchange, but a connection that nobody serves fails the test after a
  // generous bound instead of hanging it: the manager's socket stays open.
  static std::string Ask(UniqueFd c, const std::string& request) {
    if (!c) return "<connect failed>";
    const timeval bound{30, 0};
    setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    if (::send(c.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      return "<send failed>";
    }
    ::shutdown(c.get(), SHUT_WR);
    return testutil::ReadToEnd(c.get());
  }
  std::string Ask(const std::string& request) const {
    return Ask(testutil::Connect(socket_), request);
  }

  bool SocketFileThere() const {
    struct stat st;
    return ::lstat(socket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }

  TempDir dir_;
  std::string socket_ = dir_ / "a.sock";
  const std::string status_answer_ = R"({"ok":true,"action":"status","payload":{}})"
                                     "\n";
};

// With the real tool: it binds the socket, waits for the first connection,
// then becomes the agent with the socket passed. The agent serves that
// connection and, when stopped, leaves the manager's file in place.
TEST_F(ActivationTest, ServesTheSocketThatSystemdSocketActivatePasses) {
  const std::string tool = FindInPath("systemd-socket-activate");
  if (tool.empty()) GTEST_SKIP() << "systemd-socket-activate is not installed";
  std::vector<std::string> argv = {tool, "-l", socket_, "-E", "STANDIN_STDOUT={\"via\":\"fd 3\"}"};
  for (const std::string& a : AgentArgs()) argv.push_back(a);
  Child activator(argv, -1, {}, dir_ / "stderr");
  ASSERT_TRUE(testutil::Eventually([&] { return SocketFileThere(); })) << activator.Stderr();

  EXPECT_EQ(Ask(R"({"action":"status"})"),
            R"({"ok":true,"action":"status","payload":{"via":"fd 3"}})"
            "\n")
      << activator.Stderr();
  EXPECT_EQ(Ask(R"({"action":"recover"})"),
            R"({"ok":true,"action":"recover","payload":{"via":"fd 3"}})"
            "\n");
  activator.Signal(SIGTERM);
  EXPECT_EQ(activator.Wait(), 0) << activator.Stderr();
  EXPECT_TRUE(SocketFileThere()) << "the agent removed the manager's socket file";
  EXPECT_NE(activator.Stderr().find("orvel agent listening on " + socket_ + " (project "),
            std::string::npos)
      << activator.Stderr();
}

// The reason to hold the socket in the manager: while the agent restarts,
// after a stop or a crash, connections wait in the backlog and are
// answered by the next agent. None is refused, none is lost.
TEST_F(ActivationTest, RequestsMadeWhileTheAgentRestartsAreAnswered) {
  UniqueFd manager = ManagerSocket(socket_);
  ASSERT_TRUE(manager) << strerror(errno);
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    auto first = StartActivated(manager.get());
    EXPECT_EQ(Ask(R"({"action":"status"})"), status_answer_) << first->Stderr();
    first->Signal(sig);
    EXPECT_EQ(first->Wait(), sig == SIGTERM ? 0 : 128 + SIGKILL) << first->Stderr();
    ASSERT_TRUE(SocketFileThere()) << "the agent removed the manager's socket file";

    // No agent runs now.
    std::vector<UniqueFd> waiting;
    for (int i = 0; i < 3; ++i) {
      UniqueFd c = testutil::Connect(socket_);
      ASSERT_TRUE(c) << "connection refused between two agents: " << strerror(errno);
      waiting.push_back(std::move(c));
    }
    auto second = StartActivated(manager.get());
    for (UniqueFd& c : waiting) {
      EXPECT_EQ(Ask(std::move(c), R"({"action":"status"})"), status_answer_) << second->Stderr();
    }
    second->Signal(SIGTERM);
    EXPECT_EQ(second->Wait(), 0) << second->Stderr();
  }
}

// Anything but the one listening socket at -socket ends the start with a
// fatal line after the listening line, and creates nothing.
TEST_F(ActivationTest, AnythingElsePassedIsAFatalStartUpLine) {
  const std::string other = dir_ / "other.sock";
  UniqueFd elsewhere = ManagerSocket(other);
  UniqueFd here = ManagerSocket(socket_);
  ASSERT_TRUE(elsewhere && here);
  const std::string what = "listen unix " + socket_ + ": socket activation: ";
  const struct {
    int fd;
    std::string count;
    std::string message;
  } cases[] = {
      {elsewhere.get(), "1", what + "the passed socket is bound to " + other},
      {here.get(), "2", what + "2 descriptors passed, want exactly one listening socket"},
      {here.get(), "x", what + "LISTEN_FDS \"x\" is not a count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ::unlink((dir_ / "stderr").c_str());
    auto agent = StartActivated(c.fd, c.count);
    EXPECT_EQ(agent->Wait(), 1);
    const std::string err = agent->Stderr();
    const size_t nl = err.find('\n');
    ASSERT_NE(nl, std::string::npos) << err;
    EXPECT_NE(err.substr(0, nl).find("orvel agent listening on " + socket_), std::string::npos)
        << err;
    const std::string fatal = err.substr(nl + 1);
    EXPECT_TRUE(std::regex_match(fatal, kLogLine)) << err;
    EXPECT_EQ(fatal.substr(std::min<size_t>(20, fatal.size())), c.message + "\n");
  }
}

// Variables meant for another process are not an activation: the agent
// makes its own socket, and removes it when it stops.
TEST_F(ActivationTest, VariablesForAnotherProcessAreIgnored) {
  auto agent = StartActivated(-1, "1", "1");
  ASSERT_TRUE(testutil::Eventually([&] {
    struct stat st;
    return ::lstat(socket_.c_str(), &st) == 0 && (st.st_mode & 07777) == 0600;
  })) << agent->Stderr();
  EXPECT_EQ(Ask(R"({"action":"status"})"), status_answer_);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
  EXPECT_FALSE(SocketFileThere());
}

std::string LocalClock() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
  return buf;
}

// A datagram socket stands in for the manager: the status line says which
// operation runs and since when, and idle again once it is over. Requests
// that run no controller leave it alone.
TEST_F(ActivationTest, StatusLineFollowsTheOperation) {
  const std::string address = dir_ / "notify";
  UniqueFd manager = testutil::BindDatagram(address);
  ASSERT_TRUE(manager) << strerror(errno);
  testutil::AgentProcess agent({"-socket", socket_, "-binary", ORVELCTL_STANDIN},
                               {"NOTIFY_SOCKET=" + address}, dir_ / "stderr");
  EXPECT_EQ(testutil::ReceiveDatagram(manager.get(), true), "READY=1") << agent.Stderr();
  EXPECT_EQ(testutil::ReceiveDatagram(manager.get(), true), "STATUS=idle");

  EXPECT_EQ(Exchange(socket_, R"({"action":"capture","scope":"sideways"})"),
            R"({"ok":false,"action":"capture","scope":"sideways",)"
            R"("error":"scope must be internal or external"})"
            "\n");
  EXPECT_EQ(testutil::ReceiveDatagram(manager.get(), false), std::nullopt);

  const struct {
    std::string request;
    std::string running;
  } cases[] = {
      {R"({"action":"capture","scope":"internal","job":"nightly-42"})",
       "running capture internal (job nightly-42)"},
      {R"({"action":"capture","scope":"external"})", "running capture external"},
      {R"({"action":"status"})", "running status"},
      // Scope and job of an action without them are not checked, so never
      // shown: a line feed there would be a notice of its own.
      {R"({"action":"recover","scope":"x\nREADY=1","job":"j\nSTOPPING=1"})", "running recover"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string before = LocalClock();
    EXPECT_NE(Exchange(socket_, c.request), "");
    const std::string after = LocalClock();
    // Both are sent before the answer is written.
    std::optional<std::string> running = testutil::ReceiveDatagram(manager.get(), false);
    ASSERT_TRUE(running.has_value());
    std::smatch m;
    ASSERT_TRUE(
        std::regex_match(*running, m, std::regex("STATUS=(.*) since (\\d\\d:\\d\\d:\\d\\d)")))
        << *running;
    EXPECT_EQ(m[1], c.running);
    if (before <= after) {  // not across midnight
      EXPECT_LE(before, m[2].str());
      EXPECT_LE(m[2].str(), after);
    }
    EXPECT_EQ(testutil::ReceiveDatagram(manager.get(), false), "STATUS=idle");
  }
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
}

}  // namespace
