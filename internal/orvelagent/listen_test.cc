#include "orvelagent/listen.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <utility>

#include "test_util.h"

namespace orvelagent {
namespace {

using testutil::TempDir;

ino_t Inode(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class ListenTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string socket_ = dir_ / "s/a.sock";
};

TEST_F(ListenTest, SecondListenerOnALivePathIsRefusedAndLeavesItAlone) {
  Result<Listening> first = ListenPrivate(socket_);
  ASSERT_TRUE(first.ok()) << first.status().message();
  const ino_t bound = Inode(socket_);
  Result<Listening> second = ListenPrivate(socket_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.status().message(), "listen unix " + socket_ + ": bind: address already in use");
  EXPECT_EQ(Inode(socket_), bound);
  EXPECT_TRUE(testutil::Connect(socket_));
}

TEST_F(ListenTest, PathFreeAgainOnceTheListenerIsGone) {
  {
    Result<Listening> first = ListenPrivate(socket_);
    ASSERT_TRUE(first.ok()) << first.status().message();
  }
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
  ASSERT_EQ(::unlink(socket_.c_str()), 0);
  testutil::WriteFile(socket_, "somebody else's");
  file.Remove();
  EXPECT_EQ(testutil::ReadFile(socket_), "somebody else's");
}

TEST_F(ListenTest, RemoveHappensOnceAndMovesWithTheFile) {
  Result<Listening> l = ListenPrivate(socket_);
  ASSERT_TRUE(l.ok()) << l.status().message();
  SocketFile moved = std::move(l.value().file);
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
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_NE(Inode(dir_ / "real/a.sock"), 0u);
}

}  // namespace
}  // namespace orvelagent
