#include "orvelagent/peer_linux.h"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "base/fd.h"

namespace orvelagent {
namespace {

constexpr uid_t kNobody = 65534;

std::string Check(int fd) {
  const Status s = peerAllowed(fd);
  return s.ok() ? "ok" : s.message();
}

TEST(PeerAllowedTest, SameUserOverSocketPair) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd a(fds[0]), b(fds[1]);
  EXPECT_EQ(Check(a.get()), "ok");
  EXPECT_EQ(Check(b.get()), "ok");
}

TEST(PeerAllowedTest, NoCredentials) {
  EXPECT_EQ(Check(-1), "peer credentials unavailable");
  UniqueFd unconnected(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(Check(unconnected.get()), "peer credentials unavailable");
}

TEST(PeerAllowedTest, OtherTransports) {
  // A real TCP connection over loopback.
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener.valid());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  UniqueFd tcp(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(tcp.valid());
  EXPECT_EQ(Check(tcp.get()), "unsupported transport");

  UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(Check(udp.get()), "unsupported transport");

  for (int type : {SOCK_DGRAM, SOCK_SEQPACKET}) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd a(fds[0]), b(fds[1]);
    EXPECT_EQ(Check(a.get()), "unsupported transport") << type;
  }

  // Not a socket at all, or no longer open.
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  UniqueFd r(pipe_fds[0]), w(pipe_fds[1]);
  EXPECT_EQ(Check(r.get()), "unsupported transport");
  const int closed = w.release();
  ::close(closed);
  EXPECT_EQ(Check(closed), "unsupported transport");
}

// A temporary directory with a listening socket in it that every user may
// reach, on a short path.
class OpenSocket {
 public:
  OpenSocket() {
    char dir[] = "/tmp/oaXXXXXX";
    if (::mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    path_ = dir_ + "/s";
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un addr = Address();
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 4) != 0 || ::chmod(dir_.c_str(), 0777) != 0 ||
        ::chmod(path_.c_str(), 0777) != 0) {
      listener_.reset();
    }
  }
  ~OpenSocket() {
    listener_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  bool ok() const { return listener_.valid(); }
  int listener() const { return listener_.get(); }

  sockaddr_un Address() const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    return addr;
  }

  // Waits for one connection (the wait only guards against a child that
  // never connects).
  UniqueFd Accept() const {
    pollfd pfd{listener_.get(), POLLIN, 0};
    if (::poll(&pfd, 1, 30'000) != 1) return UniqueFd();
    return UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  std::string dir_;
  std::string path_;
  UniqueFd listener_;
};

TEST(PeerAllowedTest, OtherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  OpenSocket sock;
  ASSERT_TRUE(sock.ok());
  const sockaddr_un addr = sock.Address();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Child: become nobody, connect, and stay connected until the parent
    // hangs up. Only async-signal-safe calls from here on.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(2);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::_exit(3);
    }
    char c;
    while (::read(fd, &c, 1) > 0) {
    }
    ::_exit(0);
  }
  UniqueFd conn = sock.Accept();
  EXPECT_TRUE(conn.valid());
  EXPECT_EQ(Check(conn.get()), "peer uid is not allowed");
  conn.reset();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(PeerAllowedTest, ComparesWithEffectiveUidAtCheckTime) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change the effective uid";
  // In a child, so the test process keeps its identity: a pair made as root
  // stops being allowed once only the effective uid changes. (The test
  // process runs no other threads here, so the child may allocate.)
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) ::_exit(2);
    if (!peerAllowed(fds[0]).ok()) ::_exit(3);
    if (::seteuid(kNobody) != 0) ::_exit(4);
    const Status s = peerAllowed(fds[0]);
    ::_exit(!s.ok() && s.message() == "peer uid is not allowed" ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace orvelagent
