// A controller printing a large, indented JSON document. The agent checks
// that the output is one JSON value and writes it compacted into its
// response. Measured twice: the in-memory functions against a plain copy of
// the same bytes, and a whole status exchange against spawning the
// controller directly and reading its output.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "document.h"
#include "sections.h"
#include "wire/protocol.h"

namespace bench {
namespace {

constexpr const char* kSection = "4 payload pass-through";

// Prints as usual, and keeps each benchmark's median times per iteration.
class Collect : public benchmark::ConsoleReporter {
 public:
  Collect() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Color : OO_None) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      const bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
      if (median || single) {
        times[r.run_name.function_name] = {r.GetAdjustedCPUTime(), r.GetAdjustedRealTime()};
      }
    }
  }

  struct Times {
    double cpu_ms = 0;
    double wall_ms = 0;
  };
  std::map<std::string, Times> times;
};

double MBps(size_t bytes, double ms) { return static_cast<double>(bytes) / 1e6 / (ms / 1e3); }

void Unit(const Run& run, const std::string& doc) {
  using orvelagent::json::AppendCompact;
  using orvelagent::json::IsSingleValue;
  const auto add = [&](const char* name, auto fn) {
    benchmark::RegisterBenchmark(
        name,
        [&doc, fn](benchmark::State& state) {
          for (auto _ : state) fn(doc);
          state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                                  static_cast<int64_t>(doc.size()));
        })
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.5)
        ->Repetitions(3)
        ->DisplayAggregatesOnly(true);
  };
  // Fresh memory each time, as a response is built: mostly the page faults
  // of 4 KiB pages. Into memory already touched: the memory bandwidth.
  add("copy_fresh", [](const std::string& d) {
    std::string out(d);
    benchmark::DoNotOptimize(out.data());
  });
  std::string reused(doc.size(), '\0');
  add("copy_reused", [&reused](const std::string& d) {
    std::memcpy(reused.data(), d.data(), d.size());
    benchmark::ClobberMemory();
  });
  add("validate", [](const std::string& d) { benchmark::DoNotOptimize(IsSingleValue(d)); });
  add("compact", [](const std::string& d) {
    std::string out;
    AppendCompact(out, d);
    benchmark::DoNotOptimize(out.data());
  });
  add("validate_compact", [](const std::string& d) {
    std::string out;
    if (IsSingleValue(d)) AppendCompact(out, d);
    benchmark::DoNotOptimize(out.data());
  });

  Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::ClearRegisteredBenchmarks();

  // Processor time leads: on a shared machine the wall clock also counts
  // the time other programs had the processor.
  const auto times = [&](const std::string& name) {
    const auto it = reporter.times.find(name);
    return it == reporter.times.end() ? Collect::Times{} : it->second;
  };
  for (const std::string name :
       {"copy_fresh", "copy_reused", "validate", "compact", "validate_compact"}) {
    const Collect::Times t = times(name);
    if (t.cpu_ms <= 0) continue;
    const double mbps = MBps(doc.size(), t.cpu_ms);
    const std::string value = Fixed(mbps, 0) + " MB/s (" + Fixed(t.cpu_ms, 1) + " ms cpu; wall " +
                              Fixed(MBps(doc.size(), t.wall_ms), 0) + " MB/s)";
    if (name == "validate_compact") {
      run.summary.Check(kSection, "in memory: " + name, value, ">= 1,000 MB/s", mbps >= 1000);
    } else {
      run.summary.Info(kSection, "in memory: " + name, value);
    }
  }
  const double vc = times("validate_compact").cpu_ms, copy = times("copy_reused").cpu_ms;
  if (vc > 0 && copy > 0) {
    run.summary.Info(kSection, "in memory: validate_compact/copy_reused time", Fixed(vc / copy, 1));
  }
}

void EndToEnd(const Run& run, const std::string& doc, const std::string& path) {
  const std::string env_entry = "ORVEL_BENCH_DOCUMENT=" + path;
  Result<AgentUnderTest> agent = StartAgent(run.dir, "doc", {env_entry});
  if (!agent.ok()) {
    run.summary.Skip(kSection, "end to end", agent.status().message());
    return;
  }
  const std::string& socket = agent.value().socket;

  orvelagent::response resp;
  resp.OK = true;
  resp.Action = "status";
  resp.Payload = doc;
  const std::string expected = orvelagent::EncodeResponse(resp);

  const std::vector<std::string> args = ControllerArgs(run.dir, "status");
  const std::vector<std::string> env = EnvironWith({"ORVELCTL_AGENT=1", env_entry});
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // The client's buffers are reused, so their page faults stay out of it.
  std::string via_agent, direct;
  via_agent.reserve(doc.size() + 65536 * 2);
  direct.reserve(doc.size() + 65536 * 2);
  std::vector<double> agent_ms, direct_ms;
  int failures = 0;
  const pid_t pid = agent.value().child.pid();
  // The agent's processor time over its exchanges: its main thread runs the
  // loop (the writing, with the escaping), the rest is the worker (reading
  // the pipe, checking and compacting as the output arrives).
  double agent_cpu = 0, loop_cpu = 0;
  int agent_runs = 0;
  for (int i = -1; i < run.options.pass_through_samples; ++i) {  // -1: warm-up
    for (int j = 0; j < 2; ++j) {
      const bool agent_turn = (i + j) % 2 == 0;
      std::string& out = agent_turn ? via_agent : direct;
      out.clear();
      const double cpu0 = CpuSeconds(pid), loop0 = ThreadCpuSeconds(pid, pid);
      const auto t0 = Clock::now();
      bool ok;
      if (agent_turn) {
        Result<UniqueFd> fd = Connect(socket);
        ok = fd.ok();
        if (ok) {
          const std::string_view req = "{\"action\":\"status\"}";
          ok = ::send(fd.value().get(), req.data(), req.size(), MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(req.size()) &&
               ::shutdown(fd.value().get(), SHUT_WR) == 0 && ReadToEnd(fd.value().get(), out).ok();
        }
      } else {
        ok = RunDirect(args, envp, out).ok();
      }
      const double ms = Millis(Clock::now() - t0);
      if (agent_turn && i >= 0) {
        agent_cpu += CpuSeconds(pid) - cpu0;
        loop_cpu += ThreadCpuSeconds(pid, pid) - loop0;
        ++agent_runs;
      }
      ok = ok && out == (agent_turn ? expected : doc);
      if (!ok) ++failures;
      if (i >= 0 && ok) (agent_turn ? agent_ms : direct_ms).push_back(ms);
    }
  }
  const double a = Median(agent_ms), d = Median(direct_ms);
  run.summary.Info(kSection, "end to end: direct spawn, read pipe",
                   Fixed(MBps(doc.size(), d), 0) + " MB/s (" + Fixed(d, 1) + " ms)");
  run.summary.Info(kSection, "end to end: status through the agent",
                   Fixed(MBps(doc.size(), a), 0) + " MB/s (" + Fixed(a, 1) + " ms)" +
                       (failures ? " (" + std::to_string(failures) + " failed)" : ""));
  run.summary.Check(kSection, "end to end: agent/direct time", Fixed(a / d, 2), "<= 2.0",
                    a / d <= 2.0 && failures == 0);
  if (agent_runs > 0) {
    const double per = 1e3 / agent_runs;
    run.summary.Info(kSection, "end to end: agent processor time per exchange",
                     Fixed(agent_cpu * per, 1) + " ms: worker (pipe, check, compact) " +
                         Fixed((agent_cpu - loop_cpu) * per, 1) + " ms, loop (write, escape) " +
                         Fixed(loop_cpu * per, 1) + " ms");
  }
  // Peak resident memory over the whole life of this agent, which served
  // nothing but these exchanges.
  const double peak_mib = static_cast<double>(VmHWMKiB(pid)) / 1024;
  const double payload_mib = static_cast<double>(doc.size()) / (1 << 20);
  run.summary.Check(
      kSection, "end to end: agent peak resident memory",
      Fixed(peak_mib, 1) + " MiB (" + Fixed(peak_mib / payload_mib, 2) + " x the payload)",
      "<= 1.3 x payload + 16 MiB = " + Fixed(1.3 * payload_mib + 16, 1) + " MiB",
      peak_mib <= 1.3 * payload_mib + 16);
  if (a > d) {
    run.summary.Info(kSection, "end to end: agent's added time",
                     Fixed(a - d, 1) + " ms (" + Fixed(MBps(doc.size(), a - d), 0) + " MB/s)");
  }
}

}  // namespace

void PassThrough(const Run& run) {
  const size_t size = run.options.document_bytes;
  Heading("4. Payload pass-through: a " + WithCommas(static_cast<long long>(size)) +
          "-byte indented JSON document");
  const std::string doc = MakeDocument(size);
  std::string compact;
  orvelagent::json::AppendCompact(compact, doc);
  if (!orvelagent::json::IsSingleValue(doc) || compact == "{}") {
    run.summary.Skip(kSection, "payload", "the generated document is not valid JSON");
    return;
  }
  std::printf("  document %s bytes, compacted %s bytes\n",
              WithCommas(static_cast<long long>(doc.size())).c_str(),
              WithCommas(static_cast<long long>(compact.size())).c_str());
  const std::string path = run.dir / "document.json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(doc.data(), static_cast<std::streamsize>(doc.size()));
  }
  Unit(run, doc);
  EndToEnd(run, doc, path);
}

}  // namespace bench
