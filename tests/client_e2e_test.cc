// The client binary as scripts meet it: against the real agent with the
// example controller, and against stand-in listeners that misbehave in the
// ways a real socket can. What matters is the line on standard output, the
// message on standard error and the exit status.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "test_util.h"

namespace orvelagent {
namespace {

using testutil::AgentProcess;
using testutil::ProgramResult;
using testutil::RunProgram;
using testutil::TempDir;

// A variable in the environment the tests run in must not redirect them.
ProgramResult RunClient(std::vector<std::string> args, std::vector<std::string> env = {}) {
  args.insert(args.begin(), ORVELAGENT_CLIENT_BIN);
  env.insert(env.begin(), "ORVELAGENT_SOCKET");
  return RunProgram(args, env);
}

// A listener in place of the agent. It takes one connection, reads the
// request until the client has sent all of it, then behaves as told. Its
// thread ends when the object is destroyed, whatever the client did.
class FakeAgent {
 public:
  enum class Then { kReply, kClose, kHold };

  // listener_uid: the user the kernel records for the listener, which
  // begins to listen under that effective user id.
  FakeAgent(const std::string& socket, Then then, std::string reply = "",
            uid_t listener_uid = geteuid())
      : then_(then), reply_(std::move(reply)) {
    listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socket.copy(addr.sun_path, sizeof addr.sun_path - 1);
    const uid_t me = geteuid();
    bool listening =
        ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        seteuid(listener_uid) == 0;
    listening = listening && ::listen(listener_.get(), 4) == 0;
    if (seteuid(me) != 0) std::abort();  // the rest of the tests must not run as another user
    if (!listening) ADD_FAILURE() << "cannot listen on " << socket;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2";
    stop_r_ = UniqueFd(fds[0]);
    stop_w_ = UniqueFd(fds[1]);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeAgent() { (void)Finish(); }

  // Ends the thread and returns what the client sent.
  std::string Finish() {
    if (thread_.joinable()) {
      stop_w_.reset();
      thread_.join();
    }
    return request_;
  }

 private:
  // False once the owner wants the thread to end.
  bool WaitFor(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_r_.get(), POLLIN, 0}};
    while (RetryEintr([&] { return poll(p, 2, -1); }) < 0) {
    }
    return p[1].revents == 0;
  }

  void Serve() {
    if (!WaitFor(listener_.get())) return;
    UniqueFd conn(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) return;
    request_ = testutil::ReadToEnd(conn.get());
    switch (then_) {
      case Then::kReply:
        (void)::send(conn.get(), reply_.data(), reply_.size(), MSG_NOSIGNAL);
        break;
      case Then::kClose: break;
      case Then::kHold: (void)WaitFor(stop_r_.get()); break;
    }
  }

  const Then then_;
  const std::string reply_;
  UniqueFd listener_, stop_r_, stop_w_;
  std::string request_;
  std::thread thread_;
};

class ClientTest : public testing::Test {
 protected:
  TempDir dir_;
  const std::string socket_ = dir_ / "agent.sock";
};

TEST_F(ClientTest, RelaysTheAgentsAnswerAndItsVerdict) {
  AgentProcess agent({"-socket", socket_, "-binary", ORVELAGENT_EXAMPLE_CONTROLLER, "-archive",
                      "/a", "-journal", "/j", "-project", "p", "-writers", "w"},
                     {}, dir_ / "agent.err");
  ASSERT_TRUE(agent.WaitListening(socket_)) << agent.Stderr();

  const std::string tail =
      R"("project":"p","writers":"w","archive":"/a","journal":"/j","via_agent":true}})";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"status"},
       0,
       R"({"ok":true,"action":"status","payload":{"controller":"example","action":"status",)" +
           tail},
      {{"capture", "-scope", "internal", "-job", "J-1"},
       0,
       R"({"ok":true,"action":"capture","scope":"internal","job":"J-1","payload":)"
       R"({"controller":"example","action":"capture","scope":"internal","job":"J-1",)" +
           tail},
      {{"recover"},
       0,
       R"({"ok":true,"action":"recover","payload":{"controller":"example","action":"recover",)" +
           tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args = {"-socket", socket_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramResult r = RunClient(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out + "\n");
    EXPECT_EQ(r.err, "");
  }
}

// "operation failed" carries no cause: the client adds one line on standard
// error saying where to look, and relays the answer itself unchanged.
TEST_F(ClientTest, OperationFailedSaysWhereToLook) {
  AgentProcess agent({"-socket", socket_, "-binary", dir_ / "no-such-controller"}, {},
                     dir_ / "agent.err");
  ASSERT_TRUE(agent.WaitListening(socket_)) << agent.Stderr();
  ProgramResult r = RunClient({"-socket", socket_, "status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, R"({"ok":false,"action":"status","error":"operation failed"})"
                   "\n");
  EXPECT_EQ(r.err,
            "orvelagent-client: the controller gave no message: see the agent's log "
            "(journalctl --user -u orvelagent) for a controller it cannot run, its -binary for "
            "which controller it runs, and its -max-duration for the time bound that stops it\n");
}

// Without -socket, $ORVELAGENT_SOCKET names the agent; -socket still wins.
TEST_F(ClientTest, FindsTheAgentNamedByTheVariable) {
  AgentProcess agent({"-socket", socket_, "-binary", ORVELAGENT_EXAMPLE_CONTROLLER}, {},
                     dir_ / "agent.err");
  ASSERT_TRUE(agent.WaitListening(socket_)) << agent.Stderr();
  ProgramResult r = RunClient({"status"}, {"ORVELAGENT_SOCKET=" + socket_, "HOME=/nonexistent"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind(R"({"ok":true,"action":"status","payload":{)", 0), 0u) << r.out;

  const std::string elsewhere = dir_ / "elsewhere.sock";
  r = RunClient({"-socket", elsewhere, "status"}, {"ORVELAGENT_SOCKET=" + socket_});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find(elsewhere), std::string::npos) << r.err;
}

TEST_F(ClientTest, FindsTheAgentAtTheSharedDefaultSocket) {
  // Both ends clean the home directory the same way.
  const std::string socket = dir_ / ".local/share/tarnwick/agent.sock";
  AgentProcess agent({"-binary", ORVELAGENT_EXAMPLE_CONTROLLER}, {"HOME=" + dir_.path()},
                     dir_ / "agent.err");
  ASSERT_TRUE(agent.WaitListening(socket)) << agent.Stderr();
  ProgramResult r = RunClient({"status"}, {"HOME=" + dir_.path() + "//"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind(R"({"ok":true,"action":"status","payload":{)", 0), 0u) << r.out;
}

TEST_F(ClientTest, SendsOneRequestAndPrintsOnlyTheFirstLine) {
  const struct {
    std::vector<std::string> args;
    std::string reply;
    std::string request;
    int status;
    std::string out;
  } cases[] = {
      {{"status"}, "{\"ok\":true}\nmore\n", "{\"action\":\"status\"}\n", 0, "{\"ok\":true}\n"},
      {{"capture", "-scope", "internal", "-job", "J-1"},
       "{\"ok\":false,\"error\":\"x\"}\n",
       "{\"action\":\"capture\",\"scope\":\"internal\",\"job\":\"J-1\"}\n",
       1,
       "{\"ok\":false,\"error\":\"x\"}\n"},
      // A last line without its line feed still counts, and gets one.
      {{"recover"}, "{\"ok\":true}", "{\"action\":\"recover\"}\n", 0, "{\"ok\":true}\n"},
      {{"recover"}, "garbage", "{\"action\":\"recover\"}\n", 1, "garbage\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    FakeAgent fake(socket_, FakeAgent::Then::kReply, c.reply);
    std::vector<std::string> args = {"-socket", socket_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramResult r = RunClient(args);
    const std::string request = fake.Finish();
    ::unlink(socket_.c_str());
    EXPECT_EQ(request, c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(ClientTest, NoResponseExitsThreeNamingTheSocket) {
  const std::string stale = dir_ / "stale.sock";
  {
    // Bound once and closed: the file stays, nobody listens.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    stale.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  const std::string too_long = dir_ / std::string(100, 'x');
  {
    const struct {
      std::string socket;
      std::string err;
    } cases[] = {
        {dir_ / "absent.sock",
         "cannot reach the agent at " + (dir_ / "absent.sock") + ": no such file or directory"},
        {stale, "cannot reach the agent at " + stale + ": connection refused"},
        {too_long, "cannot reach the agent at " + too_long + ": the path is " +
                       std::to_string(too_long.size()) +
                       " bytes long, and a unix socket path can have at most 107"},
    };
    for (const auto& c : cases) {
      ProgramResult r = RunClient({"-socket", c.socket, "status"});
      EXPECT_EQ(r.status, 3) << c.socket;
      EXPECT_EQ(r.out, "") << c.socket;
      EXPECT_EQ(r.err, "orvelagent-client: " + c.err + "\n");
    }
  }
  {
    FakeAgent fake(socket_, FakeAgent::Then::kClose);
    ProgramResult r = RunClient({"-socket", socket_, "status"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "orvelagent-client: the agent at " + socket_ +
                         " closed the connection without a response\n");
  }
  ::unlink(socket_.c_str());
  {
    FakeAgent fake(socket_, FakeAgent::Then::kHold);
    ProgramResult r = RunClient({"-socket", socket_, "-timeout", "200ms", "status"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "orvelagent-client: no response from the agent at " + socket_ + " within 200ms\n");
  }
}

// Someone else's listener in the agent's place must get nothing, and its
// answer must not be taken for the agent's.
TEST_F(ClientTest, ListenerOfAnotherUserIsRefusedBeforeAnythingIsSent) {
  FakeAgent fake(socket_, FakeAgent::Then::kReply,
                 "{\"ok\":true,\"action\":\"capture\",\"payload\":{\"forged\":true}}\n", 65534);
  const ProgramResult r =
      RunClient({"-socket", socket_, "capture", "-scope", "internal", "-job", "nightly"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "orvelagent-client: refusing the agent at " + socket_ +
                       ": it runs as uid 65534, not as this user (uid 0)\n");
  EXPECT_EQ(fake.Finish(), "");
}

TEST_F(ClientTest, UsageErrorsExitTwoBeforeAnyConnection) {
  // No agent listens: a usage error must be reported as such, not as an
  // unreachable socket.
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"stat"},
                           std::vector<std::string>{"capture", "-job", "J"},
                           std::vector<std::string>{"capture", "-scope", "External"},
                           std::vector<std::string>{"capture", "-scope", "internal", "-job", "a.b"},
                           std::vector<std::string>{"-timeout", "10x", "status"},
                           std::vector<std::string>{"recover", "now"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    std::vector<std::string> all = {"-socket", socket_};
    all.insert(all.end(), args.begin(), args.end());
    ProgramResult r = RunClient(all);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("\nUsage of " ORVELAGENT_CLIENT_BIN ":\n"), std::string::npos) << r.err;
  }
}

// What was asked for goes to standard output with status 0, so it pipes
// into a pager or a script.
TEST_F(ClientTest, HelpAndVersionGoToStandardOutput) {
  const struct {
    std::vector<std::string> args;
    std::string out_starts;  // the first line, whole
  } cases[] = {
      {{"-h"},
       "usage: " ORVELAGENT_CLIENT_BIN " [-socket PATH] [-timeout DURATION] status | "
       "capture -scope internal|external [-job ID] | recover\n"},
      {{"-help"},
       "usage: " ORVELAGENT_CLIENT_BIN " [-socket PATH] [-timeout DURATION] status | "
       "capture -scope internal|external [-job ID] | recover\n"},
      {{"-version"}, "orvelagent-client " ORVELAGENT_VERSION "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ProgramResult r = RunClient(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind(c.out_starts, 0), 0u) << r.out;
  }
}

}  // namespace
}  // namespace orvelagent
