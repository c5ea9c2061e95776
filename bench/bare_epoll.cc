// The least an event loop answering without a controller can do, as a
// floor for the agent's answers that start none: one thread, epoll, accept,
// check the peer's uid, read the request up to its closing brace, write a
// fixed line, close. Like the agent it tries a new connection's request
// before watching it, and watches only those whose request is still on its
// way. No validation, no deadlines.
//
//   orvelagent_bench_epoll socket
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr char kLine[] = "{\"ok\":false,\"action\":\"\",\"error\":\"invalid request\"}\n";

// Reads what has arrived; true once the request's closing brace (or the
// end of the stream, or an error) has been seen, when the line is written
// and the connection closed.
bool Serve(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n > 0 && std::memchr(buf, '}', static_cast<size_t>(n)) == nullptr) continue;
    if (n > 0) (void)::send(fd, kLine, sizeof kLine - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
    return true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s socket\n", argv[0]);
    return 2;
  }
  sockaddr_un addr{};
  const std::string path = argv[1];
  if (path.size() >= sizeof addr.sun_path) return 1;
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 4096) != 0) {
    std::perror("listen");
    return 1;
  }
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener;
  if (ep < 0 || ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev) != 0) {
    std::perror("epoll");
    return 1;
  }
  const uid_t uid = ::geteuid();
  epoll_event events[256];
  for (;;) {
    const int n = ::epoll_wait(ep, events, 256, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd != listener) {
        (void)Serve(fd);  // closing it also drops the watch
        continue;
      }
      for (int k = 0; k < 64; ++k) {
        const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) break;
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != uid) {
          ::close(c);
          continue;
        }
        if (Serve(c)) continue;
        epoll_event cev{};
        cev.events = EPOLLIN;
        cev.data.fd = c;
        if (::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev) != 0) ::close(c);
      }
    }
  }
}
