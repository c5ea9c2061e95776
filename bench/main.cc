// orvelagent_bench: the agent's cost against its alternatives, measured side
// by side in one run and printed as figures and ratios. It starts the agent,
// the peers and the clients itself; nothing is asserted, every missed target
// is reported in the summary at the end.
//
//   orvelagent_bench [--sections=1,2,3,4,5,6,7] [--quick] [--held=N]
//                    [--benchmark_...  (Google Benchmark flags, section 4)]
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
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

// Every held connection costs one descriptor in this process (the
// client's end) and one in the agent (the accepted end), and nothing else
// that a limit bounds. So the count is the hard descriptor limit less a
// margin for what either process opens besides; this process raises its
// soft limit to the hard one, and the agent inherits it.
void FitHeldConnections(Options& o, Summary& summary) {
  constexpr long kMargin = 1000;
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &rl);
  ::getrlimit(RLIMIT_NOFILE, &rl);
  std::printf("limits: nofile %llu/%llu (soft/hard, per process), somaxconn %ld\n",
              static_cast<unsigned long long>(rl.rlim_cur),
              static_cast<unsigned long long>(rl.rlim_max),
              ReadNumber("/proc/sys/net/core/somaxconn"));
  const long fit =
      std::max(static_cast<long>(std::min<rlim_t>(rl.rlim_cur, 1 << 30)) - kMargin, 0L);
  if (o.held_connections <= 0) {
    o.held_connections = static_cast<int>(fit);
  } else if (o.held_connections > fit) {
    summary.Note("held connections scaled down from " + WithCommas(o.held_connections) + " to " +
                 WithCommas(fit) + " by the descriptor limit");
    o.held_connections = static_cast<int>(fit);
  }
}

bool ParseSections(const char* list, std::set<int>& out) {
  out.clear();
  for (const char* p = list; *p != '\0';) {
    char* end = nullptr;
    const long v = std::strtol(p, &end, 10);
    if (end == p || v < 1 || v > 7) return false;
    out.insert(static_cast<int>(v));
    p = *end == ',' ? end + 1 : end;
    if (*end != ',' && *end != '\0') return false;
  }
  return true;
}

int Main(int argc, char** argv) {
  Options o;
  std::set<int> sections{1, 2, 3, 4, 5, 6, 7};
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strncmp(a, "--sections=", 11) == 0) {
      if (!ParseSections(a + 11, sections)) {
        std::fprintf(stderr, "--sections takes numbers 1 to 7, comma-separated\n");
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
      o.fairness_seconds = 1.0;
      o.unread_document_bytes = size_t{16} << 20;
    } else if (std::strncmp(a, "--held=", 7) == 0) {
      o.held_connections = std::atoi(a + 7);
    } else if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
      std::printf(
          "usage: %s [--sections=1,2,3,4,5,6,7] [--quick] [--held=N] [--benchmark_...]\n"
          "  1 round trip  2 answers/s  3 held connections  4 payload  5 start/stop\n"
          "  6 fairness  7 unread answers\n",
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

  TempDir dir("ob");
  const Run run{o, dir, summary};
  if (sections.count(1)) RoundTrip(run);
  if (sections.count(2)) Answers(run);
  if (sections.count(3)) Held(run);
  if (sections.count(4)) PassThrough(run);
  if (sections.count(5)) Lifecycle(run);
  if (sections.count(6)) Fairness(run);
  if (sections.count(7)) Unread(run);
  std::printf("\nload average at end: %s\n", LoadAverage().c_str());
  summary.Print();
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) { return bench::Main(argc, argv); }
