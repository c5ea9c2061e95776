// The least a socket front for the controller can do, as a floor for the
// agent's round trip: accept, one thread per connection, read the request
// up to its closing brace, spawn the controller with a pipe for its output,
// read it to the end, wait, answer with the output wrapped in the agent's
// success line, close. No peer check, no validation, no time bound.
//
//   orvelagent_bench_bare socket controller
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

extern char** environ;

namespace {

const char* g_controller = nullptr;

void Serve(int conn) {
  char buf[4096];
  for (;;) {  // until the request's closing brace or the end
    const ssize_t n = ::read(conn, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || std::memchr(buf, '}', static_cast<size_t>(n)) != nullptr) break;
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  ::posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  char* argv[] = {const_cast<char*>(g_controller), const_cast<char*>("status"), nullptr};
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, g_controller, &fa, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  std::string out = "{\"ok\":true,\"action\":\"status\",\"payload\":";
  const size_t start = out.size();
  for (;;) {
    const ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  if (err == 0) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
  while (out.size() > start && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  out += "}\n";
  (void)::send(conn, out.data(), out.size(), MSG_NOSIGNAL);
}

void* Connection(void* arg) {
  const int conn = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  Serve(conn);
  ::close(conn);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s socket controller\n", argv[0]);
    return 2;
  }
  g_controller = argv[2];
  sockaddr_un addr{};
  const std::string path = argv[1];
  if (path.size() >= sizeof addr.sun_path) return 1;
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 4096) != 0) {
    std::perror("listen");
    return 1;
  }
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  ::pthread_attr_setstacksize(&attr, 128 * 1024);
  for (;;) {
    const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    pthread_t t;
    if (::pthread_create(&t, &attr, Connection,
                         reinterpret_cast<void*>(static_cast<intptr_t>(conn))) != 0) {
      ::close(conn);
    }
  }
}
