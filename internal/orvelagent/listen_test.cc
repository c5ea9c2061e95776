/*
 * Each test drives ListenPrivate against a fresh temporary directory and checks what is left on
 * disk through lstat, so a link is never followed by the check. HeldLock stands in for another
 * agent's start by holding the socket directory's flock; a test releases it only after it has
 * changed the directory, which orders those changes between the walk and the bind. Tests that
 * block the start run it on a thread and join that thread before reading its result.
 */
#include "orvelagent/listen.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <optional>
#include <thread>
#include <utility>

#include "base/context.h"
#include "test_util.h"

namespace orvelagent {
namespace {

using testutil::TempDir;

// 0 when nothing is at path, which the tests read as absent.
ino_t Inode(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Only the permission bits, or 0 when nothing is at path.
mode_t Mode(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Another start in progress: the directory's start lock, held by the test.
class HeldLock {
 public:
  // A separate open of the directory takes a flock of its own, so the start's LOCK_NB attempt in
  // this same process fails with EWOULDBLOCK and keeps retrying.
  explicit HeldLock(const std::string& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_CLOEXEC)) {
    EXPECT_EQ(::flock(fd_.get(), LOCK_EX), 0);
  }
  // Closing the descriptor drops the lock, and the waiting start takes it on its next try within a
  // few milliseconds.
  void Release() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

class ListenTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // The directory s does not exist yet, so the walk has to create it with mode 0700.
  std::string socket_ = dir_ / "s/a.sock";
};

TEST_F(ListenTest, SecondListenerOnALivePathIsRefusedAndLeavesItAlone) {
  Result<Listening> first = ListenPrivate(socket_);
  ASSERT_TRUE(first.ok()) << first.status().message();
  const ino_t bound = Inode(socket_);
  Result<Listening> second = ListenPrivate(socket_);
  ASSERT_FALSE(second.ok());
  // The first agent accepts the connection, so ClearStale reports EADDRINUSE and does not unlink
  // its file.
  EXPECT_EQ(second.status().message(), "listen unix " + socket_ + ": bind: address already in use");
  EXPECT_EQ(Inode(socket_), bound);
  EXPECT_TRUE(testutil::Connect(socket_));
}

TEST_F(ListenTest, PathFreeAgainOnceTheListenerIsGone) {
  {
    Result<Listening> first = ListenPrivate(socket_);
    ASSERT_TRUE(first.ok()) << first.status().message();
  }
  // The destructors of Listening close the descriptor and then remove the file.
  EXPECT_EQ(Inode(socket_), 0u);
  Result<Listening> again = ListenPrivate(socket_);
  EXPECT_TRUE(again.ok()) << again.status().message();
}

TEST_F(ListenTest, TwoSocketsShareOneDirectory) {
  Result<Listening> a = ListenPrivate(dir_ / "s/a.sock");
  Result<Listening> b = ListenPrivate(dir_ / "s/b.sock");
  EXPECT_TRUE(a.ok()) << a.status().message();
  EXPECT_TRUE(b.ok()) << b.status().message();
}

TEST_F(ListenTest, RemoveTakesOnlyTheFileItBound) {
  Result<Listening> l = ListenPrivate(socket_);
  ASSERT_TRUE(l.ok()) << l.status().message();
  SocketFile file = std::move(l.value().file);
  // The inode the SocketFile remembered no longer matches, and the new file is not a socket.
  ASSERT_EQ(::unlink(socket_.c_str()), 0);
  testutil::WriteFile(socket_, "somebody else's");
  file.Remove();
  EXPECT_EQ(testutil::ReadFile(socket_), "somebody else's");
}

TEST_F(ListenTest, RemoveHappensOnceAndMovesWithTheFile) {
  Result<Listening> l = ListenPrivate(socket_);
  ASSERT_TRUE(l.ok()) << l.status().message();
  SocketFile moved = std::move(l.value().file);
  // The move cleared armed_, so this Remove returns at once.
  l.value().file.Remove();  // moved from: nothing to remove
  EXPECT_NE(Inode(socket_), 0u);
  moved.Remove();
  EXPECT_EQ(Inode(socket_), 0u);
}

TEST_F(ListenTest, SymbolicLinksOfThisUserAreFollowed) {
  ASSERT_EQ(::mkdir((dir_ / "real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("real", (dir_ / "via").c_str()), 0);
  Result<Listening> l = ListenPrivate(dir_ / "via/a.sock");
  ASSERT_TRUE(l.ok()) << l.status().message();
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "real").c_str(), &st), 0);
  // The mode is forced on the link's target, not on the link.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_NE(Inode(dir_ / "real/a.sock"), 0u);
}

TEST_F(ListenTest, DirectorySwappedAfterTheWalkGetsNeitherSocketNorRemoval) {
  const std::string dir = dir_ / "s", moved = dir_ / "moved";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  HeldLock lock(dir);
  std::optional<Result<Listening>> l;
  std::thread start([&] { l.emplace(ListenPrivate(socket_)); });
  // The mode is forced right before the lock is taken: the walk is over.
  ASSERT_TRUE(testutil::Eventually([&] { return Mode(dir) == 0700; }));
  // The start already holds the old directory by descriptor, so renaming it and making a new one
  // at the same name must not redirect it.
  ASSERT_EQ(::rename(dir.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // A stale socket in the new directory: a start that looked the path up
  // again would take it away and bind there.
  UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socket_.copy(addr.sun_path, socket_.size());
  // The socket is bound but not listening, so a connect to it is refused, and ClearStale would
  // unlink it if the path were resolved again.
  ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const ino_t planted = Inode(socket_);
  lock.Release();
  start.join();

  ASSERT_TRUE(l->ok()) << l->status().message();
  // The planted socket keeps its inode because the start bound through /proc/self/fd inside the
  // moved directory.
  EXPECT_EQ(Inode(socket_), planted);
  struct stat st;
  ASSERT_EQ(::lstat((moved + "/a.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(testutil::Connect(moved + "/a.sock"));
  l->value().file.Remove();
  EXPECT_EQ(Inode(moved + "/a.sock"), 0u);
  EXPECT_EQ(Inode(socket_), planted);
}

TEST_F(ListenTest, StopWhileAnotherStartHoldsTheDirectoryEndsTheWaitAndMakesNothing) {
  const std::string dir = dir_ / "s";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  HeldLock lock(dir);
  auto stop = Context::WithCancel(Context::Background());
  std::optional<Result<Listening>> l;
  std::thread start([&] { l.emplace(ListenPrivate(socket_, stop.get())); });
  ASSERT_TRUE(testutil::Eventually([&] { return Mode(dir) == 0700; }));
  stop->Cancel();
  // Joined long before the lock's patience would have run out; a start
  // that kept waiting would take the full wait and then bind.
  start.join();
  ASSERT_TRUE(l->ok()) << l->status().message();
  // A stopped start is not an error; it returns a Listening without a descriptor.
  EXPECT_FALSE(l->value().fd);
  EXPECT_EQ(Inode(socket_), 0u);
}

// Run as root, as the tests are. Group 0 is root's private group on the
// systems the tests run on; 65534 is shared by several system accounts.
TEST_F(ListenTest, DirectoriesAboveTheSocketsOnlyRootAndTheUserCanChange) {
  struct Case {
    const char* name;
    mode_t mode;
    uid_t uid;
    gid_t gid;
    std::string refusal;  // after "chmod ABOVE: refusing a directory "; "" when fine
  } cases[] = {
      {"private, root's", 0755, 0, 0, ""},
      {"sticky, open to all", 01777, 0, 0, ""},
      {"root's private group can write", 0775, 0, 0, ""},
      {"open to all", 0777, 0, 0, "other users can write to on the way (mode 0777)"},
      {"another user's", 0755, 65534, 65534, "of another user on the way (uid 65534)"},
      {"another user's, sticky", 01777, 65534, 65534, "of another user on the way (uid 65534)"},
      {"shared group can write", 0775, 0, 65534,
       "other users can write to on the way (mode 0775, group 65534 is not this user's private "
       "group)"},
  };
  // The tests run as root, so chown can give "above" any owner and group.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir tmp;
    const std::string above = tmp / "above";
    ASSERT_EQ(::mkdir(above.c_str(), 0700), 0);
    ASSERT_EQ(::chown(above.c_str(), tc.uid, tc.gid), 0);
    ASSERT_EQ(::chmod(above.c_str(), tc.mode), 0);
    Result<Listening> l = ListenPrivate(above + "/s/a.sock");
    if (tc.refusal.empty()) {
      EXPECT_TRUE(l.ok()) << l.status().message();
      continue;
    }
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.status().message(), "chmod " + above + ": refusing a directory " + tc.refusal);
    // A refused directory is neither changed nor descended into, because CheckAncestor runs before
    // the walk looks inside it.
    EXPECT_EQ(Mode(above), tc.mode);
    EXPECT_EQ(Inode(above + "/s"), 0u) << "created in a refused directory";
  }
}

}  // namespace
}  // namespace orvelagent
