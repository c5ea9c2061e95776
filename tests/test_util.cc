/*
 * Starts the agent binary as a child with a modified environment and its standard error in a file,
 * waits until it serves, and reaps it; also runs other programs to the end with their output
 * caught in memory files, talks to Unix sockets, and counts a process's descriptors, threads and
 * children through /proc. AgentProcess keeps the pid and caches the exit status once reaped, so
 * Exited, Wait and the destructor share that one record and the child is reaped at most once.
 * StandinAgentTest::StartListening ties these together: construct, then WaitListening before any
 * client connects.
 */
#include "test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

extern char** environ;

namespace testutil {

using orvelagent::UniqueFd;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// A path address gets one extra length byte for its terminating NUL, which the zeroed addr
// supplies; an abstract one has its '@' overwritten by NUL and no terminator counted. For "@x"
// that gives sun_path "\0x" and length offsetof + 2.
UniqueFd BindDatagram(const std::string& address) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (address.empty() || address.size() >= sizeof addr.sun_path) return UniqueFd();
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  std::memcpy(addr.sun_path, address.data(), address.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  if (address[0] == '@') {
    addr.sun_path[0] = '\0';
  } else {
    len += 1;
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) return UniqueFd();
  return fd;
}

// recv never blocks, so with wait false an empty queue gives nullopt at once; with wait true poll
// allows up to 20 s. A datagram longer than 4096 bytes comes back cut short.
std::optional<std::string> ReceiveDatagram(int fd, bool wait) {
  if (wait) {
    pollfd p{fd, POLLIN, 0};
    if (orvelagent::RetryEintr([&] { return ::poll(&p, 1, 20'000); }) != 1) return std::nullopt;
  }
  char buf[4096];
  const ssize_t n =
      orvelagent::RetryEintr([&] { return ::recv(fd, buf, sizeof buf, MSG_DONTWAIT); });
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// cond is checked before any sleep, so a condition already true costs nothing, and the check runs
// at least once even with a zero bound.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

namespace {

// The test's environment with changes: "K=V" sets K, "K" alone removes it.
std::vector<std::string> EnvironWith(const std::vector<std::string>& changes) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  // Changes apply in order: each removes every entry with its key and then appends itself if it
  // has '=', so a later "HOME=/b" overrides an earlier "HOME=/a".
  for (const std::string& kv : changes) {
    const std::string key = kv.substr(0, kv.find('='));
    std::erase_if(envs, [&](const std::string& e) { return e.substr(0, e.find('=')) == key; });
    if (kv.find('=') != std::string::npos) envs.push_back(kv);
  }
  return envs;
}

// The pointers point into strings, so they hold only while that vector is left unchanged; the
// trailing nullptr is what execve needs.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// pread from offset 0 because the child's writes moved the shared file offset to the end, where a
// plain read would find nothing.
std::string ReadAllFrom(int fd) {
  std::string out;
  char buf[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

}  // namespace

// The test gets a ready socket only when env does not mention NOTIFY_SOCKET at all; a bare
// "NOTIFY_SOCKET" entry also counts as mentioning it. If the bind fails, ready_ stays invalid and
// WaitListening falls back to the socket file's mode.
AgentProcess::AgentProcess(const std::vector<std::string>& args,
                           const std::vector<std::string>& env, const std::string& stderr_path,
                           const std::vector<int>& ignore)
    : stderr_path_(stderr_path) {
  std::vector<std::string> changes = env;
  const bool own_notify = std::any_of(env.begin(), env.end(), [](const std::string& kv) {
    return kv.substr(0, kv.find('=')) == "NOTIFY_SOCKET";
  });
  if (!own_notify) {
    const std::string address = stderr_path + ".ready";
    ::unlink(address.c_str());
    ready_ = BindDatagram(address);
    if (ready_) {
      ::chmod(address.c_str(), 0666);  // whatever user the agent runs as
      changes.push_back("NOTIFY_SOCKET=" + address);
    }
  }
  std::vector<std::string> envs = EnvironWith(changes);
  std::vector<std::string> argv{ORVELAGENT_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  // argv and envp are built before fork so the child has only dup2, signal changes and execve to
  // do; dup2 onto 2 drops O_CLOEXEC on the copy, so the agent keeps it.
  int err = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = fork();
  if (pid_ == 0) {
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err, 2);
    // Ignored dispositions survive execve, while the emptied mask keeps signals the test blocks
    // from staying blocked in the agent.
    for (int sig : ignore) ::signal(sig, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    // Between fork and exec only async-signal-safe calls; one thread here.
    sigprocmask(SIG_SETMASK, &none, nullptr);  // NOLINT(concurrency-mt-unsafe)
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  ::close(err);
}

// Only an agent whose status was never recorded is killed, including one whose Wait timed out.
AgentProcess::~AgentProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
}

bool AgentProcess::Exited() {
  if (status_) return true;
  int st;
  if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
  // A death by signal 15 is recorded as 143.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return true;
}

// Each poll drains every queued notice, and a READY=1 among them counts; the result is true only
// if it came and the agent has not exited since.
bool AgentProcess::WaitListening(const std::string& socket) {
  if (ready_) {
    bool ready = false;
    return Eventually([&] {
             while (std::optional<std::string> notice = ReceiveDatagram(ready_.get(), false)) {
               if (*notice == "READY=1") ready = true;
             }
             return ready || Exited();
           }) &&
           ready && !Exited();
  }
  return Eventually([&] {
           if (Exited()) return true;
           // The file becomes private only after listen(); checking it instead of
           // connecting leaves the agent without a stray connection to serve.
           struct stat sb;
           return ::lstat(socket.c_str(), &sb) == 0 && S_ISSOCK(sb.st_mode) &&
                  (sb.st_mode & 0777) == 0600;
         }) &&
         !status_;
}

// On timeout status_ stays empty, so the destructor still kills the agent.
int AgentProcess::Wait() {
  if (!status_) {
    int st = 0;
    bool ended =
        Eventually([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, std::chrono::seconds(30));
    if (!ended) return -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  return *status_;
}

void AgentProcess::Signal(int sig) { ::kill(pid_, sig); }

std::string AgentProcess::Stderr() const { return ReadFile(stderr_path_); }

// If the memory files, the null device or fork cannot be had, status stays -1 with empty output;
// after a timeout the program is killed and status stays -1, but what it wrote is still returned.
ProgramResult RunProgram(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env) {
  ProgramResult result;
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = EnvironWith(env);
  std::vector<char*> cargv = CStrings(args);
  std::vector<char*> cenv = CStrings(envs);
  // Memory files rather than pipes: nothing has to drain them while the
  // program runs.
  UniqueFd out(::memfd_create("stdout", MFD_CLOEXEC));
  UniqueFd err(::memfd_create("stderr", MFD_CLOEXEC));
  UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!out || !err || !null) return result;

  const pid_t pid = fork();
  if (pid < 0) return result;
  if (pid == 0) {
    // 126 marks a failed redirection and 127 a failed execve, apart from the program's own codes.
    if (dup2(null.get(), 0) < 0 || dup2(out.get(), 1) < 0 || dup2(err.get(), 2) < 0) _exit(126);
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  int st = 0;
  if (!Eventually([&] { return waitpid(pid, &st, WNOHANG) == pid; }, std::chrono::seconds(60))) {
    ::kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
  } else {
    result.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  result.out = ReadAllFrom(out.get());
  result.err = ReadAllFrom(err.get());
  return result;
}

// The length check leaves room for a terminating NUL, which the zeroed sun_path supplies; when
// socket() fails, connect on -1 fails too and an invalid fd is returned.
UniqueFd Connect(const std::string& socket) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket.size() >= sizeof addr.sun_path) return UniqueFd();
  socket.copy(addr.sun_path, socket.size());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return UniqueFd();
  }
  return fd;
}

// Blocks until the peer closes; a read error ends the loop with what has come so far.
std::string ReadToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// An empty request sends nothing and only half-closes; MSG_NOSIGNAL turns a peer that already
// closed into "<send failed>" rather than SIGPIPE.
std::string Exchange(const std::string& socket, const std::string& request) {
  UniqueFd fd = Connect(socket);
  if (!fd) return "<connect failed>";
  if (!request.empty() && ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
                              static_cast<ssize_t>(request.size())) {
    return "<send failed>";
  }
  ::shutdown(fd.get(), SHUT_WR);
  return ReadToEnd(fd.get());
}

namespace {
// Names starting with '.' are skipped, which drops "." and ".."; a directory that cannot be opened
// counts 0.
int CountEntries(const std::string& dir) {
  int n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}
}  // namespace

int CountFds(pid_t pid) { return CountEntries("/proc/" + std::to_string(pid) + "/fd"); }
// Descriptor links to sockets read as "socket:[inode]"; "." and ".." are not links, so readlink
// fails for them and they are not counted.
int CountSockets(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  int n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      char target[64];
      const std::string link = dir + "/" + e->d_name;
      const ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
      if (len > 0 && std::string_view(target, static_cast<size_t>(len)).starts_with("socket:")) ++n;
    }
    closedir(d);
  }
  return n;
}

int CountThreads(pid_t pid) { return CountEntries("/proc/" + std::to_string(pid) + "/task"); }

// A thread that ends between readdir and reading its file gives no children rather than an error.
std::vector<pid_t> Children(pid_t pid) {
  // A child belongs to the thread that forked it.
  std::vector<pid_t> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(tasks.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::istringstream in(ReadFile(tasks + "/" + e->d_name + "/children"));
      pid_t c;
      while (in >> c) out.push_back(c);
    }
    closedir(d);
  }
  return out;
}

std::unique_ptr<AgentProcess> StandinAgentTest::StartListening(std::vector<std::string> env) {
  // Appended last, so this HOME wins over any HOME the caller passed.
  env.push_back("HOME=" + dir_.path());
  auto agent = std::make_unique<AgentProcess>(
      std::vector<std::string>{"-socket", socket_, "-binary", ORVELCTL_STANDIN, "-max-duration",
                               "1m"},
      env, dir_ / "stderr");
  EXPECT_TRUE(agent->WaitListening(socket_)) << agent->Stderr();
  return agent;
}

// A failed ASSERT returns only from this helper; the calling test goes on running.
void StandinAgentTest::Send(int fd, const std::string& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

}  // namespace testutil
