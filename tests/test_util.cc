#include "test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

extern char** environ;

namespace testutil {

using orvelagent::UniqueFd;

TempDir::TempDir() {
  char tmpl[] = "/tmp/oa-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  nftw(
      path_.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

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

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

AgentProcess::AgentProcess(const std::vector<std::string>& args,
                           const std::vector<std::string>& env,
                           const std::string& stderr_path)
    : stderr_path_(stderr_path) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  for (const std::string& kv : env) {
    const std::string key = kv.substr(0, kv.find('='));
    std::erase_if(envs, [&](const std::string& e) { return e.substr(0, e.find('=')) == key; });
    if (kv.find('=') != std::string::npos) envs.push_back(kv);
  }
  std::vector<std::string> argv{ORVELAGENT_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  int err = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = fork();
  if (pid_ == 0) {
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err, 2);
    sigset_t none;
    sigemptyset(&none);
    // Between fork and exec only async-signal-safe calls; one thread here.
    sigprocmask(SIG_SETMASK, &none, nullptr);  // NOLINT(concurrency-mt-unsafe)
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  ::close(err);
}

AgentProcess::~AgentProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
}

namespace {
// Whether a Unix socket bound to path is listening, from the kernel's table
// rather than by connecting: a probe connection would leave a connection
// thread in the agent for a while, and tests count its threads.
bool IsListening(const std::string& path) {
  std::istringstream table(ReadFile("/proc/net/unix"));
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    // Num RefCount Protocol Flags Type St Inode Path
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, bound;
    fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> bound;
    constexpr unsigned long kAcceptsConnections = 0x10000;  // __SO_ACCEPTCON
    if (bound == path && (std::strtoul(flags.c_str(), nullptr, 16) & kAcceptsConnections) != 0) {
      return true;
    }
  }
  return false;
}
}  // namespace

bool AgentProcess::WaitListening(const std::string& socket) {
  return Eventually([&] {
    if (status_) return true;
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return true;
    }
    return IsListening(socket);
  }) && !status_;
}

int AgentProcess::Wait() {
  if (!status_) {
    int st = 0;
    bool ended = Eventually([&] { return waitpid(pid_, &st, WNOHANG) == pid_; },
                            std::chrono::seconds(30));
    if (!ended) return -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  return *status_;
}

void AgentProcess::Signal(int sig) { ::kill(pid_, sig); }

std::string AgentProcess::Stderr() const { return ReadFile(stderr_path_); }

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

std::string Exchange(const std::string& socket, const std::string& request) {
  UniqueFd fd = Connect(socket);
  if (!fd) return "<connect failed>";
  if (!request.empty() &&
      ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
    return "<send failed>";
  }
  ::shutdown(fd.get(), SHUT_WR);
  return ReadToEnd(fd.get());
}

namespace {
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
int CountThreads(pid_t pid) { return CountEntries("/proc/" + std::to_string(pid) + "/task"); }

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

}  // namespace testutil
