// orvelagent: serves the archive controller's status, capture and recover
// actions to local clients of the same user over a private Unix socket.
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/notify.h"
#include "orvelagent/activation.h"
#include "orvelagent/agent.h"
#include "orvelagent/cmdline.h"
#include "orvelagent/process.h"

using namespace orvelagent;

namespace {

// The signals that end serving. SIGINT and SIGTERM always do. SIGHUP and
// SIGQUIT do too, unless the agent was started with them ignored (as nohup
// does): whoever started it asked for it to outlive a hang-up, and a
// blocked signal would be taken by the watcher even while ignored.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  for (int sig : {SIGHUP, SIGQUIT}) {
    if (!IgnoredAtStart(sig)) sigaddset(&set, sig);
  }
  return set;
}

// A fatal line once the controller may be running: no controller outlives
// the agent, however it ends.
[[noreturn]] void KillChildrenAndFatal(std::string_view message) {
  KillRunningChildren();
  Fatal(message);
}

// A closed or unread standard error must not end the agent: log lines that
// cannot be written are dropped. A standard descriptor that is closed gets
// the null device, or the next socket would take its number and receive
// log lines.
void SurviveBrokenStandardFiles() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // The lowest free number: this very one. Close-on-exec, as every
      // descriptor of the agent; children get their own standard files.
      (void)open("/dev/null", O_RDWR | O_CLOEXEC);
    }
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  (void)sigaction(SIGPIPE, &ignore, nullptr);
}

// Waits for stop signals for the life of the process: the first ends the
// serving context, later ones are absorbed so they cannot change how the
// shutdown ends.
void* WatchSignals(void* arg) {
  auto* serving = static_cast<std::shared_ptr<Context>*>(arg);
  const sigset_t set = StopSignals();
  bool stopping = false;
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0 || stopping) continue;
    stopping = true;
    NotifyServiceManager("STOPPING=1");
    (*serving)->Cancel();
  }
  return nullptr;
}

// Thousands of idle clients must not exhaust descriptors; the controller
// still starts with the limit the agent was given.
void RaiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// Descriptors the agent's own parent left open must not reach the
// controller either; marking them close-on-exec leaves them usable here.
void KeepInheritedFromChildren() {
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11 lack the flag.
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (*end == '\0' && fd > 2 && fd != dirfd(d)) {
      (void)fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
  }
  closedir(d);
}

[[noreturn]] void ServeUntilStopped(const std::shared_ptr<Agent>& agent) {
  // Blocked before any thread exists, so every thread inherits the mask and
  // only the watcher ever takes these signals.
  const sigset_t stop = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  RaiseDescriptorLimit();

  // Lives until the process exits; the operation worker holds its own
  // reference.
  auto* serving = new std::shared_ptr<Context>(Context::WithCancel(Context::Background()));
  if ((*serving)->WakeFd() < 0) Fatal("orvel agent cannot watch for stop signals");
  pthread_t watcher;
  if (pthread_create(&watcher, nullptr, WatchSignals, serving) != 0) {
    Fatal("orvel agent cannot watch for stop signals");
  }
  pthread_detach(watcher);

  const Config& c = agent->config();
  Log("orvel agent listening on " + c.Socket + " (project " + c.Project + ", writers " + c.Writers +
      ")");
  if (Status s = CheckController(c.Binary); !s.ok()) Log("orvel agent " + s.message());
  Status served = agent->Serve(*serving);
  if (!served.ok()) KillChildrenAndFatal(served.message());

  // The operation worker is not awaited, so leave without running
  // destructors under it; but no controller outlives the agent.
  KillRunningChildren();
  _exit(0);
}

// Large buffers (a request near its cap, a controller's output, an answer)
// each serve one client and go with it: they are taken from the system and
// given back when freed, so what one client made the agent hold does not
// stay resident after it. Set explicitly, the threshold also stays put
// instead of rising after the first large buffer is freed.
// Called first in main, before any thread exists.
void ReturnLargeBuffers() {
  (void)mallopt(M_MMAP_THRESHOLD, 256 * 1024);  // NOLINT(concurrency-mt-unsafe)
}

}  // namespace

int main(int argc, char** argv) {
  ReturnLargeBuffers();
  RememberStartState();
  // Only after the start state is recorded: the controller still starts
  // with the dispositions the agent itself was given.
  SurviveBrokenStandardFiles();
  KeepInheritedFromChildren();
  TakeActivationEnvironment();

  const char* home = std::getenv("HOME");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParseOutcome parsed = ParseCommandLine(args, argc > 0 ? argv[0] : "orvelagent", home ? home : "");
  WriteAll(STDERR_FILENO, parsed.output);
  if (!parsed.command_line) return parsed.exit_status;
  const CommandLine& cl = *parsed.command_line;

  auto agent = New(cl.config);
  if (!agent.ok()) Fatal(agent.status().message());

  if (cl.describe) {
    Log(DescribeLine(agent.value()->Describe()));
    return 0;
  }
  ServeUntilStopped(agent.value());
}
