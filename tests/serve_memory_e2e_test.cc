// The agent when memory is short or held for others, end to end: an
// address-space limit, answers nobody reads, and requests whose clients
// have left. Without the sanitizers, whose runtime needs address space of
// its own and whose shadow memory counts as resident.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace {

#ifdef ORVELAGENT_SANITIZED
#define SKIP_WHEN_SANITIZED() GTEST_SKIP() << "a sanitizer's runtime needs memory of its own"
#else
#define SKIP_WHEN_SANITIZED() (void)0
#endif

using orvelagent::UniqueFd;
using testutil::AgentProcess;
using testutil::Exchange;

constexpr long long kMiB = 1 << 20;
const char kUnsupported[] = "{\"ok\":false,\"action\":\"\",\"error\":\"unsupported action\"}\n";
const char kStatusFailed[] =
    "{\"ok\":false,\"action\":\"status\",\"error\":\"operation failed\"}\n";

// A line of /proc/PID/status in bytes ("VmRSS", "VmHWM"); -1 when unreadable.
long long StatusBytes(pid_t pid, const std::string& key) {
  std::istringstream in(testutil::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1)) * 1024;
  }
  return -1;
}

// The answer to a status whose controller printed a JSON string of n bytes
// of c, which the agent escapes as e.
std::string StringAnswer(long long n, const std::string& e) {
  std::string line = R"({"ok":true,"action":"status","payload":")";
  line.reserve(line.size() + static_cast<size_t>(n - 2) * e.size() + 8);
  for (long long i = 0; i < n - 2; ++i) line += e;
  return line + "\"}\n";
}

class ServeMemoryTest : public testutil::StandinAgentTest {
 protected:
  // Alive and serving, and it has logged nothing but its start.
  void ExpectStillServing(AgentProcess& agent) {
    EXPECT_EQ(Exchange(socket_, "null"), kUnsupported);
    const std::string err = agent.Stderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0);
  }
};

// What needs more memory than the agent may have fails the one request or
// connection that needed it; the agent goes on serving.
TEST_F(ServeMemoryTest, AddressSpaceLimitFailsOneRequestNotTheAgent) {
  SKIP_WHEN_SANITIZED();
  constexpr long long kOutput = 60 * kMiB;
  const std::string big_answer = StringAnswer(kOutput, "\\u003c");
  const std::vector<std::string> escapes = {"STANDIN_BYTES=" + std::to_string(kOutput),
                                            "STANDIN_BYTES_CHAR=<"};
  const std::string big_scope =
      R"({"action":"status","scope":")" + std::string(kMiB - 64, 'x') + "\"}";
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::function<void()> load;
  } cases[] = {
      {"one answer of 60 MiB of escapes", escapes,
       [&] {
         const std::string answer = Exchange(socket_, R"({"action":"status"})");
         EXPECT_TRUE(answer == big_answer || answer == kStatusFailed)
             << answer.size() << " bytes: " << answer.substr(0, 200);
       }},
      {"16 such answers nobody reads", escapes,
       [&] {
         std::vector<UniqueFd> silent;
         for (int i = 0; i < 16; ++i) {
           silent.push_back(testutil::Connect(socket_));
           ASSERT_TRUE(silent.back());
           Send(silent.back().get(), R"({"action":"status"})");
         }
         // Waits its turn behind all of them.
         EXPECT_EQ(Exchange(socket_, "null"), kUnsupported);
       }},
      {"300 requests of 1 MiB",
       {"STANDIN_STDOUT={}"},
       [&] {
         std::vector<std::thread> clients;
         for (int i = 0; i < 300; ++i) {
           clients.emplace_back([&] { (void)Exchange(socket_, big_scope); });
         }
         for (auto& c : clients) c.join();
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto agent = StartListening(tc.env);
    const rlimit as{static_cast<rlim_t>(512 * kMiB), static_cast<rlim_t>(512 * kMiB)};
    ASSERT_EQ(prlimit(agent->pid(), RLIMIT_AS, &as, nullptr), 0);
    tc.load();
    ExpectStillServing(*agent);
  }
}

// Answers whose clients never read them are dropped, the longest waiting
// first, once they hold more than their budget; a reader after them still
// gets its whole answer.
TEST_F(ServeMemoryTest, UnreadAnswersStayWithinTheirBudget) {
  SKIP_WHEN_SANITIZED();
  constexpr long long kOutput = 60 * kMiB;
  auto agent = StartListening({"STANDIN_BYTES=" + std::to_string(kOutput), "STANDIN_BYTES_CHAR=<"});
  std::vector<UniqueFd> silent;
  for (int i = 0; i < 8; ++i) {
    silent.push_back(testutil::Connect(socket_));
    ASSERT_TRUE(silent.back());
    Send(silent.back().get(), R"({"action":"status"})");
  }
  const std::string answer = Exchange(socket_, R"({"action":"status"})");
  EXPECT_TRUE(answer == StringAnswer(kOutput, "\\u003c")) << answer.size() << " bytes";
  const long long peak = StatusBytes(agent->pid(), "VmHWM");
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 512 * kMiB);
  std::printf("peak resident memory with 8 unread 60 MiB answers: %lld MiB\n", peak / kMiB);
  silent.clear();
  ExpectStillServing(*agent);
}

// A request waits for its turn even after its client has gone, but holds
// only what its run needs: nobody can see its answer.
TEST_F(ServeMemoryTest, RequestsOfGoneClientsHoldOnlyWhatTheirRunNeeds) {
  SKIP_WHEN_SANITIZED();
  const std::string hold = dir_ / "hold";
  testutil::WriteFile(hold, "");
  const std::string log = dir_ / "ctl.log";
  auto agent = StartListening({"STANDIN_STDOUT={}", "STANDIN_HOLD=" + hold, "STANDIN_LOG=" + log});
  // One long operation keeps every later request waiting.
  UniqueFd first = testutil::Connect(socket_);
  ASSERT_TRUE(first);
  Send(first.get(), R"({"action":"recover"})");
  ASSERT_TRUE(testutil::Eventually([&] { return !testutil::Children(agent->pid()).empty(); }));
  const int sockets = testutil::CountSockets(agent->pid());
  const long long before = StatusBytes(agent->pid(), "VmRSS");

  // Half would run the controller (a status ignores its scope), half are
  // refused; each client sends a request of 1 MiB and leaves.
  const std::string filler(kMiB - 64, 'x');
  for (int i = 0; i < 100; ++i) {
    UniqueFd fd = testutil::Connect(socket_);
    ASSERT_TRUE(fd);
    Send(fd.get(), i % 2 ? R"({"action":"status","scope":")" + filler + "\"}"
                         : R"({"action":")" + filler + "\"}");
  }
  // The agent has seen every one of them go.
  ASSERT_TRUE(testutil::Eventually([&] { return testutil::CountSockets(agent->pid()) == sockets; }))
      << testutil::CountSockets(agent->pid()) << " sockets, " << sockets << " before";
  const long long after = StatusBytes(agent->pid(), "VmRSS");
  EXPECT_LT(after - before, 32 * kMiB)
      << before / kMiB << " MiB before, " << after / kMiB << " MiB after";

  // They still run in their turn: the 50 that start the controller.
  unlink(hold.c_str());
  EXPECT_EQ(testutil::ReadToEnd(first.get()),
            "{\"ok\":true,\"action\":\"recover\",\"payload\":{}}\n");
  EXPECT_EQ(Exchange(socket_, R"({"action":"recover"})"),
            "{\"ok\":true,\"action\":\"recover\",\"payload\":{}}\n");
  const std::string runs = testutil::ReadFile(log);
  EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 52);
  ExpectStillServing(*agent);
}

}  // namespace
