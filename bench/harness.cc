/*
 * Process, socket and measurement helpers shared by the benchmarks. Child::Spawn starts a program
 * with its standard input and output on the null device, its errors appended to a log, and a clean
 * signal state; the Child kills and reaps its process when destroyed or reassigned. StartAgent
 * builds the command line with AgentArgv, spawns it, and then polls WaitConnectable, which
 * alternates Connect with Child::Exited until the socket accepts or the agent dies. Exchange and
 * AnswerLine are the two ways of reading an answer: to the end of the stream, or to a line feed.
 * The rest reads counters from /proc and getrusage and formats statistics.
 */
#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "orvelagent/cmdline.h"

extern char** environ;

namespace bench {

using orvelagent::RetryEintr;

// Copies the environment, dropping each entry whose key, the text before '=', matches the key of
// any entry in extra, and then appends extra. For example, with PATH=/usr/bin inherited and extra
// {"PATH=/x"}, the result holds only PATH=/x, placed last.
std::vector<std::string> EnvironWith(const std::vector<std::string>& extra) {
  const auto key = [](std::string_view e) { return e.substr(0, e.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const bool replaced = std::any_of(extra.begin(), extra.end(),
                                      [&](const std::string& x) { return key(x) == key(entry); });
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

namespace {

// The pointers point into v's strings, so they stay valid only while v lives unchanged; the null
// at the end is what posix_spawn expects.
std::vector<char*> CArray(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Spawn attributes that give the child an empty signal mask and default
// dispositions, whatever the benchmark has blocked or ignored.
class CleanSignals {
 public:
  // Filling the default set resets every signal the child would otherwise inherit as ignored; the
  // flags are what make posix_spawn apply the mask and the defaults.
  CleanSignals() {
    ::posix_spawnattr_init(&attr_);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    ::posix_spawnattr_setsigdefault(&attr_, &all);
    ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~CleanSignals() { ::posix_spawnattr_destroy(&attr_); }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&fa_); }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

}  // namespace

// Moving the current process into a temporary lets that temporary's destructor kill and reap it
// before o's pid is taken; o is left holding -1, so its own destructor does nothing.
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    Child dropped(std::move(*this));
    pid_ = std::exchange(o.pid_, -1);
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    (void)Wait();
  }
}

// posix_spawn does not search PATH, so argv[0] must be a path to the program. The log file is
// opened for appending and created with mode 0600 if absent.
Result<Child> Child::Spawn(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, const std::string& stderr_path) {
  FileActions fa;
  ::posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(fa.get(), 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(fa.get(), 2, stderr_path.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
  CleanSignals attr;
  const std::vector<char*> cargv = CArray(argv);
  const std::vector<char*> cenv = CArray(env);
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, cargv[0], fa.get(), attr.get(), cargv.data(), cenv.data());
  if (err != 0) return Status::Errno("spawn " + argv[0], err);
  Child c;
  c.pid_ = pid;
  return c;
}

// A non-blocking check; once the process is reaped, pid_ becomes -1 so later calls, Wait and the
// destructor skip it. A Child holding no process counts as exited.
bool Child::Exited() {
  if (pid_ <= 0) return true;
  int st = 0;
  if (RetryEintr([&] { return ::waitpid(pid_, &st, WNOHANG); }) == pid_) {
    pid_ = -1;
    return true;
  }
  return false;
}

void Child::Signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

// Returns the raw wait status, or 0 when no process is held.
int Child::Wait() {
  int st = 0;
  if (pid_ > 0) {
    RetryEintr([&] { return ::waitpid(pid_, &st, 0); });
    pid_ = -1;
  }
  return st;
}

std::vector<std::string> AgentArgv(const TempDir& dir, const std::string& socket) {
  return {kAgentBin,  "-socket",       socket,     "-binary",      kControllerBin,
          "-archive", dir / "archive", "-journal", dir / "journal"};
}

std::vector<std::string> ControllerArgs(const TempDir& dir, const std::string& action) {
  // Parsed exactly as the agent parses its own command line, so the
  // declaration is the one the agent appends.
  const std::vector<std::string> argv = AgentArgv(dir, dir / "x.sock");
  // The program name is dropped from the arguments and passed on its own; when parsing yields no
  // command line, only the action is returned.
  orvelagent::ParseOutcome parsed = orvelagent::ParseCommandLine(
      std::vector<std::string>(argv.begin() + 1, argv.end()), argv[0], "/root");
  std::vector<std::string> args{action};
  if (parsed.command_line) {
    for (std::string& a : parsed.command_line->config.declaration()) args.push_back(std::move(a));
  }
  return args;
}

Result<AgentUnderTest> StartAgent(const TempDir& dir, const std::string& name,
                                  const std::vector<std::string>& extra_env) {
  AgentUnderTest a;
  a.socket = dir / (name + ".sock");
  const std::vector<std::string> argv = AgentArgv(dir, a.socket);
  Result<Child> c = Child::Spawn(argv, EnvironWith(extra_env), dir / (name + ".log"));
  if (!c.ok()) return c.status();
  a.child = std::move(c).value();
  // If the agent exits or does not accept within 10 s, returning the error destroys a, and with it
  // the Child, which kills the agent.
  if (!WaitConnectable(a.socket, a.child, std::chrono::seconds(10))) {
    return Status::Error("agent did not start listening on " + a.socket);
  }
  return a;
}

Result<UniqueFd> Connect(const std::string& socket) {
  sockaddr_un addr{};
  // The path must fit with its terminating null, so a path of sun_path's full length is rejected
  // with EINVAL.
  if (socket.size() >= sizeof addr.sun_path) return Status::Errno("connect " + socket, EINVAL);
  addr.sun_family = AF_UNIX;
  socket.copy(addr.sun_path, socket.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Status::Errno("socket", errno);
  if (RetryEintr([&] {
        return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
      }) != 0) {
    return Status::Errno("connect " + socket, errno);
  }
  return fd;
}

bool WaitConnectable(const std::string& socket, Child& child, Clock::duration bound) {
  const auto end = Clock::now() + bound;
  for (;;) {
    // Each probe's connection is closed at once, since its descriptor is dropped with the
    // discarded Result. Exit is checked only after a failed probe, so a dead agent ends the wait
    // early instead of after the whole bound.
    if (Connect(socket).ok()) return true;
    if (child.Exited() || Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

// Grows the string by 64 KiB before each read, at least doubling its capacity, reads directly into
// it, then trims it to the bytes got. For example, a 100-byte read resizes to old + 65,536 and
// then back to old + 100.
Status ReadToEnd(int fd, std::string& out) {
  constexpr size_t kChunk = 64 * 1024;
  size_t got_any = 0;
  for (;;) {
    const size_t old = out.size();
    if (out.capacity() < old + kChunk) out.reserve(std::max(old + kChunk, out.capacity() * 2));
    out.resize(old + kChunk);
    const ssize_t n = RetryEintr([&] { return ::read(fd, out.data() + old, kChunk); });
    out.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n > 0) {
      got_any += static_cast<size_t>(n);
      continue;
    }
    // A reset after some data has arrived counts as the end of the stream; a reset before any
    // data, or any other error, is reported with errno from the failed read.
    if (n == 0 || (errno == ECONNRESET && got_any > 0)) return Status();
    return Status::Errno("read", errno);
  }
}

// Stops when a chunk ends in a line feed, at the end of the stream, on an error, or at 512 bytes.
// A line feed in the middle of a chunk does not stop it, and the bytes after it are returned too;
// the result may be empty.
std::string AnswerLine(int fd) {
  char buf[512];
  size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n =
        orvelagent::RetryEintr([&] { return ::recv(fd, buf + got, sizeof buf - got, 0); });
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (buf[got - 1] == '\n') break;
  }
  return std::string(buf, got);
}

Result<std::string> Exchange(const std::string& socket, std::string_view request) {
  Result<UniqueFd> fd = Connect(socket);
  if (!fd.ok()) return fd.status();
  const int s = fd.value().get();
  while (!request.empty()) {
    const ssize_t n =
        RetryEintr([&] { return ::send(s, request.data(), request.size(), MSG_NOSIGNAL); });
    if (n < 0) return Status::Errno("send", errno);
    request.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(s, SHUT_WR);
  std::string answer;
  if (Status st = ReadToEnd(s, answer); !st.ok()) return st;
  return answer;
}

Status RunDirect(const std::vector<std::string>& args, const std::vector<char*>& envp,
                 std::string& out) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Status::Errno("pipe", errno);
  UniqueFd r(p[0]), w(p[1]);
  FileActions fa;
  ::posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(fa.get(), w.get(), 1);
  ::posix_spawn_file_actions_adddup2(fa.get(), w.get(), 2);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(kControllerBin));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, kControllerBin, fa.get(), nullptr, argv.data(), envp.data());
  if (err != 0) return Status::Errno("spawn", err);
  // The parent must drop its own write end, or the pipe never reaches end of stream and ReadToEnd
  // blocks after the controller exits.
  w.reset();
  Status read = ReadToEnd(r.get(), out);
  int st = 0;
  // Reaped even when reading failed, so the child does not stay a zombie; a death by signal or a
  // non-zero exit both report a failed controller.
  RetryEintr([&] { return ::waitpid(pid, &st, 0); });
  if (!read.ok()) return read;
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return Status::Error("controller failed");
  return Status();
}

namespace {

// Returns the number after the first line that starts with field, since strtol skips the spaces;
// returns -1 when the file cannot be read or has no such line.
long StatusField(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0) return std::strtol(line.c_str() + n, nullptr, 10);
  }
  return -1;
}

}  // namespace

long VmRSSKiB(pid_t pid) { return StatusField(pid, "VmRSS:"); }
long VmHWMKiB(pid_t pid) { return StatusField(pid, "VmHWM:"); }
int ThreadCount(pid_t pid) { return static_cast<int>(StatusField(pid, "Threads:")); }

int FdCount(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());  // close-on-exec in the C library
  if (d == nullptr) return -1;
  int count = 0;
  while (const dirent* e = ::readdir(d)) {
    // Counts every entry except "." and "..", the only names here that begin with a dot; the
    // result includes the descriptors of the directory itself if the process is the caller.
    if (e->d_name[0] != '.') ++count;
  }
  ::closedir(d);
  return count;
}

namespace {

double StatCpuSeconds(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return -1;
  // The command name in parentheses may hold spaces: fields count from
  // after its closing one; utime and stime are the 14th and 15th.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  // Skipping ") " makes the first field read the third; the loop then skips fields 3 to 13, eleven
  // in all. Ticks are turned into seconds: 250 ticks at 100 per second gives 2.5 s.
  std::istringstream fields(line.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  long long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

double CpuSeconds(pid_t pid) { return StatCpuSeconds("/proc/" + std::to_string(pid) + "/stat"); }

// Passing the process id as tid reads the main thread.
double ThreadCpuSeconds(pid_t pid, pid_t tid) {
  return StatCpuSeconds("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
}

// User plus system time of every thread of the calling process.
double OwnCpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  const auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// Checks cond before any sleep, so a condition that already holds returns at once; after the bound
// it returns false without a last check.
bool Eventually(const std::function<bool()>& cond, Clock::duration bound) {
  const auto end = Clock::now() + bound;
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Only absolute directories are tried, so empty and relative PATH entries are skipped; the first
// regular, executable file wins.
std::optional<std::string> FindOnPath(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "/usr/bin:/bin";
  for (;;) {
    const size_t colon = path.find(':');
    const std::string dir(path.substr(0, colon));
    if (!dir.empty() && dir[0] == '/') {
      const std::string candidate = dir + "/" + name;
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    path.remove_prefix(colon + 1);
  }
}

// Interpolates linearly in a sorted copy. For {10, 20, 30, 40} and p 0.5, pos is 1.5, so the
// result is 20 + 10 × 0.5 = 25; p 1.0 gives the largest value, and an empty vector gives NaN.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const double pos = p * static_cast<double>(v.size() - 1);
  const size_t lo = static_cast<size_t>(std::floor(pos));
  const size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

double Median(std::vector<double> v) { return Percentile(std::move(v), 0.5); }

std::string Fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string WithCommas(long long v) {
  std::string digits = std::to_string(v < 0 ? -v : v);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before each digit, other than the first, when the count of digits left is a
    // multiple of three: 1234567 becomes 1,234,567.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return v < 0 ? "-" + out : out;
}

}  // namespace bench
