#include "base/context.h"

#include <sys/timerfd.h>

#include <algorithm>

namespace orvelagent {
namespace {

timespec ToTimespec(Context::Clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  if (ns <= 0) ns = 1;  // zero would disarm the timer
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  return ts;
}

void Arm(int fd, timespec when) {
  itimerspec its{};
  its.it_value = when;
  ::timerfd_settime(fd, TFD_TIMER_ABSTIME, &its, nullptr);
}

}  // namespace

std::shared_ptr<Context> Context::Background() {
  static const std::shared_ptr<Context> background =
      std::make_shared<Context>(Token{}, nullptr, std::nullopt);
  return background;
}

std::shared_ptr<Context> Context::WithCancel(std::shared_ptr<Context> parent) {
  return Derive(std::move(parent), std::nullopt);
}

std::shared_ptr<Context> Context::WithDeadline(std::shared_ptr<Context> parent,
                                               Clock::time_point deadline) {
  return Derive(std::move(parent), deadline);
}

Context::Context(Token, std::shared_ptr<Context> parent, std::optional<Clock::time_point> deadline)
    : parent_(std::move(parent)), deadline_(deadline) {}

std::shared_ptr<Context> Context::Derive(std::shared_ptr<Context> parent,
                                         std::optional<Clock::time_point> d) {
  if (!parent) parent = Background();
  if (parent->deadline_ && (!d || *parent->deadline_ < *d)) {
    d = parent->deadline_;
  }
  auto ctx = std::make_shared<Context>(Token{}, parent, d);
  // Out of descriptors, the context is still made, without one: Done()
  // still tells, and whoever must sleep on it sees WakeFd() < 0 and gives
  // up instead.
  ctx->timer_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (ctx->timer_ && d) Arm(ctx->timer_.get(), ToTimespec(*d));

  bool parent_done;
  {
    MutexLock lock(parent->mu_);
    parent_done = parent->cancelled_;
    if (!parent_done) parent->children_.push_back(ctx);
  }
  if (parent_done) ctx->Cancel();
  return ctx;
}

Context::~Context() {
  if (parent_) parent_->PruneChildren();
}

void Context::PruneChildren() {
  MutexLock lock(mu_);
  std::erase_if(children_, [](const std::weak_ptr<Context>& c) { return c.expired(); });
}

void Context::Cancel() {
  // Background never ends: cancelling it would leave every context derived
  // afterwards born done, for the rest of the process.
  if (!parent_) return;
  std::vector<std::weak_ptr<Context>> children;
  {
    MutexLock lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    children.swap(children_);
    // Fire now: the descriptor becomes readable and stays so.
    if (timer_) Arm(timer_.get(), timespec{0, 1});
  }
  for (auto& weak : children) {
    if (auto child = weak.lock()) child->Cancel();
  }
}

bool Context::Done() const {
  {
    MutexLock lock(mu_);
    if (cancelled_) return true;
  }
  if (deadline_ && Clock::now() >= *deadline_) return true;
  return parent_ && parent_->Done();
}

}  // namespace orvelagent
