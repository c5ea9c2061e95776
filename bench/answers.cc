// Answers the agent gives without starting a controller: an unsupported
// action, a bad scope, a bad job and an undecodable request. Each client
// thread runs one exchange after another; the rate is all answers over the
// wall-clock time.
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
};

// clients threads for seconds, each cycling through kinds (all four when
// only < 0).
Rate Measure(const std::string& socket, int clients, double seconds, int only) {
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
        Result<std::string> a = Exchange(socket, kind.request);
        if (a.ok() && a.value() == kind.answer) {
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
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (std::thread& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  return {static_cast<double>(answers.load()) / elapsed, answers.load(), failures.load()};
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
  (void)Measure(socket, 2, 0.2, -1);  // warm-up
  Eventually([&] { return ThreadCount(pid) <= 2; }, std::chrono::seconds(5));
  const int base_threads = ThreadCount(pid);

  const double secs = run.options.answers_seconds;
  for (int clients : {1, 8, 64}) {
    const Rate r = Measure(socket, clients, secs, -1);
    const std::string name = std::to_string(clients) + (clients == 1 ? " client" : " clients");
    const std::string value = WithCommas(static_cast<long long>(r.per_second)) + " /s" +
                              (r.failures ? " (" + WithCommas(r.failures) + " failed)" : "");
    if (clients == 8) {
      run.summary.Check(kSection, name, value, ">= 20,000/s",
                        r.per_second >= 20000 && r.failures == 0);
    } else {
      run.summary.Info(kSection, name, value);
    }
  }
  std::printf("  each kind alone, 8 clients:\n");
  for (int k = 0; k < static_cast<int>(std::size(kKinds)); ++k) {
    const Rate r = Measure(socket, 8, secs / 2, k);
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
