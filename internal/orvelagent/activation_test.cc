/*
 * Tests socket activation in three layers. The first is reading LISTEN_PID and LISTEN_FDS as plain
 * strings. The second is taking those variables out of the process environment, which runs in a
 * death-test child because the environment and the found count are process-wide. The third is
 * adopting a descriptor, done with real Unix sockets bound in a temporary directory.
 */
#include "orvelagent/activation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "test_util.h"

namespace orvelagent {
namespace {

using testutil::TempDir;

TEST(PassedSocketCountTest, CountsOnlyWhatWasPassedToThisProcess) {
  const struct {
    const char* pid;
    const char* fds;
    // An empty count means PassedSocketCount must return an error.
    std::optional<int> count;  // nullopt: an error
  } cases[] = {
      {nullptr, nullptr, 0},
      {"4242", "1", 1},
      {"4242", "3", 3},
      {"4242", "0", 0},
      // Meant for another process (a parent that did not clear them).
      {"4243", "1", 0},
      {"4243", "junk", 0},
      // The protocol needs both.
      {nullptr, "1", 0},
      {"4242", nullptr, 0},
      {"junk", "1", std::nullopt},
      {"", "1", std::nullopt},
      {"4242", "", std::nullopt},
      {"4242", "one", std::nullopt},
      {"4242", "-1", std::nullopt},
      {"4242", " 1", std::nullopt},
      {"4242", "1 ", std::nullopt},
      {"4242", "99999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pid ? c.pid : "<unset>") + " " + (c.fds ? c.fds : "<unset>"));
    // 4242 acts as this process's id in every case.
    Result<int> n = PassedSocketCount(c.pid, c.fds, 4242);
    ASSERT_EQ(n.ok(), c.count.has_value()) << n.status().message();
    if (n.ok()) {
      EXPECT_EQ(n.value(), *c.count);
    }
  }
}

// The variables are taken out of the environment, so no controller sees
// them, and what they said is kept. In a child process of its own: the
// environment and what was found are process-wide.
TEST(ActivationEnvironmentDeathTest, TakingTheEnvironmentClearsIt) {
  // The threadsafe style re-runs the test binary for the child, so the parent's environment and
  // found state stay untouched.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string self = std::to_string(getpid());
        setenv("LISTEN_PID", self.c_str(), 1);
        setenv("LISTEN_FDS", "1", 1);
        setenv("LISTEN_FDNAMES", "orvelagent.socket", 1);
        TakeActivationEnvironment();
        const bool cleared = getenv("LISTEN_PID") == nullptr && getenv("LISTEN_FDS") == nullptr &&
                             getenv("LISTEN_FDNAMES") == nullptr;
        const bool kept = Activated();
        TakeActivationEnvironment();  // now unset: nothing passed
        _exit(cleared && kept && !Activated() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

class AdoptTest : public ::testing::Test {
 protected:
  // A Unix socket of type, bound to path (unbound when empty), listening
  // when asked.
  static UniqueFd Socket(int type, const std::string& path, bool listening) {
    UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    if (!path.empty()) {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      // The address starts zeroed, so the byte after the copied path is already the terminating
      // nul counted in len.
      path.copy(addr.sun_path, path.size());
      socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
      // A leading '@' marks an abstract name. Its first byte becomes nul, and the trailing nul is
      // left out of the length, so BoundPath reads the name back exactly as written.
      if (path[0] == '@') {
        addr.sun_path[0] = '\0';
        len -= 1;
      }
      EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len), 0) << path;
    }
    if (listening) {
      EXPECT_EQ(::listen(fd.get(), 8), 0);
    }
    return fd;
  }

  TempDir dir_;
  // dir_ is declared first, so it exists before socket_ is built from it.
  std::string socket_ = dir_ / "a.sock";
  // The prefix AdoptListener puts on every message it returns for socket_.
  std::string what_ = "listen unix " + socket_ + ": socket activation: ";
};

TEST_F(AdoptTest, TakesTheOneListeningSocketAndLeavesItsFileAlone) {
  UniqueFd manager = Socket(SOCK_STREAM, socket_, true);
  // dup clears close-on-exec on the copy, the way a service manager passes descriptors.
  const int passed = ::dup(manager.get());  // without close-on-exec, as passed
  {
    Result<Listening> l = AdoptListener(socket_, passed, 1);
    ASSERT_TRUE(l.ok()) << l.status().message();
    EXPECT_EQ(l.value().fd.get(), passed);
    EXPECT_EQ(l.value().file.path(), socket_);
    EXPECT_EQ(::fcntl(passed, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(::fcntl(passed, F_GETFL) & O_NONBLOCK, O_NONBLOCK);
    // Close-on-exec belongs to each descriptor, so setting it on the copy leaves the manager's
    // descriptor as it was.
    EXPECT_EQ(::fcntl(manager.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "manager's own changed";
  }
  // Closed by the agent, but the file and the manager's socket remain:
  // a connection made now waits for the next agent.
  struct stat st;
  // After the scope ends, Listening has closed the adopted copy, but its SocketFile is unowned, so
  // the socket file is kept.
  EXPECT_EQ(::lstat(socket_.c_str(), &st), 0);
  EXPECT_EQ(::fcntl(passed, F_GETFD), -1) << "the agent's copy was not closed";
  // The manager's descriptor still listens, so a new connection is accepted into its backlog.
  EXPECT_TRUE(testutil::Connect(socket_));
}

TEST_F(AdoptTest, AnythingElsePassedIsRefused) {
  UniqueFd good = Socket(SOCK_STREAM, socket_, true);
  UniqueFd elsewhere = Socket(SOCK_STREAM, dir_ / "b.sock", true);
  UniqueFd abstract = Socket(SOCK_STREAM, "@oa-activation-" + std::to_string(getpid()), true);
  UniqueFd unbound = Socket(SOCK_STREAM, "", false);  // which cannot listen
  UniqueFd not_listening = Socket(SOCK_STREAM, dir_ / "c.sock", false);
  UniqueFd datagram = Socket(SOCK_DGRAM, dir_ / "d.sock", false);
  UniqueFd seqpacket = Socket(SOCK_SEQPACKET, dir_ / "e.sock", true);
  UniqueFd inet(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::listen(inet.get(), 1), 0);
  UniqueFd file(::open(socket_.c_str(), O_PATH | O_CLOEXEC));
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  UniqueFd pipe_r(pipe_fds[0]), pipe_w(pipe_fds[1]);

  // Renders a descriptor number the way the messages do.
  const auto n = [&](int fd) { return std::to_string(fd); };
  const struct {
    int fd;
    Result<int> count;
    std::string message;
  } cases[] = {
      {good.get(), 2, "2 descriptors passed, want exactly one listening socket"},
      {good.get(), 0, "0 descriptors passed, want exactly one listening socket"},
      {good.get(), Status::Error("LISTEN_FDS \"x\" is not a count"),
       "LISTEN_FDS \"x\" is not a count"},
      {elsewhere.get(), 1, "the passed socket is bound to " + (dir_ / "b.sock")},
      {abstract.get(), 1,
       "the passed socket is bound to @oa-activation-" + std::to_string(getpid())},
      {unbound.get(), 1,
       "descriptor " + n(unbound.get()) + " is not a listening unix stream socket"},
      {not_listening.get(), 1,
       "descriptor " + n(not_listening.get()) + " is not a listening unix stream socket"},
      {datagram.get(), 1,
       "descriptor " + n(datagram.get()) + " is not a listening unix stream socket"},
      {seqpacket.get(), 1,
       "descriptor " + n(seqpacket.get()) + " is not a listening unix stream socket"},
      {inet.get(), 1, "descriptor " + n(inet.get()) + " is not a listening unix stream socket"},
      {file.get(), 1, "descriptor " + n(file.get()) + " is not a listening unix stream socket"},
      {pipe_r.get(), 1, "descriptor " + n(pipe_r.get()) + " is not a listening unix stream socket"},
      {1000, 1, "descriptor 1000: bad file descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Every case uses socket_ as the path, so a socket bound elsewhere or an abstract socket fails
    // the path comparison.
    Result<Listening> l = AdoptListener(socket_, c.fd, c.count);
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.status().message(), what_ + c.message);
  }
  // Nothing refused was closed or taken.
  EXPECT_NE(::fcntl(good.get(), F_GETFD), -1);
  EXPECT_TRUE(testutil::Connect(socket_));
}

}  // namespace
}  // namespace orvelagent
