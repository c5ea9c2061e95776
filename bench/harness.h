// What every benchmark section needs: the programs under test started as
// children, clients of a Unix socket, the controller spawned directly,
// readings from /proc, and medians.
#ifndef ORVELAGENT_BENCH_HARNESS_H_
#define ORVELAGENT_BENCH_HARNESS_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/status.h"
#include "testing/temp_dir.h"

namespace bench {

using orvelagent::Result;
using orvelagent::Status;
using orvelagent::UniqueFd;
using Clock = std::chrono::steady_clock;

inline constexpr const char* kAgentBin = ORVELAGENT_BIN;
inline constexpr const char* kControllerBin = BENCH_CONTROLLER;
inline constexpr const char* kBareBin = BENCH_BARE;
inline constexpr const char* kEpollBin = BENCH_EPOLL;

inline double Millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}
inline double Micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

using orveltest::TempDir;

// The benchmark's environment with extra entries ("K=V") replacing any of
// the same key.
std::vector<std::string> EnvironWith(const std::vector<std::string>& extra);

// A program started by the benchmark: standard input and output on the null
// device, standard error to a file, nothing blocked or ignored. Killed and
// reaped when dropped, if it still runs.
class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  Child& operator=(Child&& o) noexcept;
  ~Child();

  static Result<Child> Spawn(const std::vector<std::string>& argv,
                             const std::vector<std::string>& env, const std::string& stderr_path);

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // Whether it has exited (reaping it if so).
  bool Exited();
  void Signal(int sig) const;
  // Waits for the exit; the raw wait status.
  int Wait();

 private:
  pid_t pid_ = -1;
};

// The agent's command line (program path first) for listening on socket
// with the bench controller; the archive and journal roots lie in dir.
std::vector<std::string> AgentArgv(const TempDir& dir, const std::string& socket);

// The agent under test, listening on dir/name with the bench controller and
// extra environment entries (passed on to the controller).
struct AgentUnderTest {
  Child child;
  std::string socket;
};
Result<AgentUnderTest> StartAgent(const TempDir& dir, const std::string& name,
                                  const std::vector<std::string>& extra_env = {});

// The arguments the agent adds after the action for every controller run,
// so spawning directly passes the same command line.
std::vector<std::string> ControllerArgs(const TempDir& dir, const std::string& action);

// Connects (blocking) to socket; the errno on failure.
Result<UniqueFd> Connect(const std::string& socket);

// Polls until socket accepts a connection, child exits, or bound passes.
// The probe connection is closed at once.
bool WaitConnectable(const std::string& socket, Child& child, Clock::duration bound);

// Reads until the end of the stream, into out (appended). A reset after
// data counts as the end: a program that exits without reading its input
// resets the connection.
Status ReadToEnd(int fd, std::string& out);

// The answer line as the agent sends it: up to and including the first line
// feed, at most 512 bytes, without waiting for the connection to close.
std::string AnswerLine(int fd);

// One exchange: connect, send request, half-close, read to the end.
Result<std::string> Exchange(const std::string& socket, std::string_view request);

// Starts the bench controller directly with args and env, standard input
// the null device, standard output and error one pipe; reads the pipe to
// its end into out and waits. An error for a failed start or exit status.
// Nothing else: no signal state is reset, as this process changes none.
Status RunDirect(const std::vector<std::string>& args, const std::vector<char*>& envp,
                 std::string& out);

// Readings of another process; -1 when unreadable.
long VmRSSKiB(pid_t pid);
long VmHWMKiB(pid_t pid);  // peak resident memory
int ThreadCount(pid_t pid);
int FdCount(pid_t pid);
// Processor time (user and system, all threads) another process has used,
// in seconds; one of its threads'; and this process's own.
double CpuSeconds(pid_t pid);
double ThreadCpuSeconds(pid_t pid, pid_t tid);
double OwnCpuSeconds();

// Polls cond every millisecond or so until it holds or bound passes.
bool Eventually(const std::function<bool()>& cond, Clock::duration bound);

// The full path of name in PATH, if there is one.
std::optional<std::string> FindOnPath(const std::string& name);

// Statistics of a sample (copied, not reordered in place).
double Median(std::vector<double> v);
double Percentile(std::vector<double> v, double p);

// Formatting for the figures.
std::string Fixed(double v, int decimals);
std::string WithCommas(long long v);

}  // namespace bench

#endif  // ORVELAGENT_BENCH_HARNESS_H_
