// Many clients connect at once and stay idle, each holding a connection
// (and so a thread) in the agent; then all of them send a request at once.
// Measured: the agent's resident memory per held connection, the time to
// answer every one, and that nothing is left in the agent afterwards.
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sections.h"

namespace bench {
namespace {

constexpr const char* kSection = "3 held connections";

// Kernel memory on the whole machine (thread stacks and slab caches) in
// KiB: what a held connection costs outside the agent's resident memory.
// Other programs move it too, so it is only a rough figure.
long KernelKiB() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  long value = 0, sum = 0;
  std::string unit;
  while (in >> key >> value) {
    if (key == "KernelStack:" || key == "Slab:") sum += value;
    std::getline(in, unit);
  }
  return sum;
}

struct HeldRun {
  const char* label;
  const char* request;
  const char* answer;
  std::chrono::seconds bound;  // for answering all
};

void HoldAndAnswer(const Run& run, const HeldRun& what) {
  const int n = run.options.held_connections;
  const std::string tag = std::string(what.label) + ": ";
  Result<AgentUnderTest> agent = StartAgent(run.dir, "held");
  if (!agent.ok()) {
    run.summary.Skip(kSection, tag + "held connections", agent.status().message());
    return;
  }
  const std::string& socket = agent.value().socket;
  const pid_t pid = agent.value().child.pid();
  // Settle the agent's own allocations before the baseline.
  for (int i = 0; i < 50; ++i) (void)Exchange(socket, what.request);
  Eventually([&] { return ThreadCount(pid) <= 2; }, std::chrono::seconds(5));
  const long base_rss = VmRSSKiB(pid);
  const long base_kernel = KernelKiB();
  const int base_threads = ThreadCount(pid);
  const int base_fds = FdCount(pid);

  std::vector<UniqueFd> clients;
  clients.reserve(static_cast<size_t>(n));
  const auto c0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    Result<UniqueFd> fd = Connect(socket);
    if (!fd.ok()) {
      run.summary.Info(kSection, tag + "connect failed after",
                       WithCommas(i) + " clients: " + fd.status().message());
      break;
    }
    clients.push_back(std::move(fd).value());
  }
  const int held = static_cast<int>(clients.size());
  const bool all_held =
      Eventually([&] { return ThreadCount(pid) >= base_threads + held; }, std::chrono::seconds(60));
  const double connect_ms = Millis(Clock::now() - c0);
  // Let the last threads reach their wait before reading the memory.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long held_rss = VmRSSKiB(pid);
  const long held_kernel = KernelKiB();
  const int held_threads = ThreadCount(pid);
  std::printf(
      "  %s%d connected and accepted in %.0f ms; agent threads %d, fds %d, VmRSS %ld -> %ld KiB\n",
      tag.c_str(), held, connect_ms, held_threads, FdCount(pid), base_rss, held_rss);
  if (!all_held) {
    run.summary.Info(kSection, tag + "accepted",
                     "only " + std::to_string(held_threads - base_threads) + " of " +
                         std::to_string(held) + " threads");
  }

  UniqueFd ep(::epoll_create1(EPOLL_CLOEXEC));
  std::vector<std::string> answers(static_cast<size_t>(held));
  const std::string_view request(what.request);
  const auto t0 = Clock::now();
  int remaining = 0;
  for (int i = 0; i < held; ++i) {
    const int fd = clients[static_cast<size_t>(i)].get();
    const bool sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                      static_cast<ssize_t>(request.size());
    ::shutdown(fd, SHUT_WR);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(i);
    if (sent && ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, fd, &ev) == 0) ++remaining;
  }
  const auto deadline = t0 + what.bound;
  std::vector<epoll_event> events(1024);
  char buf[4096];
  int answered = 0, wrong = 0;
  while (remaining > 0 && Clock::now() < deadline) {
    const int k = orvelagent::RetryEintr([&] {
      return ::epoll_wait(ep.get(), events.data(), static_cast<int>(events.size()), 1000);
    });
    for (int e = 0; e < k; ++e) {
      const size_t i = events[static_cast<size_t>(e)].data.u32;
      const int fd = clients[i].get();
      // Level-triggered: read once per wake; an answer is one short line.
      const ssize_t r =
          orvelagent::RetryEintr([&] { return ::recv(fd, buf, sizeof buf, MSG_DONTWAIT); });
      if (r > 0) {
        answers[i].append(buf, static_cast<size_t>(r));
        continue;
      }
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (answers[i] == what.answer) {
        ++answered;
      } else {
        ++wrong;
      }
      clients[i].reset();  // leaves the epoll set
      --remaining;
    }
  }
  const double answer_ms = Millis(Clock::now() - t0);
  clients.clear();

  const bool settled =
      Eventually([&] { return ThreadCount(pid) <= base_threads && FdCount(pid) <= base_fds; },
                 std::chrono::seconds(30));
  const int left_threads = ThreadCount(pid) - base_threads;
  const int left_fds = FdCount(pid) - base_fds;
  const long after_rss = VmRSSKiB(pid);

  const double per_conn_kib =
      held > 0 ? static_cast<double>(held_rss - base_rss) / static_cast<double>(held) : 0;
  run.summary.Check(kSection, tag + "answered", WithCommas(answered) + " of " + WithCommas(n),
                    "all", answered == n && wrong == 0);
  run.summary.Info(kSection, tag + "VmRSS per held connection", Fixed(per_conn_kib, 1) + " KiB");
  if (held > 0) {
    run.summary.Info(kSection, tag + "kernel memory per held connection",
                     std::string("~") +
                         Fixed(static_cast<double>(held_kernel - base_kernel) / held, 1) +
                         " KiB (KernelStack+Slab, whole machine)");
  }
  run.summary.Info(kSection, tag + "time to answer all",
                   Fixed(answer_ms, 0) + " ms (" +
                       WithCommas(static_cast<long long>(answered / (answer_ms / 1000))) + " /s)");
  run.summary.Check(kSection, tag + "left afterwards",
                    std::to_string(left_threads) + " threads, " + std::to_string(left_fds) + " fds",
                    "none", settled && left_threads <= 0 && left_fds <= 0);
  std::printf("  %sVmRSS once all closed: %ld KiB (thread stacks stay cached for reuse)\n",
              tag.c_str(), after_rss);
}

}  // namespace

void Held(const Run& run) {
  Heading("3. Held connections: " + WithCommas(run.options.held_connections) +
          " idle clients, then every one sends a request");
  HoldAndAnswer(run, {"unsupported action", "{\"action\":\"frobnicate\"}",
                      "{\"ok\":false,\"action\":\"frobnicate\",\"error\":\"unsupported action\"}\n",
                      std::chrono::seconds(120)});
  HoldAndAnswer(
      run, {"status", "{\"action\":\"status\"}",
            "{\"ok\":true,\"action\":\"status\",\"payload\":{}}\n", std::chrono::seconds(600)});
}

}  // namespace bench
