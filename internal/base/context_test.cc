/*
 * Checks Context's promises: Background ignores Cancel, a cancel reaches every descendant but no
 * parent, sibling or stranger, and a child inherits its parent's earlier deadline. It also checks
 * that a child of an ended parent starts done, that a dropped middle context still passes a cancel
 * on, and that deriving and cancelling race safely across threads. Readable polls without waiting,
 * while AwaitReadable blocks until the descriptor fires.
 */
#include "base/context.h"

#include <poll.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvelagent {
namespace {

using namespace std::chrono_literals;

// With a zero timeout, poll reports readiness without waiting; a -1 descriptor is ignored by poll,
// so it reads as false.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// Sleeps until fd is readable; a context that never ends hangs the test.
void AwaitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, -1), 1);
}

TEST(ContextTest, BackgroundNeverEnds) {
  auto bg = Context::Background();
  EXPECT_EQ(bg->WakeFd(), -1);
  // Background has no parent, so Cancel returns at once and contexts derived later are not born
  // done.
  bg->Cancel();
  EXPECT_FALSE(bg->Done());
  EXPECT_FALSE(Context::WithCancel(bg)->Done());
}

TEST(ContextTest, CancelReachesEveryDescendantAndNothingElse) {
  auto root = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(root);
  auto grandchild = Context::WithTimeout(child, 1h);
  auto sibling = Context::WithCancel(root);
  auto stranger = Context::WithCancel(Context::Background());

  sibling->Cancel();
  EXPECT_TRUE(sibling->Done());
  EXPECT_FALSE(root->Done()) << "a child's end must not reach its parent";
  EXPECT_FALSE(Readable(root->WakeFd()));

  root->Cancel();
  for (const auto& c : {root, child, grandchild}) {
    EXPECT_TRUE(c->Done());
    // Cancel arms each timer for an absolute time already past, so every descriptor fires even
    // without a deadline.
    AwaitReadable(c->WakeFd());
  }
  EXPECT_FALSE(stranger->Done());
  EXPECT_FALSE(Readable(stranger->WakeFd()));
}

TEST(ContextTest, DeadlineMakesWakeFdReadable) {
  auto parent = Context::WithTimeout(Context::Background(), 20ms);
  // Derive keeps the parent's earlier deadline of about 20ms instead of 1h.
  auto child = Context::WithTimeout(parent, 1h);
  ASSERT_TRUE(child->Deadline().has_value());
  EXPECT_EQ(*child->Deadline(), *parent->Deadline())
      << "a child cannot outlive its parent's deadline";
  // The child's own timer fires at the inherited deadline; nothing cancels.
  AwaitReadable(child->WakeFd());
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(parent->Done());
}

TEST(ContextTest, ChildOfEndedParentIsBornDone) {
  auto cancelled = Context::WithCancel(Context::Background());
  cancelled->Cancel();
  // Derive copies this past deadline into each child, and arming a timer for a past time fires it
  // at once.
  auto expired = Context::WithDeadline(Context::Background(), Context::Clock::now() - 1s);
  for (const auto& parent : {cancelled, expired}) {
    auto child = Context::WithCancel(parent);
    EXPECT_TRUE(child->Done());
    AwaitReadable(child->WakeFd());
  }
}

TEST(ContextTest, ChildKeepsParentAliveAndStillHearsItsCancel) {
  auto root = Context::WithCancel(Context::Background());
  auto middle = Context::WithCancel(root);
  auto leaf = Context::WithCancel(middle);
  // root's weak pointer to middle still locks, because leaf's parent_ owns middle, so the cancel
  // walks root, then middle, then leaf.
  middle.reset();  // only leaf holds it now
  root->Cancel();
  EXPECT_TRUE(leaf->Done());
  AwaitReadable(leaf->WakeFd());
  root.reset();
  leaf.reset();  // tears down leaf, then middle, then root
}

TEST(ContextTest, DeriveDestroyAndCancelFromManyThreads) {
  auto root = Context::WithCancel(Context::Background());
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<Context>> kept(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto c = Context::WithTimeout(root, 1h);
        auto cc = Context::WithCancel(c);
        if (i % 2) cc->Cancel();
        // i is 100, an even number, so this cc never cancels itself; only root's Cancel, racing
        // with Derive, can end it.
        if (i == 100) kept[t] = cc;
      }
    });
  }
  threads.emplace_back([&] { root->Cancel(); });
  for (auto& th : threads) th.join();
  for (const auto& c : kept) {
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->Done());
    AwaitReadable(c->WakeFd());
  }
}

}  // namespace
}  // namespace orvelagent
