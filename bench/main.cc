// orvelagent_bench: the agent's cost against its alternatives, measured side
// by side in one run and printed as figures and ratios. It starts the agent,
// the peers and the clients itself; nothing is asserted, every missed target
// is reported in the summary at the end.
//
//   orvelagent_bench [--sections=1,2,3,4,5] [--quick] [--held=N]
//                    [--benchmark_...  (Google Benchmark flags, section 4)]
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "sections.h"

namespace bench {
namespace {

long ReadNumber(const char* path) {
  std::ifstream in(path);
  long v = -1;
  in >> v;
  return v;
}

std::string CpuModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      const size_t colon = line.find(':');
      if (colon != std::string::npos) return line.substr(colon + 2);
    }
  }
  return "unknown";
}

// Tasks (threads) on the whole machine right now: the fourth field of
// /proc/loadavg is running/total.
long TasksNow() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c, d;
  in >> a >> b >> c >> d;
  const size_t slash = d.find('/');
  return slash == std::string::npos ? -1 : std::atol(d.c_str() + slash + 1);
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

void PrintMachine() {
  utsname u{};
  ::uname(&u);
  std::printf("machine: %ld cpus online, %s, kernel %s %s\n", ::sysconf(_SC_NPROCESSORS_ONLN),
              CpuModel().c_str(), u.release, u.machine);
  std::printf("compiler: %s %s; build %s\n",
#if defined(__clang__)
              "clang",
#else
              "gcc",
#endif
              __VERSION__,
#if defined(__OPTIMIZE__) && defined(NDEBUG)
              "optimized (NDEBUG)"
#elif defined(__OPTIMIZE__)
              "optimized, assertions on"
#else
              "NOT OPTIMIZED: configure with -DCMAKE_BUILD_TYPE=Release"
#endif
  );
  std::printf("load average at start: %s\n", LoadAverage().c_str());
}

// Descriptors and threads for the held-connections section. The agent and
// this process each hold one descriptor per connection; the agent also one
// thread (a stack and its guard: two mappings) per connection. Raises the
// descriptor limits where it may, and scales the count down, with a note,
// where the machine will not allow it.
void FitHeldConnections(Options& o, Summary& summary) {
  constexpr int kMargin = 256;
  const int wanted = o.held_connections;
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  const rlim_t need = static_cast<rlim_t>(wanted + kMargin);
  if (rl.rlim_max < need) {
    rlimit raised{need, need};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) ::getrlimit(RLIMIT_NOFILE, &rl);
  }
  rl.rlim_cur = rl.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &rl);  // the agent inherits the hard limit
  ::getrlimit(RLIMIT_NOFILE, &rl);

  const long somaxconn = ReadNumber("/proc/sys/net/core/somaxconn");
  const long threads_max = ReadNumber("/proc/sys/kernel/threads-max");
  const long pid_max = ReadNumber("/proc/sys/kernel/pid_max");
  const long map_count = ReadNumber("/proc/sys/vm/max_map_count");
  const long tasks = TasksNow();
  std::printf(
      "limits: nofile %llu/%llu (soft/hard, per process), somaxconn %ld, threads-max %ld, "
      "pid_max %ld (tasks now %ld), max_map_count %ld\n",
      static_cast<unsigned long long>(rl.rlim_cur), static_cast<unsigned long long>(rl.rlim_max),
      somaxconn, threads_max, pid_max, tasks, map_count);

  long fit = wanted;
  std::string why;
  const auto cap = [&](long limit, const char* what) {
    if (limit < fit) {
      fit = std::max(limit, 0L);
      why = what;
    }
  };
  cap(static_cast<long>(std::min<rlim_t>(rl.rlim_cur, 1L << 30)) - kMargin, "descriptor limit");
  if (threads_max > 0 && tasks > 0) cap(threads_max - tasks - 1000, "threads-max");
  if (pid_max > 0 && tasks > 0) cap(pid_max - tasks - 1000, "pid_max");
  if (map_count > 0) cap((map_count - 1000) / 2, "max_map_count");
  if (fit < wanted) {
    o.held_connections = static_cast<int>(fit);
    summary.Note("held connections scaled down from " + WithCommas(wanted) + " to " +
                 WithCommas(fit) + " by the " + why);
  }
}

bool ParseSections(const char* list, std::set<int>& out) {
  out.clear();
  for (const char* p = list; *p != '\0';) {
    char* end = nullptr;
    const long v = std::strtol(p, &end, 10);
    if (end == p || v < 1 || v > 5) return false;
    out.insert(static_cast<int>(v));
    p = *end == ',' ? end + 1 : end;
    if (*end != ',' && *end != '\0') return false;
  }
  return true;
}

int Main(int argc, char** argv) {
  Options o;
  std::set<int> sections{1, 2, 3, 4, 5};
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strncmp(a, "--sections=", 11) == 0) {
      if (!ParseSections(a + 11, sections)) {
        std::fprintf(stderr, "--sections takes numbers 1 to 5, comma-separated\n");
        return 2;
      }
    } else if (std::strcmp(a, "--quick") == 0) {
      o.round_trip_samples = 100;
      o.answers_seconds = 0.5;
      o.held_connections = 2000;
      o.document_bytes = size_t{16} << 20;
      o.pass_through_samples = 3;
      o.start_samples = 5;
      o.stop_samples = 2;
    } else if (std::strncmp(a, "--held=", 7) == 0) {
      o.held_connections = std::atoi(a + 7);
    } else if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
      std::printf(
          "usage: %s [--sections=1,2,3,4,5] [--quick] [--held=N] [--benchmark_...]\n"
          "  1 round trip  2 answers/s  3 held connections  4 payload  5 start/stop\n",
          argv[0]);
      return 0;
    } else {
      rest.push_back(argv[i]);
    }
  }
  int rest_argc = static_cast<int>(rest.size());
  rest.push_back(nullptr);
  benchmark::Initialize(&rest_argc, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_argc, rest.data())) return 2;

  Summary summary;
  PrintMachine();
  FitHeldConnections(o, summary);
  std::printf("agent: %s\ncontroller: %s\n", kAgentBin, kControllerBin);

  TempDir dir;
  const Run run{o, dir, summary};
  if (sections.count(1)) RoundTrip(run);
  if (sections.count(2)) Answers(run);
  if (sections.count(3)) Held(run);
  if (sections.count(4)) PassThrough(run);
  if (sections.count(5)) Lifecycle(run);
  std::printf("\nload average at end: %s\n", LoadAverage().c_str());
  summary.Print();
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) { return bench::Main(argc, argv); }
