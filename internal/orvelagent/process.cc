#include "orvelagent/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>

#include "base/deadline.h"
#include "base/fd.h"
#include "base/huge_pages.h"
#include "base/mutex.h"

extern char** environ;

namespace orvelagent {
namespace {

// Output is read in pieces of this size, one piece per wake-up, so a
// descendant writing without pause cannot keep the wait from seeing its
// context end.
constexpr size_t kChunk = size_t{64} * 1024;

// Once the controller has exited, its output is awaited this much longer at
// most. Everything the controller itself wrote is already in the pipe; the
// wait is for a helper it started that finishes just after it (a wrapper's
// last stage, a flush at exit), and it must stay short because a descendant
// may hold the pipe for as long as it likes while the caller keeps the
// operation lock. Half a second leaves room for a busy machine.
constexpr auto kExitGrace = std::chrono::milliseconds(500);

// What a child starts from: the agent's own state when it started.
struct StartState {
  sigset_t mask;
  bool ignored[NSIG] = {};
  rlim_t nofile_soft = RLIM_INFINITY;
};

// The runner's process-wide state. Starting a child, recording its pid and
// checking `closing` happen under one lock, and so do reaping and dropping
// the pid, so KillRunningChildren never misses a child that is being started
// and never signals a pid the system could have handed out again.
struct Runner {
  Mutex mu;
  bool captured GUARDED_BY(mu) = false;
  StartState start GUARDED_BY(mu);
  bool closing GUARDED_BY(mu) = false;
  std::vector<pid_t> running GUARDED_BY(mu);
};

Runner& TheRunner() {
  // Never destroyed: KillRunningChildren may be called while statics go.
  static Runner* const runner = new Runner;
  return *runner;
}

void CaptureStartStateLocked(Runner& r) REQUIRES(r.mu) {
  StartState& s = r.start;
  pthread_sigmask(SIG_SETMASK, nullptr, &s.mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa;
    s.ignored[sig] = ::sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN;
  }
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) s.nofile_soft = rl.rlim_cur;
  r.captured = true;

  // An ignored SIGCHLD makes the kernel reap children by itself, and their
  // exit statuses would be lost. Children still inherit it as ignored.
  if (s.ignored[SIGCHLD]) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &dfl, nullptr);
  }
}

// Everything the child needs, prepared before it exists: between vfork and
// exec the child may only make async-signal-safe calls, and must not
// allocate, lock or touch anything the agent's other threads might change.
struct ChildPlan {
  pid_t parent;  // the agent, which the child must not outlive
  const char* path;
  char* const* argv;
  char* const* envp;
  int stdin_fd;  // all three > 2, so dup2 onto 0..2 never clobbers them
  int output_fd;
  int report_fd;  // receives errno when the exec fails
  sigset_t mask;
  bool ignored[NSIG];
  bool set_nofile;
  rlimit nofile;
};

[[noreturn]] void ChildFail(const ChildPlan& plan, int err) {
  // A four-byte write to an empty pipe neither blocks nor comes up short.
  if (::write(plan.report_fd, &err, sizeof err) < 0) {
  }
  ::_exit(127);
}

[[noreturn]] void ExecChild(const ChildPlan& plan) {
  // However the agent ends (a kill it cannot catch, a crash, the kernel),
  // its controller ends with it: the next agent on the socket must never
  // find one still at work on the archive. The kernel keeps this across
  // exec; it is tied to the thread that started the child, which waits in
  // RunProcess until the child is reaped. The agent may have died before
  // the request took hold, and then the child was already handed to
  // another parent.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != plan.parent) ::_exit(127);
  // Dispositions first, while every signal is still blocked: until exec,
  // a handler would run on the agent's memory.
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    sa.sa_handler = plan.ignored[sig] ? SIG_IGN : SIG_DFL;
    ::sigaction(sig, &sa, nullptr);  // fails harmlessly for reserved signals
  }
  if (plan.set_nofile) ::setrlimit(RLIMIT_NOFILE, &plan.nofile);
  // dup2 leaves close-on-exec clear on the copies; the originals close at
  // exec like every other agent descriptor.
  if (::dup2(plan.stdin_fd, 0) < 0 || ::dup2(plan.output_fd, 1) < 0 ||
      ::dup2(plan.output_fd, 2) < 0) {
    ChildFail(plan, errno);
  }
  // The child has one thread, and only async-signal-safe calls are allowed here.
  ::sigprocmask(SIG_SETMASK, &plan.mask, nullptr);  // NOLINT(concurrency-mt-unsafe)
  ::execve(plan.path, plan.argv, plan.envp);
  ChildFail(plan, errno);
}

// vfork suspends only this thread until the child has exec'd or exited, and
// the child runs on this thread's stack: keep that frame small and
// return-free in the child.
__attribute__((noinline)) pid_t StartChild(const ChildPlan* plan) {
  // Started by hand rather than through posix_spawn, which cannot do what
  // ExecChild does before exec: have the kernel kill the child when the
  // agent dies (and check that it has not already), set a signal back to
  // ignored when the agent itself has since changed it, or give back the
  // descriptor limit the agent raised for itself. vfork copies none of the
  // agent's memory; the child then makes only async-signal-safe system
  // calls, on what plan already holds.
  pid_t pid = ::vfork();           // NOLINT(clang-analyzer-security.insecureAPI.vfork)
  if (pid == 0) ExecChild(*plan);  // NOLINT(clang-analyzer-unix.Vfork)
  return pid;
}

// Moves fd above the standard descriptors (an agent started with some of
// them closed would otherwise hand out 0..2 here).
Status AboveStdio(UniqueFd& fd) {
  if (fd.get() > 2) return Status();
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Status::Errno("fcntl", errno);
  fd.reset(moved);
  return Status();
}

std::string_view EnvKey(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Whether path names something the lookup may choose: 0 when it exists, is
// not a directory and is executable for the agent's effective ids, and
// otherwise the errno that says why not. st receives what path names.
int ExecutableCandidate(const std::string& path, struct stat& st) {
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

Status EndedError(const Context& ctx) {
  auto deadline = ctx.Deadline();
  if (deadline && Context::Clock::now() >= *deadline) {
    return Status::Error("context deadline exceeded");
  }
  return Status::Error("context canceled");
}

std::string SignalText(int sig) {
  const char* d = ::sigdescr_np(sig);
  if (d == nullptr) return "signal " + std::to_string(sig);
  std::string text(d);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Status ExitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Status();
    return Status::Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string m = "signal: " + SignalText(WTERMSIG(status));
    if (WCOREDUMP(status)) m += " (core dumped)";
    return Status::Error(std::move(m));
  }
  return Status::Error("wait: unexpected status " + std::to_string(status));
}

// Waits for pid to exit, then reaps it. The exit is awaited without reaping
// so that the pid leaves the running list in the same critical section as
// the reap.
Result<int> Reap(pid_t pid) {
  siginfo_t info;
  RetryEintr([&] { return ::waitid(P_PID, pid, &info, WEXITED | WNOWAIT); });
  Runner& r = TheRunner();
  MutexLock lock(r.mu);
  std::erase(r.running, pid);
  int status = 0;
  if (RetryEintr([&] { return ::waitpid(pid, &status, 0); }) < 0) {
    return Status::Errno("wait", errno);
  }
  return status;
}

bool ExitedUnreaped(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Waits, without reaping, until pid has exited (true) or wake is readable
// (false). Reached once the output has ended, which a child can bring about
// by closing it and living on. pidfd is the child's, or -1 without one.
bool AwaitExit(pid_t pid, int pidfd, int wake) {
  if (pidfd >= 0) {
    pollfd fds[2] = {{pidfd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (RetryEintr([&] { return ::poll(fds, 2, -1); }) >= 0) {
      return fds[0].revents != 0;  // an exit seen with the end counts
    }
  }
  // No descriptor for the child (an old kernel, or out of descriptors):
  // ask, and sleep on the context a little longer each time.
  int timeout_ms = 1;
  while (!ExitedUnreaped(pid)) {
    pollfd wfd = {wake, POLLIN, 0};
    if (::poll(&wfd, 1, timeout_ms) > 0) return ExitedUnreaped(pid);
    timeout_ms = std::min(timeout_ms * 2, 100);
  }
  return true;
}

// Appends n bytes at p to the collected output. std::string's own doubling
// would touch every new block while copying into it, so a large buffer
// grows into memory advised for huge pages before anything is copied there.
// Never grows past kMaxOutput: the caller stops there.
void AppendOutput(std::string& out, const char* p, size_t n) {
  constexpr size_t kLarge = size_t{8} << 20;
  const size_t need = out.size() + n;
  if (need > out.capacity() && need >= kLarge) {
    std::string grown;
    grown.reserve(std::max(need, std::min(out.capacity() * 2, kMaxOutput)));
    AdviseHugePages(grown.data(), grown.capacity());
    grown.append(out);
    out.swap(grown);
  }
  out.append(p, n);
}

// The output kept so far: the first kMaxOutput bytes, and whether more came.
// Never throws, as a child is running while it grows. They are collected
// in out, or handed to sink when there is one.
struct Collected {
  std::string out;
  ControllerOutput* sink = nullptr;
  size_t kept = 0;
  bool truncated = false;
  bool no_memory = false;  // the buffer could not grow: the run has failed

  void Add(const char* p, size_t n) noexcept {
    if (no_memory) return;
    const size_t room = kMaxOutput - kept;
    if (n > room) {
      truncated = true;
      n = room;
    }
    if (n == 0) return;
    kept += n;
    try {
      if (sink != nullptr) {
        sink->Add(std::string_view(p, n));
      } else {
        AppendOutput(out, p, n);
      }
    } catch (const std::bad_alloc&) {
      // One operation's problem, never the agent's: what was kept goes.
      no_memory = true;
      truncated = true;
      std::string().swap(out);
    }
  }
};

// Reads one piece from the non-blocking fd: false once the output has ended
// (end of file or an error), true while it may bring more.
bool ReadPiece(int fd, Collected& got, char* buf) {
  ssize_t n = RetryEintr([&] { return ::read(fd, buf, kChunk); });
  if (n > 0) {
    got.Add(buf, static_cast<size_t>(n));
    return true;
  }
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Takes what the pipe holds now, and nothing a descendant writes later.
void Drain(int fd, Collected& got, char* buf) {
  int avail = 0;
  if (::ioctl(fd, FIONREAD, &avail) < 0) return;
  size_t left = static_cast<size_t>(std::max(avail, 0));
  while (left > 0) {
    ssize_t n = RetryEintr([&] { return ::read(fd, buf, std::min(left, kChunk)); });
    if (n <= 0) return;
    got.Add(buf, static_cast<size_t>(n));
    left -= static_cast<size_t>(std::min(left, static_cast<size_t>(n)));
  }
}

// After the child's exit: reads until the output ends, the grace is over or
// wake is readable. A descendant may still hold the pipe; it is left alone.
// Returns whether the output ended.
bool ReadAfterExit(int fd, int wake, Collected& got, char* buf) {
  const auto until = std::chrono::steady_clock::now() + kExitGrace;
  for (;;) {
    const int left = MillisUntil(until);
    if (left == 0) break;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (RetryEintr([&] { return ::poll(fds, 2, left); }) < 0) break;
    if (fds[0].revents != 0 && !ReadPiece(fd, got, buf)) return true;
    if (fds[1].revents != 0) break;
  }
  Drain(fd, got, buf);
  return false;
}

// LookPath without the "exec: name" prefix on its failures. Only PATH's own
// elements are searched: no built-in fallback, so an agent started without a
// PATH runs nothing it was not pointed at explicitly. An empty PATH is
// treated as unset, not as the single element ".".
Result<std::string> Search(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  if (!name.empty() && env != nullptr && *env != '\0') {
    std::string_view path = env;
    for (;;) {
      size_t colon = path.find(':');
      std::string_view dir = path.substr(0, colon);
      std::string candidate(dir.empty() ? "." : dir);
      candidate += '/';
      candidate += name;
      struct stat st;
      if (ExecutableCandidate(candidate, st) == 0) {
        if (candidate[0] != '/') {
          return Status::Error("cannot run executable found relative to current directory");
        }
        return candidate;
      }
      if (colon == std::string_view::npos) break;
      path.remove_prefix(colon + 1);
    }
  }
  return Status::Error("executable file not found in $PATH");
}

std::vector<char*> CArray(const std::vector<std::string>& v, const std::string* first) {
  std::vector<char*> out;
  out.reserve(v.size() + 2);
  if (first) out.push_back(const_cast<char*>(first->c_str()));
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

void RememberStartState() {
  Runner& r = TheRunner();
  MutexLock lock(r.mu);
  CaptureStartStateLocked(r);
}

bool IgnoredAtStart(int sig) {
  Runner& r = TheRunner();
  MutexLock lock(r.mu);
  if (!r.captured) CaptureStartStateLocked(r);
  return sig > 0 && sig < NSIG && r.start.ignored[sig];
}

Result<std::string> LookPath(const std::string& name) {
  Result<std::string> found = Search(name);
  if (!found.ok()) return Status::Error("exec: \"" + name + "\": " + found.status().message());
  return found;
}

Status CheckController(const std::string& name) {
  const std::string what = "controller " + name;
  Result<std::string> found = Search(name);
  if (!found.ok()) return Status::Error(what + ": " + found.status().message());
  struct stat st {};
  const int err = ExecutableCandidate(found.value(), st);
  // Exec refuses anything but a directory or a regular file for that reason
  // first, whatever its permissions.
  const bool exists = st.st_mode != 0;
  if (exists && !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
    return Status::Error(what + ": not a regular file");
  }
  if (err != 0) return Status::Errno(what, err);
  return Status();
}

std::vector<std::string> DedupEnv(const std::vector<std::string>& env) {
  std::unordered_map<std::string_view, size_t> last;
  last.reserve(env.size());
  for (size_t i = 0; i < env.size(); ++i) last[EnvKey(env[i])] = i;
  std::vector<std::string> out;
  out.reserve(last.size());
  for (size_t i = 0; i < env.size(); ++i) {
    if (last[EnvKey(env[i])] == i) out.push_back(env[i]);
  }
  return out;
}

std::vector<std::string> EnvironWith(const std::string& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(extra);
  return DedupEnv(env);
}

namespace {

RunOutcome Run(const std::shared_ptr<Context>& ctx, const std::string& name,
               const std::vector<std::string>& args, const std::vector<std::string>& env,
               Collected& kept) {
  if (ctx && ctx->Done()) return {"", EndedError(*ctx)};
  Result<std::string> path = LookPath(name);
  if (!path.ok()) return {"", path.status()};

  const std::vector<char*> argv = CArray(args, &name);
  const std::vector<char*> envp = CArray(env, nullptr);

  UniqueFd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_fd) return {"", Status::Errno("open /dev/null", errno)};
  int p[2];
  if (::pipe2(p, O_CLOEXEC) < 0) return {"", Status::Errno("pipe", errno)};
  UniqueFd out_r(p[0]), out_w(p[1]);
  if (::pipe2(p, O_CLOEXEC) < 0) return {"", Status::Errno("pipe", errno)};
  UniqueFd report_r(p[0]), report_w(p[1]);
  for (UniqueFd* fd : {&null_fd, &out_w, &report_w}) {
    if (Status s = AboveStdio(*fd); !s.ok()) return {"", s};
  }
  // Only the read end: the child's writes stay blocking.
  if (::fcntl(out_r.get(), F_SETFL, O_NONBLOCK) < 0) {
    return {"", Status::Errno("fcntl", errno)};
  }

  ChildPlan plan{};
  plan.parent = ::getpid();
  plan.path = path.value().c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.stdin_fd = null_fd.get();
  plan.output_fd = out_w.get();
  plan.report_fd = report_w.get();

  // Everything that needs memory comes before the child exists: once it
  // runs, nothing may throw past the wait that reaps it.
  const auto buf = std::make_unique<char[]>(kChunk);
  pid_t pid;
  {
    Runner& r = TheRunner();
    MutexLock lock(r.mu);
    if (r.closing) return {"", Status::Error("exec: the agent is exiting")};
    r.running.reserve(r.running.size() + 1);
    if (!r.captured) CaptureStartStateLocked(r);
    plan.mask = r.start.mask;
    std::copy(std::begin(r.start.ignored), std::end(r.start.ignored), plan.ignored);
    rlimit now{};
    if (::getrlimit(RLIMIT_NOFILE, &now) == 0) {
      plan.nofile = {std::min(r.start.nofile_soft, now.rlim_max), now.rlim_max};
      plan.set_nofile = plan.nofile.rlim_cur != now.rlim_cur;
    }

    // The child inherits this thread's mask: with everything blocked, no
    // handler of the agent's can run in it before its dispositions are reset.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid = StartChild(&plan);
    const int fork_err = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return {"", Status::Errno("fork/exec " + path.value(), fork_err)};
    r.running.push_back(pid);
  }
  null_fd.reset();
  out_w.reset();
  report_w.reset();

  // End of file: the exec succeeded. Four bytes: it failed with that errno.
  int exec_err = 0;
  ssize_t got = RetryEintr([&] { return ::read(report_r.get(), &exec_err, sizeof exec_err); });
  report_r.reset();
  if (got == static_cast<ssize_t>(sizeof exec_err)) {
    (void)Reap(pid);
    return {"", Status::Errno("fork/exec " + path.value(), exec_err)};
  }

  const int wake = ctx ? ctx->WakeFd() : -1;
  // Tells of the exit while the output is still open, so that a descendant
  // holding the pipe cannot make the wait last until the bound. Born
  // close-on-exec (pidfd_open always sets it).
  const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  bool open = true;     // the output has not ended
  bool exited = false;  // the child has exited (not yet reaped)
  bool ended = false;   // the context ended first
  int probe_ms = 1;     // without pidfd: how long until the exit is asked again
  while (open && !exited && !ended) {
    pollfd fds[3] = {{out_r.get(), POLLIN, 0}, {wake, POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
    const int timeout = pidfd ? -1 : probe_ms;
    const int ready = RetryEintr([&] { return ::poll(fds, 3, timeout); });
    if (ready < 0) {
      ended = true;  // cannot wait any more: treat as the end of the bound
      break;
    }
    // Past the cap the output is still read, and dropped, so that a child
    // that talks too much does not block on a full pipe until the bound.
    if (fds[0].revents != 0) open = ReadPiece(out_r.get(), kept, buf.get());
    if (fds[1].revents != 0 || kept.no_memory) ended = true;
    if (pidfd) {
      exited = fds[2].revents != 0;
    } else {
      exited = ExitedUnreaped(pid);
      if (ready == 0) probe_ms = std::min(probe_ms * 2, 100);
    }
  }
  if (open && exited && !ended) open = !ReadAfterExit(out_r.get(), wake, kept, buf.get());
  if (!open && !exited && !ended) ended = !AwaitExit(pid, pidfd.get(), wake);
  // Not yet reaped, so the pid is still this child's, even as a zombie.
  if (ended) ::kill(pid, SIGKILL);
  Result<int> status = Reap(pid);
  if (open) Drain(out_r.get(), kept, buf.get());
  out_r.reset();

  if (kept.no_memory) return {"", Status::Errno("read output", ENOMEM), true};
  Status err = status.ok() ? ExitError(status.value()) : status.status();
  return {std::move(kept.out), std::move(err), kept.truncated};
}

}  // namespace

RunOutcome RunProcess(const std::shared_ptr<Context>& ctx, const std::string& name,
                      const std::vector<std::string>& args, const std::vector<std::string>& env) {
  Collected kept;
  return Run(ctx, name, args, env, kept);
}

RunOutcome RunProcess(const std::shared_ptr<Context>& ctx, const std::string& name,
                      const std::vector<std::string>& args, const std::vector<std::string>& env,
                      ControllerOutput& out) {
  Collected kept;
  kept.sink = &out;
  RunOutcome outcome = Run(ctx, name, args, env, kept);
  out.Finish();
  return outcome;
}

void KillRunningChildren() {
  Runner& r = TheRunner();
  MutexLock lock(r.mu);
  r.closing = true;
  for (pid_t pid : r.running) ::kill(pid, SIGKILL);
}

}  // namespace orvelagent
