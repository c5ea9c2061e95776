// Clients in closed loops (connect, send status, read the answer, again)
// against a controller that takes a while. Operations run one at a time in
// arrival order, so with every client waiting, a request should wait for
// the runs already queued and its own and no more: the number of clients
// times one run. Measured: each request's wait from sending it to the end
// of its answer, the longest against that bound, and how evenly the
// clients were served.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sections.h"

namespace bench {
namespace {

constexpr const char* kSection = "6 fairness";
constexpr std::string_view kRequest = "{\"action\":\"status\"}";
constexpr std::string_view kAnswer = "{\"ok\":true,\"action\":\"status\",\"payload\":{}}\n";

// One request; its wait in milliseconds, or negative when it failed.
double TimedStatus(const sockaddr_un& addr) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return -1;
  // Bounds a request the agent never answers, so the run still ends.
  const timeval bound{10, 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  if (orvelagent::RetryEintr([&] {
        return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
      }) != 0) {
    return -1;
  }
  const auto t0 = Clock::now();
  if (::send(fd.get(), kRequest.data(), kRequest.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(kRequest.size())) {
    return -1;
  }
  const bool answered = AnswerLine(fd.get()) == kAnswer;
  const double ms = Millis(Clock::now() - t0);
  return answered ? ms : -1;
}

// The median time of one controller run spawned directly, in milliseconds:
// what one operation costs at least, the sleep included.
double DirectRunMillis(const Run& run, const std::string& sleep_entry, int samples) {
  const std::vector<std::string> args = ControllerArgs(run.dir, "status");
  const std::vector<std::string> env = EnvironWith({"ORVELCTL_AGENT=1", sleep_entry});
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::vector<double> ms;
  for (int i = 0; i < samples; ++i) {
    std::string out;
    const auto t0 = Clock::now();
    if (RunDirect(args, envp, out).ok()) ms.push_back(Millis(Clock::now() - t0));
  }
  return Median(ms);
}

}  // namespace

void Fairness(const Run& run) {
  const int clients = run.options.fairness_clients;
  const int controller_ms = run.options.fairness_controller_ms;
  Heading("6. Fairness: " + std::to_string(clients) +
          " clients in closed loops, controller takes " + std::to_string(controller_ms) + " ms");
  const std::string sleep_entry = "ORVEL_BENCH_SLEEP_MS=" + std::to_string(controller_ms);
  Result<AgentUnderTest> agent = StartAgent(run.dir, "fair", {sleep_entry});
  if (!agent.ok()) {
    run.summary.Skip(kSection, "fairness", agent.status().message());
    return;
  }
  const std::string& socket = agent.value().socket;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socket.copy(addr.sun_path, std::min(socket.size(), sizeof addr.sun_path - 1));

  // Before and after, so drift in the machine's load shows in both.
  const double direct_before = DirectRunMillis(run, sleep_entry, 10);

  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<double> waits;             // guarded by mu
  std::vector<int> per_client(clients);  // guarded by mu
  int failures = 0;                      // guarded by mu
  std::latch ready(clients + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      std::vector<double> mine;
      int bad = 0;
      ready.arrive_and_wait();
      while (!stop.load(std::memory_order_relaxed)) {
        const double ms = TimedStatus(addr);
        if (ms >= 0) {
          mine.push_back(ms);
        } else {
          ++bad;
          // A failing agent is not hammered: the loop stays bounded in
          // requests, not only in time.
          std::this_thread::sleep_for(std::chrono::milliseconds(controller_ms));
        }
      }
      std::lock_guard<std::mutex> lock(mu);
      waits.insert(waits.end(), mine.begin(), mine.end());
      per_client[static_cast<size_t>(t)] = static_cast<int>(mine.size());
      failures += bad;
    });
  }
  ready.arrive_and_wait();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(run.options.fairness_seconds));
  stop = true;
  for (std::thread& t : threads) t.join();
  const double elapsed_s = std::chrono::duration<double>(Clock::now() - t0).count();

  const double direct_after = DirectRunMillis(run, sleep_entry, 10);
  const double one_run = (direct_before + direct_after) / 2;
  if (waits.empty()) {
    run.summary.Skip(kSection, "fairness", "no request was answered");
    return;
  }
  const double longest = Percentile(waits, 1.0);
  const double bound = clients * one_run;
  const auto [fewest, most] = std::minmax_element(per_client.begin(), per_client.end());
  std::printf("  controller run spawned directly: %.1f ms before, %.1f ms after (sleep %d ms)\n",
              direct_before, direct_after, controller_ms);
  run.summary.Info(kSection, "requests answered",
                   WithCommas(static_cast<long long>(waits.size())) + " in " + Fixed(elapsed_s, 1) +
                       " s (" + Fixed(static_cast<double>(waits.size()) / elapsed_s, 1) + " /s; " +
                       Fixed(1000 / one_run, 1) + " /s one run after another)" +
                       (failures ? " (" + std::to_string(failures) + " failed)" : ""));
  run.summary.Info(kSection, "per client",
                   std::to_string(*fewest) + " to " + std::to_string(*most) + " requests");
  run.summary.Info(kSection, "wait median / p99",
                   Fixed(Median(waits), 1) + " / " + Fixed(Percentile(waits, 0.99), 1) + " ms");
  run.summary.Info(kSection, "one controller run (direct spawn, median)",
                   Fixed(one_run, 1) + " ms");
  run.summary.Check(
      kSection, "longest wait / (" + std::to_string(clients) + " x one run)",
      Fixed(longest / bound, 3) + " (" + Fixed(longest, 1) + " ms / " + Fixed(bound, 1) + " ms)",
      "<= 1.10", longest <= 1.10 * bound && failures == 0);
  // Against the sleep alone the ratio also counts starting each run, which
  // the agent cannot avoid; against the median wait it shows the spread
  // whatever a run costs.
  const double nominal = clients * static_cast<double>(controller_ms);
  run.summary.Info(kSection,
                   "longest wait / (" + std::to_string(clients) + " x " +
                       std::to_string(controller_ms) + " ms sleep)",
                   Fixed(longest / nominal, 3));
  run.summary.Info(kSection, "longest wait / median wait", Fixed(longest / Median(waits), 3));
}

}  // namespace bench
