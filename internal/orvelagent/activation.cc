#include "orvelagent/activation.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace orvelagent {
namespace {

// A decimal number without sign, spaces or anything after it.
std::optional<long long> ParseCount(std::string_view s) {
  long long n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || n < 0) return std::nullopt;
  return n;
}

// What TakeActivationEnvironment found; read only after it, from any
// thread.
Result<int>& Found() {
  static Result<int> found = 0;
  return found;
}

int SocketOption(int fd, int option) {
  int value = -1;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, option, &value, &len) != 0) return -1;
  return value;
}

// The address fd is bound to, as a path; an abstract one with a leading
// '@'.
std::string BoundPath(int fd) {
  sockaddr_un addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  const size_t start = offsetof(sockaddr_un, sun_path);
  if (len <= start) return "";
  std::string path(addr.sun_path, len - start);
  if (path[0] == '\0') {
    path[0] = '@';
    return path;
  }
  return path.substr(0, path.find('\0'));
}

}  // namespace

Result<int> PassedSocketCount(const char* listen_pid, const char* listen_fds, pid_t self) {
  if (listen_pid == nullptr || listen_fds == nullptr) return 0;
  const std::optional<long long> pid = ParseCount(listen_pid);
  if (!pid)
    return Status::Error("LISTEN_PID \"" + std::string(listen_pid) + "\" is not a process id");
  if (*pid != self) return 0;
  const std::optional<long long> n = ParseCount(listen_fds);
  if (!n || *n > INT_MAX - kFirstPassedFd) {
    return Status::Error("LISTEN_FDS \"" + std::string(listen_fds) + "\" is not a count");
  }
  return static_cast<int>(*n);
}

void TakeActivationEnvironment() {
  Found() = PassedSocketCount(std::getenv("LISTEN_PID"), std::getenv("LISTEN_FDS"), ::getpid());
  // Before any thread exists, so nothing reads the environment meanwhile.
  ::unsetenv("LISTEN_PID");      // NOLINT(concurrency-mt-unsafe)
  ::unsetenv("LISTEN_FDS");      // NOLINT(concurrency-mt-unsafe)
  ::unsetenv("LISTEN_FDNAMES");  // NOLINT(concurrency-mt-unsafe)
}

bool Activated() {
  const Result<int>& found = Found();
  return !found.ok() || found.value() > 0;
}

Result<Listening> AdoptListener(const std::string& path, int first_fd, Result<int> count) {
  const std::string what = "listen unix " + path + ": socket activation: ";
  if (!count.ok()) return Status::Error(what + count.status().message());
  if (count.value() != 1) {
    return Status::Error(what + std::to_string(count.value()) +
                         " descriptors passed, want exactly one listening socket");
  }
  const int fd = first_fd;
  struct stat st;
  if (::fstat(fd, &st) != 0) return Status::Errno(what + "descriptor " + std::to_string(fd), errno);
  if (!S_ISSOCK(st.st_mode) || SocketOption(fd, SO_DOMAIN) != AF_UNIX ||
      SocketOption(fd, SO_TYPE) != SOCK_STREAM || SocketOption(fd, SO_ACCEPTCONN) != 1) {
    return Status::Error(what + "descriptor " + std::to_string(fd) +
                         " is not a listening unix stream socket");
  }
  const std::string bound = BoundPath(fd);
  if (bound != path) {
    return Status::Error(what + "the passed socket is bound to " +
                         (bound.empty() ? std::string("no path") : bound));
  }
  // Only this descriptor is changed; the manager's own keeps its flags.
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return Status::Errno(what + "fcntl", errno);
  // Shared with the manager, which waits for connections with epoll and
  // never blocks on this socket either.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return Status::Errno(what + "fcntl", errno);
  }
  return Listening{SocketFile::Unowned(path), UniqueFd(fd)};
}

Result<Listening> ListenActivated(const std::string& path) {
  return AdoptListener(path, kFirstPassedFd, Found());
}

}  // namespace orvelagent
