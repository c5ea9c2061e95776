// The agent under pressure, end to end: descriptors running out, many held
// connections, and the order in which waiting requests are served.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace {

// A sanitizer's runtime needs descriptors of its own to check memory and to
// report, and takes an agent starved of them for a faulty one.
#ifdef ORVELAGENT_SANITIZED
#define SKIP_WHEN_SANITIZED() GTEST_SKIP() << "a sanitizer's runtime needs descriptors too"
#else
#define SKIP_WHEN_SANITIZED() (void)0
#endif

using orvelagent::UniqueFd;
using testutil::AgentProcess;
using testutil::Exchange;

const char kStatusOk[] = "{\"ok\":true,\"action\":\"status\",\"payload\":{}}\n";

class ServeResourcesTest : public testutil::StandinAgentTest {
 protected:
  // Soft and hard descriptor limit of the running agent: nothing it does
  // can raise it again.
  static void LimitDescriptors(pid_t pid, int n) {
    const rlimit lim{static_cast<rlim_t>(n), static_cast<rlim_t>(n)};
    EXPECT_EQ(prlimit(pid, RLIMIT_NOFILE, &lim, nullptr), 0);
  }

  // More clients than the agent has descriptors for, each connected and
  // silent; the first ones are accepted, the rest wait in the backlog.
  std::vector<UniqueFd> Crowd(int n) {
    std::vector<UniqueFd> fds;
    for (int i = 0; i < n; ++i) {
      UniqueFd fd = testutil::Connect(socket_);
      EXPECT_TRUE(fd) << "connection " << i;
      fds.push_back(std::move(fd));
    }
    return fds;
  }

  // Only the listening line: running short is no event worth a line, and
  // it must not have ended serving.
  void ExpectOnlyTheListeningLine(const AgentProcess& agent) {
    const std::string err = agent.Stderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("orvel agent listening on"), std::string::npos) << err;
  }
};

TEST_F(ServeResourcesTest, RunningOutOfDescriptorsPausesAcceptingOnly) {
  SKIP_WHEN_SANITIZED();
  struct Case {
    const char* name;
    bool operation_running;  // a controller is at work when the crowd comes
  } cases[] = {{"idle agent", false}, {"operation running", true}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto agent = StartListening({"STANDIN_STDOUT={}", "STANDIN_SLEEP_MS=300"});
    LimitDescriptors(agent->pid(), 32);

    UniqueFd running;
    if (tc.operation_running) {
      running = testutil::Connect(socket_);
      ASSERT_TRUE(running);
      Send(running.get(), R"({"action":"status"})");
      ASSERT_TRUE(testutil::Eventually([&] { return !testutil::Children(agent->pid()).empty(); }));
    }
    // Far more than fit: the rest wait in the backlog.
    std::vector<UniqueFd> crowd = Crowd(60);

    // Accepted connections are served in full: the operations they start
    // find the descriptors they need.
    Send(crowd.front().get(), R"({"action":"status"})");
    EXPECT_EQ(testutil::ReadToEnd(crowd.front().get()), kStatusOk);
    if (tc.operation_running) {
      EXPECT_EQ(testutil::ReadToEnd(running.get()), kStatusOk);
    }
    EXPECT_TRUE(testutil::Eventually([&] { return testutil::Children(agent->pid()).empty(); }));
    crowd.clear();  // those accepted and those still waiting leave
    EXPECT_EQ(Exchange(socket_, R"({"action":"status"})"), kStatusOk);
    ExpectOnlyTheListeningLine(*agent);
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(), 0);
  }
}

// Every request the agent takes is served, however few descriptors it has:
// it takes a connection only while an operation's share is left over.
TEST_F(ServeResourcesTest, RequestsWhileDescriptorsAreScarceAreAllAnswered) {
  SKIP_WHEN_SANITIZED();
  auto agent = StartListening({"STANDIN_STDOUT={}"});
  LimitDescriptors(agent->pid(), 40);

  constexpr int kClients = 150;
  std::vector<UniqueFd> clients = Crowd(kClients);
  for (UniqueFd& fd : clients) Send(fd.get(), R"({"action":"status"})");
  int ok = 0;
  for (UniqueFd& fd : clients) {
    const std::string answer = testutil::ReadToEnd(fd.get());
    if (answer == kStatusOk) {
      ++ok;
    } else {
      ADD_FAILURE() << answer;
    }
  }
  EXPECT_EQ(ok, kClients);
  EXPECT_TRUE(testutil::Eventually([&] { return testutil::Children(agent->pid()).empty(); }));
  ExpectOnlyTheListeningLine(*agent);
}

TEST_F(ServeResourcesTest, HeldConnectionsCostNoThreads) {
  auto agent = StartListening({"STANDIN_STDOUT={}"});
  const int threads = testutil::CountThreads(agent->pid());
  const int fds = testutil::CountFds(agent->pid());
  std::vector<UniqueFd> held = Crowd(200);
  ASSERT_TRUE(testutil::Eventually([&] { return testutil::CountFds(agent->pid()) == fds + 200; }))
      << testutil::CountFds(agent->pid()) << " descriptors, " << fds << " before";
  EXPECT_EQ(testutil::CountThreads(agent->pid()), threads);

  // Every held connection is still served.
  for (UniqueFd& fd : held) Send(fd.get(), R"({"action":"status"})");
  for (UniqueFd& fd : held) EXPECT_EQ(testutil::ReadToEnd(fd.get()), kStatusOk);
  EXPECT_TRUE(testutil::Eventually([&] { return testutil::CountFds(agent->pid()) == fds; }));
}

TEST_F(ServeResourcesTest, RequestsRunInTheOrderTheyWereCompleted) {
  const std::string log = dir_ / "ctl.log";
  auto agent = StartListening({"STANDIN_STDOUT={}", "STANDIN_SLEEP_MS=300", "STANDIN_LOG=" + log});

  // A first operation keeps the worker busy while the others arrive.
  UniqueFd first = testutil::Connect(socket_);
  ASSERT_TRUE(first);
  Send(first.get(), R"({"action":"recover"})");
  ASSERT_TRUE(testutil::Eventually([&] { return !testutil::Children(agent->pid()).empty(); }));

  // Connected in one order, each sends all but the last byte, and the
  // requests are completed in the other order.
  constexpr int kClients = 5;
  std::vector<UniqueFd> clients(kClients);
  for (int i = kClients - 1; i >= 0; --i) {
    clients[i] = testutil::Connect(socket_);
    ASSERT_TRUE(clients[i]);
    Send(clients[i].get(),
         R"({"action":"capture","scope":"internal","job":"j)" + std::to_string(i) + "\"");
  }
  for (int i = 0; i < kClients; ++i) {
    Send(clients[i].get(), "}");
    // Completions far apart compared with one turn of the loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(testutil::ReadToEnd(first.get()).find("\"ok\":true"), std::string::npos);
  for (UniqueFd& fd : clients) {
    EXPECT_NE(testutil::ReadToEnd(fd.get()).find("\"ok\":true"), std::string::npos);
  }

  std::istringstream runs(testutil::ReadFile(log));
  std::vector<std::string> order;
  for (std::string line; std::getline(runs, line);) {
    std::smatch m;
    if (std::regex_search(line, m, std::regex(R"re("-job","(j\d)")re"))) order.push_back(m[1]);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"j0", "j1", "j2", "j3", "j4"}));
}

// A request that needs no controller is answered at once only when nothing
// runs or waits; behind a running operation it keeps its turn, so its
// answer comes after that operation's.
TEST_F(ServeResourcesTest, RefusalsKeepTheirTurnBehindOperations) {
  auto agent = StartListening({"STANDIN_STDOUT={}", "STANDIN_SLEEP_MS=300"});
  const std::string refusal = R"({"action":"frobnicate"})";
  const std::string refused =
      "{\"ok\":false,\"action\":\"frobnicate\",\"error\":\"unsupported action\"}\n";
  EXPECT_EQ(Exchange(socket_, refusal), refused);

  UniqueFd first = testutil::Connect(socket_);
  ASSERT_TRUE(first);
  Send(first.get(), R"({"action":"status"})");
  ASSERT_TRUE(testutil::Eventually([&] { return !testutil::Children(agent->pid()).empty(); }));
  UniqueFd second = testutil::Connect(socket_);
  ASSERT_TRUE(second);
  Send(second.get(), refusal);
  EXPECT_EQ(testutil::ReadToEnd(second.get()), refused);
  // By the time the refusal is read, the operation before it has been
  // answered in full.
  pollfd p{first.get(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 1);
  EXPECT_EQ(testutil::ReadToEnd(first.get()), kStatusOk);

  // Idle again: answered at once.
  EXPECT_EQ(Exchange(socket_, refusal), refused);
}

}  // namespace
