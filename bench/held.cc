// Many clients connect at once and stay idle, as many as the descriptor
// limit allows; then all of them send a request at once. Measured: the
// agent's resident memory and the machine's kernel memory per held
// connection, the latter against the same number of bare connected pairs,
// the time to answer every one, and that nothing is left in the agent
// afterwards.
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Kernel memory on the whole machine (kernel stacks and slab caches) in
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

// The reference for the kernel memory: n connections that cost nothing
// but the kernel's part, connected through a listener as the agent's
// clients are. This process holds the client ends, a forked child that
// only accepts holds the others, so there are as many pairs as held
// connections. KiB per pair, or a negative number when not all were made.
double BarePairKiB(const Run& run, int n) {
  const std::string path = run.dir / "pairs.sock";
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return -1;
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int ready[2];
  if (!listener ||
      ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 4096) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) {
    return -1;
  }
  UniqueFd ready_r(ready[0]), ready_w(ready[1]);
  const long base = KernelKiB();
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Async-signal-safe calls only: the benchmark has had threads.
    for (int accepted = 0; accepted < n;) {
      if (::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC) >= 0) {
        ++accepted;
      } else if (errno != EINTR && errno != ECONNABORTED) {
        ::_exit(1);
      }
    }
    const char one = 1;
    (void)::write(ready_w.get(), &one, 1);
    for (;;) ::pause();
  }
  // Only the child accepts: if it goes, connecting fails instead of waiting.
  listener.reset();
  ready_w.reset();
  std::vector<UniqueFd> clients;
  clients.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    Result<UniqueFd> fd = Connect(path);
    if (!fd.ok()) break;
    clients.push_back(std::move(fd).value());
  }
  char one = 0;
  const bool all = static_cast<int>(clients.size()) == n &&
                   orvelagent::RetryEintr([&] { return ::read(ready_r.get(), &one, 1); }) == 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long held = KernelKiB();
  ::kill(pid, SIGKILL);
  int st = 0;
  orvelagent::RetryEintr([&] { return ::waitpid(pid, &st, 0); });
  clients.clear();
  ::unlink(path.c_str());
  return all && n > 0 ? static_cast<double>(held - base) / n : -1;
}

struct HeldRun {
  const char* label;
  const char* request;
  const char* answer;
  std::chrono::seconds bound;  // for answering all
};

// bare_pair_kib: the reference cost of a bare connected pair, negative
// when unknown.
void HoldAndAnswer(const Run& run, const HeldRun& what, double bare_pair_kib) {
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
  // Accepted once the agent holds a descriptor for each; the kernel queues
  // up to somaxconn connections before that.
  const bool all_held =
      Eventually([&] { return FdCount(pid) >= base_fds + held; }, std::chrono::seconds(60));
  const double connect_ms = Millis(Clock::now() - c0);
  // Let the slab caches and the loop settle before reading the memory.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long held_rss = VmRSSKiB(pid);
  const long held_kernel = KernelKiB();
  const int held_threads = ThreadCount(pid);
  const int held_fds = FdCount(pid);
  std::printf(
      "  %s%d connected and accepted in %.0f ms; agent threads %d -> %d, fds %d -> %d, "
      "VmRSS %ld -> %ld KiB\n",
      tag.c_str(), held, connect_ms, base_threads, held_threads, base_fds, held_fds, base_rss,
      held_rss);
  if (!all_held) {
    run.summary.Info(kSection, tag + "accepted",
                     "only " + std::to_string(held_fds - base_fds) + " of " + std::to_string(held) +
                         " descriptors");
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
  run.summary.Check(kSection, tag + "agent VmRSS per held connection",
                    Fixed(per_conn_kib, 2) + " KiB", "<= 2 KiB", held > 0 && per_conn_kib <= 2);
  if (held > 0) {
    const double kernel_kib = static_cast<double>(held_kernel - base_kernel) / held;
    std::string value = std::string("~") + Fixed(kernel_kib, 1);
    value += " KiB (KernelStack+Slab, whole machine)";
    if (bare_pair_kib >= 0) value += "; bare pair ~" + Fixed(bare_pair_kib, 1) + " KiB";
    run.summary.Check(kSection, tag + "kernel memory per held connection", value, "<= 8 KiB",
                      kernel_kib <= 8);
  }
  run.summary.Info(kSection, tag + "time to answer all",
                   Fixed(answer_ms, 0) + " ms (" +
                       WithCommas(static_cast<long long>(answered / (answer_ms / 1000))) + " /s)");
  run.summary.Check(kSection, tag + "left afterwards",
                    std::to_string(left_threads) + " threads, " + std::to_string(left_fds) + " fds",
                    "none", settled && left_threads <= 0 && left_fds <= 0);
  std::printf("  %sVmRSS once all closed: %ld KiB (the allocator keeps freed memory)\n",
              tag.c_str(), after_rss);
}

}  // namespace

void Held(const Run& run) {
  const int n = run.options.held_connections;
  Heading("3. Held connections: " + WithCommas(n) +
          " idle clients, then every one sends a request");
  const double bare_pair_kib = BarePairKiB(run, n);
  if (bare_pair_kib >= 0) {
    run.summary.Info(
        kSection, "reference: bare connected pair, kernel memory",
        std::string("~") + Fixed(bare_pair_kib, 1) + " KiB per pair (" + WithCommas(n) + " held)");
  } else {
    run.summary.Info(kSection, "reference: bare connected pair", "could not hold " + WithCommas(n));
  }
  HoldAndAnswer(run,
                {"unsupported action", "{\"action\":\"frobnicate\"}",
                 "{\"ok\":false,\"action\":\"frobnicate\",\"error\":\"unsupported action\"}\n",
                 std::chrono::seconds(120)},
                bare_pair_kib);
  HoldAndAnswer(run,
                {"status", "{\"action\":\"status\"}",
                 "{\"ok\":true,\"action\":\"status\",\"payload\":{}}\n", std::chrono::seconds(600)},
                bare_pair_kib);
}

}  // namespace bench
