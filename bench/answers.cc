// Answers the agent gives without starting a controller: an unsupported
// action, a bad scope, a bad job and an undecodable request. Each client
// thread runs one exchange after another; the rate is all answers over the
// wall-clock time. The processor time the agent and the clients used is
// reported beside it, to tell which side held the rate back. At 8 and 64
// clients the same clients also run against a bare one-thread epoll loop
// (bench/bare_epoll.cc), interleaved with the agent, as the floor.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "sections.h"

namespace bench {
namespace {

constexpr const char* kSection = "2 answers without a controller";

struct Kind {
  const char* name;
  const char* request;
  const char* answer;
};

constexpr Kind kKinds[] = {
    {"unsupported action", "{\"action\":\"frobnicate\"}",
     "{\"ok\":false,\"action\":\"frobnicate\",\"error\":\"unsupported action\"}\n"},
    {"bad scope", "{\"action\":\"capture\",\"scope\":\"sideways\"}",
     "{\"ok\":false,\"action\":\"capture\",\"scope\":\"sideways\","
     "\"error\":\"scope must be internal or external\"}\n"},
    {"bad job", "{\"action\":\"capture\",\"scope\":\"internal\",\"job\":\"no.dots\"}",
     "{\"ok\":false,\"action\":\"capture\",\"scope\":\"internal\",\"job\":\"no.dots\","
     "\"error\":\"invalid job id\"}\n"},
    {"invalid request", "{\"action\":42}",
     "{\"ok\":false,\"action\":\"\",\"error\":\"invalid request\"}\n"},
};

struct Rate {
  double per_second = 0;
  long long answers = 0;
  long long failures = 0;
  double seconds = 0;
  double agent_cpu = 0;   // seconds
  double loop_cpu = 0;    // seconds, the agent's main thread
  double client_cpu = 0;  // seconds, this whole process
};

// One exchange as a light client makes it: connect, send, read up to the
// answer's line feed, close. No half-close, since the agent's decoder ends
// at the request's closing brace, and no read of the end of the stream:
// every system call the client saves leaves more of the two processors to
// the agent.
bool LightExchange(const sockaddr_un& addr, const Kind& kind, bool any_line) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || orvelagent::RetryEintr([&] {
               return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
             }) != 0) {
    return false;
  }
  const std::string_view request(kind.request);
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return false;
  }
  const std::string line = AnswerLine(fd.get());
  return any_line ? !line.empty() && line.back() == '\n' : line == kind.answer;
}

// clients threads for seconds, each cycling through kinds (all four when
// only < 0). any_line: the server answers every kind alike (the floor).
Rate Measure(const std::string& socket, pid_t agent, int clients, double seconds, int only,
             bool any_line = false) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socket.copy(addr.sun_path, std::min(socket.size(), sizeof addr.sun_path - 1));
  std::atomic<bool> stop{false};
  std::atomic<long long> answers{0}, failures{0};
  std::latch ready(clients + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      long long ok = 0, bad = 0;
      size_t k = static_cast<size_t>(t);
      ready.arrive_and_wait();
      while (!stop.load(std::memory_order_relaxed)) {
        const Kind& kind = kKinds[only >= 0 ? static_cast<size_t>(only) : k++ % std::size(kKinds)];
        if (LightExchange(addr, kind, any_line)) {
          ++ok;
        } else {
          ++bad;
        }
      }
      answers += ok;
      failures += bad;
    });
  }
  ready.arrive_and_wait();
  const double agent0 = CpuSeconds(agent), loop0 = ThreadCpuSeconds(agent, agent),
               own0 = OwnCpuSeconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (std::thread& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  Rate r;
  r.per_second = static_cast<double>(answers.load()) / elapsed;
  r.answers = answers.load();
  r.failures = failures.load();
  r.seconds = elapsed;
  r.agent_cpu = CpuSeconds(agent) - agent0;
  r.loop_cpu = ThreadCpuSeconds(agent, agent) - loop0;
  r.client_cpu = OwnCpuSeconds() - own0;
  return r;
}

// The agent against the bare epoll loop at clients, interleaved in rounds
// so that both see the same machine; rates over all rounds.
void AgainstFloor(const Run& run, const std::string& socket, pid_t pid,
                  const std::string& floor_socket, pid_t floor_pid, int clients) {
  const double secs = run.options.answers_seconds / 2;
  long long agent_n = 0, floor_n = 0, failed = 0;
  double agent_s = 0, floor_s = 0, agent_cpu = 0, floor_cpu = 0;
  for (int round = 0; round < 2; ++round) {
    const Rate a = Measure(socket, pid, clients, secs, -1);
    const Rate f = Measure(floor_socket, floor_pid, clients, secs, -1, true);
    agent_n += a.answers;
    agent_s += a.seconds;
    floor_n += f.answers;
    floor_s += f.seconds;
    failed += a.failures + f.failures;
    agent_cpu += a.agent_cpu;
    floor_cpu += f.agent_cpu;
  }
  const double agent = static_cast<double>(agent_n) / agent_s;
  const double floor = static_cast<double>(floor_n) / floor_s;
  const std::string name = std::to_string(clients) + " clients";
  run.summary.Info(kSection, name + ": bare epoll loop (floor)",
                   WithCommas(static_cast<long long>(floor)) + " /s" +
                       (failed ? " (" + WithCommas(failed) + " failed)" : ""));
  run.summary.Check(kSection, name + ": agent/bare epoll loop",
                    Fixed(agent / floor, 2) + " (" + WithCommas(static_cast<long long>(agent)) +
                        " /s against " + WithCommas(static_cast<long long>(floor)) + " /s)",
                    ">= 0.90", agent / floor >= 0.9 && failed == 0);
  // Less at the mercy of other jobs on a shared machine than the rates.
  const auto per = [](double cpu, long long n) {
    return Fixed(cpu / static_cast<double>(std::max(n, 1LL)) * 1e6, 1);
  };
  run.summary.Info(kSection, name + ": processor time per answer, agent / bare epoll loop",
                   per(agent_cpu, agent_n) + " / " + per(floor_cpu, floor_n) + " us");
}

}  // namespace

void Answers(const Run& run) {
  Heading("2. Answers that start no controller, per second (all four kinds in turn)");
  Result<AgentUnderTest> agent = StartAgent(run.dir, "ans");
  if (!agent.ok()) {
    run.summary.Skip(kSection, "answers per second", agent.status().message());
    return;
  }
  const std::string& socket = agent.value().socket;
  const pid_t pid = agent.value().child.pid();
  (void)Measure(socket, pid, 2, 0.2, -1);  // warm-up
  const int base_threads = ThreadCount(pid);

  const double secs = run.options.answers_seconds;
  for (int clients : {1, 8, 64}) {
    const Rate r = Measure(socket, pid, clients, secs, -1);
    const std::string name = std::to_string(clients) + (clients == 1 ? " client" : " clients");
    const std::string value = WithCommas(static_cast<long long>(r.per_second)) + " /s" +
                              (r.failures ? " (" + WithCommas(r.failures) + " failed)" : "");
    if (clients == 8) {
      run.summary.Check(kSection, name, value, ">= 100,000/s",
                        r.per_second >= 100000 && r.failures == 0);
    } else {
      run.summary.Info(kSection, name, value);
    }
    // Processors busy on average, and processor time per answer: a thread
    // near a whole processor, or both sides near all of the machine's
    // together, is what held the rate. The agent's main thread runs the
    // event loop; the rest is almost all the operation worker.
    const double n = static_cast<double>(std::max(r.answers, 1LL));
    run.summary.Info(kSection, name + ": processor time",
                     "agent " + Fixed(r.agent_cpu / r.seconds, 2) + " cpus (loop " +
                         Fixed(r.loop_cpu / r.seconds, 2) + ", " + Fixed(r.agent_cpu / n * 1e6, 1) +
                         " us/answer), clients " + Fixed(r.client_cpu / r.seconds, 2) + " cpus (" +
                         Fixed(r.client_cpu / n * 1e6, 1) + " us/answer)");
  }
  const std::string floor_socket = run.dir / "epoll.sock";
  Result<Child> floor =
      Child::Spawn({kEpollBin, floor_socket}, EnvironWith({}), run.dir / "epoll.log");
  if (floor.ok() && WaitConnectable(floor_socket, floor.value(), std::chrono::seconds(10))) {
    const pid_t floor_pid = floor.value().pid();
    (void)Measure(floor_socket, floor_pid, 2, 0.2, -1, true);  // warm-up
    for (int clients : {8, 64}) AgainstFloor(run, socket, pid, floor_socket, floor_pid, clients);
  } else {
    run.summary.Skip(kSection, "agent/bare epoll loop", "the bare epoll loop did not start");
  }
  std::printf("  each kind alone, 8 clients:\n");
  for (int k = 0; k < static_cast<int>(std::size(kKinds)); ++k) {
    const Rate r = Measure(socket, pid, 8, secs / 2, k);
    run.summary.Info(kSection, std::string("8 clients, ") + kKinds[k].name,
                     WithCommas(static_cast<long long>(r.per_second)) + " /s" +
                         (r.failures ? " (" + WithCommas(r.failures) + " failed)" : ""));
  }
  const bool settled =
      Eventually([&] { return ThreadCount(pid) <= base_threads; }, std::chrono::seconds(5));
  run.summary.Info(
      kSection, "agent threads afterwards",
      std::to_string(ThreadCount(pid)) + (settled ? " (as before)" : " (MORE than before)"));
}

}  // namespace bench
