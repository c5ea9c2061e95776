// One status round trip: through the agent, against spawning the same
// controller straight from this process, and against two generic wrappers
// that accept a connection and spawn a program for it. The ways are
// interleaved sample by sample, so drift on a shared machine hits all of
// them alike and the ratios of the medians hold.
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sections.h"

namespace bench {
namespace {

constexpr const char* kSection = "1 round trip";
constexpr const char* kStatusRequest = "{\"action\":\"status\"}";
// This is the agent's envelope around the controller's "{}" output. The bare loop is held to these
// same bytes, while socat and unixserver hand back the raw "{}\n" (see PeerExchange).
constexpr const char* kStatusAnswer = "{\"ok\":true,\"action\":\"status\",\"payload\":{}}\n";

// One way of making a round trip. Only successful trips add a time to micros, and failed ones only
// raise failures, so the medians cover successes alone.
struct Way {
  Way(std::string n, std::function<bool()> f) : name(std::move(n)), once(std::move(f)) {}
  std::string name;
  // One round trip; false when the answer was wrong or missing.
  std::function<bool()> once;
  std::vector<double> micros;
  int failures = 0;
};

// A wrapper program serving the controller on its own socket.
struct Peer {
  Child child;
  std::string socket;
};

// Looks the program up on PATH, spawns it with ORVELCTL_AGENT=1 and a log in the run directory,
// and waits up to 10 s for its socket to accept. Any failure records a Skip and returns nullopt,
// so the caller leaves that way out of the comparison.
std::optional<Peer> StartPeer(const Run& run, const std::string& program,
                              const std::vector<std::string>& args, const std::string& socket) {
  const std::optional<std::string> path = FindOnPath(program);
  if (!path) {
    run.summary.Skip(kSection, program + " round trip",
                     program + " not found on PATH (Debian: apt-get install " +
                         (program == "socat" ? "socat" : "ucspi-unix") + ")");
    return std::nullopt;
  }
  std::vector<std::string> argv{*path};
  argv.insert(argv.end(), args.begin(), args.end());
  Result<Child> c =
      Child::Spawn(argv, EnvironWith({"ORVELCTL_AGENT=1"}), run.dir / (program + ".log"));
  if (!c.ok()) {
    run.summary.Skip(kSection, program + " round trip", c.status().message());
    return std::nullopt;
  }
  Peer p{std::move(c).value(), socket};
  if (!WaitConnectable(socket, p.child, std::chrono::seconds(10))) {
    run.summary.Skip(kSection, program + " round trip", program + " did not start listening");
    return std::nullopt;
  }
  return p;
}

// The peers hand the controller's own output back: "{}" and a line feed.
bool PeerExchange(const std::string& socket) {
  Result<std::string> a = Exchange(socket, kStatusRequest);
  return a.ok() && a.value() == "{}\n";
}

}  // namespace

void RoundTrip(const Run& run) {
  Heading("1. Round trip: one status request, controller prints {} and exits 0");
  Result<AgentUnderTest> agent = StartAgent(run.dir, "rt");
  if (!agent.ok()) {
    run.summary.Skip(kSection, "agent round trip", agent.status().message());
    return;
  }
  const std::string agent_socket = agent.value().socket;

  const std::vector<std::string> args = ControllerArgs(run.dir, "status");
  const std::vector<std::string> env = EnvironWith({"ORVELCTL_AGENT=1"});
  // These are pointers into env's strings, ended by a null as an exec environment needs. env must
  // outlive envp, and the "direct" lambda captures both by reference, so both stay in scope for
  // the whole function.
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // The order matters: index 0 must be the agent and index 1 direct, because the ratios below read
  // ways[0] and ways[1]. The optional ways follow only when they started, so the loop from k = 2
  // covers whichever exist.
  std::vector<Way> ways;
  ways.emplace_back("agent", [&] {
    Result<std::string> a = Exchange(agent_socket, kStatusRequest);
    return a.ok() && a.value() == kStatusAnswer;
  });
  ways.emplace_back("direct", [&] {
    std::string out;
    return RunDirect(args, envp, out).ok() && out == "{}\n";
  });

  // The floor: what any socket front that spawns the controller costs.
  const std::string bare_socket = run.dir / "bare.sock";
  std::optional<Peer> bare;
  // If the spawn fails, or the server is not listening within 10 s, bare stays empty and the bare
  // loop is reported as skipped.
  if (Result<Child> c = Child::Spawn({kBareBin, bare_socket, kControllerBin},
                                     EnvironWith({"ORVELCTL_AGENT=1"}), run.dir / "bare.log");
      c.ok()) {
    bare = Peer{std::move(c).value(), bare_socket};
    if (!WaitConnectable(bare_socket, bare->child, std::chrono::seconds(10))) bare.reset();
  }
  if (bare) {
    ways.emplace_back("bare loop", [&] {
      Result<std::string> a = Exchange(bare_socket, kStatusRequest);
      return a.ok() && a.value() == kStatusAnswer;
    });
  } else {
    run.summary.Skip(kSection, "bare loop round trip", "the reference server did not start");
  }

  const std::string socat_socket = run.dir / "socat.sock";
  std::optional<Peer> socat =
      StartPeer(run, "socat",
                {"UNIX-LISTEN:" + socat_socket + ",fork", std::string("EXEC:") + kControllerBin},
                socat_socket);
  if (socat) ways.emplace_back("socat", [&] { return PeerExchange(socat_socket); });

  const std::string ucspi_socket = run.dir / "ucspi.sock";
  std::optional<Peer> ucspi =
      StartPeer(run, "unixserver", {"-q", ucspi_socket, kControllerBin}, ucspi_socket);
  if (ucspi) ways.emplace_back("unixserver", [&] { return PeerExchange(ucspi_socket); });

  // Twenty untimed rounds of every way first, with results discarded, so the first timed samples
  // do not pay start-up costs.
  for (int i = 0; i < 20; ++i) {
    for (Way& w : ways) (void)w.once();
  }
  const size_t n = ways.size();
  for (int i = 0; i < run.options.round_trip_samples; ++i) {
    for (size_t j = 0; j < n; ++j) {
      // With n = 3: sample 0 runs ways 0, 1, 2; sample 1 runs 1, 2, 0; sample 2 runs 2, 0, 1. Each
      // way goes first equally often.
      Way& w = ways[(static_cast<size_t>(i) + j) % n];  // each way leads in turn
      const auto t0 = Clock::now();
      const bool ok = w.once();
      const auto t1 = Clock::now();
      if (ok) {
        w.micros.push_back(Micros(t1 - t0));
      } else {
        ++w.failures;
      }
    }
  }

  std::printf("  %-11s %10s %10s %10s %9s\n", "way", "median us", "p10 us", "p90 us", "failed");
  for (const Way& w : ways) {
    std::printf("  %-11s %10.1f %10.1f %10.1f %9d\n", w.name.c_str(), Median(w.micros),
                Percentile(w.micros, 0.1), Percentile(w.micros, 0.9), w.failures);
  }
  // The direct median is the denominator of every ratio below.
  const double direct = Median(ways[1].micros);
  for (const Way& w : ways) {
    run.summary.Info(kSection, w.name + " median (" + std::to_string(w.micros.size()) + " samples)",
                     Fixed(Median(w.micros), 1) + " us" +
                         (w.failures ? " (" + std::to_string(w.failures) + " failed)" : ""));
  }
  const double through_agent = Median(ways[0].micros);
  const double agent_ratio = through_agent / direct;
  // The target also requires that the agent had no failed round trip, not only the ratio.
  run.summary.Check(kSection, "agent/direct", Fixed(agent_ratio, 3), "<= 1.10",
                    agent_ratio <= 1.10 && ways[0].failures == 0);
  for (size_t k = 2; k < n; ++k) {
    const double other = Median(ways[k].micros);
    run.summary.Info(kSection, ways[k].name + "/direct", Fixed(other / direct, 3));
    // The bare loop is the floor any spawning front pays, so the agent's ratio to it is only
    // reported. Against socat and unixserver the agent must be strictly faster.
    if (ways[k].name == "bare loop") {
      run.summary.Info(kSection, "agent/bare loop", Fixed(through_agent / other, 3));
    } else {
      run.summary.Check(kSection, "agent/" + ways[k].name, Fixed(through_agent / other, 3),
                        "< 1 (agent ahead)", through_agent < other);
    }
  }
}

}  // namespace bench
