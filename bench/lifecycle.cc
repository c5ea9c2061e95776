// How long the agent takes from being started to accepting a connection,
// and from SIGTERM to having exited, with no connections and with many idle
// ones open.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "sections.h"

namespace bench {
namespace {

constexpr const char* kSection = "5 start and stop";

struct Started {
  Child child;
  std::string socket;
  double start_ms = 0;
};

// Starts a server listening on socket and times it until a connection
// succeeds, probing every 20 microseconds or so.
Result<Started> StartTimed(const TempDir& dir, const std::vector<std::string>& argv,
                           const std::string& socket) {
  Started s;
  s.socket = socket;
  const std::vector<std::string> env = EnvironWith({});
  const auto t0 = Clock::now();
  Result<Child> c = Child::Spawn(argv, env, dir / "life.log");
  if (!c.ok()) return c.status();
  s.child = std::move(c).value();
  const auto bound = t0 + std::chrono::seconds(10);
  for (;;) {
    if (Connect(s.socket).ok()) break;
    if (s.child.Exited() || Clock::now() > bound) {
      return Status::Error(argv[0] + " did not start listening");
    }
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  s.start_ms = Millis(Clock::now() - t0);
  return s;
}

Result<Started> StartAgentTimed(const TempDir& dir) {
  const std::string socket = dir / "life.sock";
  return StartTimed(dir, AgentArgv(dir, socket), socket);
}

// SIGTERM to reaped exit; -1 when it did not exit 0.
double StopTimed(Started& s) {
  const auto t0 = Clock::now();
  s.child.Signal(SIGTERM);
  const int st = s.child.Wait();
  const double ms = Millis(Clock::now() - t0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? ms : -1;
}

bool SocketGone(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0;
}

}  // namespace

void Lifecycle(const Run& run) {
  Heading("5. Start-up to a listening socket, and stop (SIGTERM to exit)");
  std::vector<double> starts, stops_idle, bare_starts;
  int failures = 0;
  for (int i = 0; i < run.options.start_samples; ++i) {
    // The floor, interleaved: a C++ program with the same libraries that
    // only binds and listens.
    {
      const std::string socket = run.dir / "bare-life.sock";
      ::unlink(socket.c_str());
      Result<Started> b = StartTimed(run.dir, {kBareBin, socket, kControllerBin}, socket);
      if (b.ok()) bare_starts.push_back(b.value().start_ms);
    }
    Result<Started> s = StartAgentTimed(run.dir);
    if (!s.ok()) {
      ++failures;
      continue;
    }
    starts.push_back(s.value().start_ms);
    // Let the probe's connection finish before stopping.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double stop = StopTimed(s.value());
    if (stop < 0 || !SocketGone(s.value().socket)) {
      ++failures;
    } else {
      stops_idle.push_back(stop);
    }
  }
  if (starts.empty()) {
    run.summary.Skip(kSection, "start-up", "the agent never started");
    return;
  }
  const double start = Median(starts);
  run.summary.Check(kSection,
                    "start-up to listening (median of " + std::to_string(starts.size()) + ")",
                    Fixed(start, 2) + " ms (p90 " + Fixed(Percentile(starts, 0.9), 2) + ")",
                    "<= 20 ms", start <= 20 && failures == 0);
  if (!bare_starts.empty()) {
    run.summary.Info(
        kSection, "start-up of the bare server (floor)",
        Fixed(Median(bare_starts), 2) + " ms; agent/bare " + Fixed(start / Median(bare_starts), 2));
  }
  run.summary.Info(kSection, "stop, no connections", Fixed(Median(stops_idle), 2) + " ms");

  const int n = run.options.stop_connections;
  std::vector<double> stops;
  for (int i = 0; i < run.options.stop_samples; ++i) {
    Result<Started> s = StartAgentTimed(run.dir);
    if (!s.ok()) {
      ++failures;
      continue;
    }
    const pid_t pid = s.value().child.pid();
    const int base = FdCount(pid);
    std::vector<UniqueFd> clients;
    for (int k = 0; k < n; ++k) {
      Result<UniqueFd> fd = Connect(s.value().socket);
      if (fd.ok()) clients.push_back(std::move(fd).value());
    }
    const int held = static_cast<int>(clients.size());
    // Stopped once the agent holds every connection, not while some still
    // wait in the backlog.
    Eventually([&] { return FdCount(pid) >= base + held; }, std::chrono::seconds(30));
    const double stop = StopTimed(s.value());
    if (stop < 0 || held < n || !SocketGone(s.value().socket)) {
      ++failures;
    } else {
      stops.push_back(stop);
    }
  }
  if (stops.empty()) {
    run.summary.Skip(kSection, "stop with idle connections", "no clean stop measured");
    return;
  }
  const double stop = Median(stops);
  run.summary.Check(kSection,
                    "stop, " + WithCommas(n) + " idle connections (median of " +
                        std::to_string(stops.size()) + ")",
                    Fixed(stop, 2) + " ms (max " + Fixed(Percentile(stops, 1.0), 2) + ")",
                    "<= 100 ms", stop <= 100 && failures == 0);
}

}  // namespace bench
