// Cancellation contexts: background, then the serving context (cancelled by
// a stop signal), then one bounded context per operation (a deadline, and
// cancelled with its parent).
//
// A context that can end owns a timerfd that becomes readable once the
// context is done, whether by Cancel, by its parent or by its deadline, so
// waiting code can sleep in one poll() on its own descriptors and
// WakeFd() together.
//
// Thread-safe: every method may be called from any thread.
#ifndef ORVEL_BASE_CONTEXT_H_
#define ORVEL_BASE_CONTEXT_H_

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "base/fd.h"
#include "base/mutex.h"

namespace orvelagent {

class Context {
 public:
  using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC on Linux

  // Never ends; has no descriptor.
  static std::shared_ptr<Context> Background();
  // Ends when Cancel is called or the parent ends.
  static std::shared_ptr<Context> WithCancel(std::shared_ptr<Context> parent);
  // Also ends at the deadline (the earlier of its own and the parent's).
  static std::shared_ptr<Context> WithDeadline(std::shared_ptr<Context> parent,
                                               Clock::time_point deadline);
  static std::shared_ptr<Context> WithTimeout(std::shared_ptr<Context> parent,
                                              std::chrono::nanoseconds d) {
    return WithDeadline(std::move(parent), Clock::now() + d);
  }

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Ends this context and every context derived from it. Idempotent. Also
  // releases the deadline: once cancelled, nothing is pending. Does nothing
  // to Background, which never ends.
  void Cancel();
  // True once cancelled, once the parent has ended, or once the deadline has
  // passed.
  bool Done() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  // Readable once Done(). -1 for Background, which never ends, and for a
  // context made while descriptors ran out: nothing can sleep on that one.
  int WakeFd() const { return timer_.get(); }

  // Private, but std::make_shared needs it.
  struct Token {};
  Context(Token, std::shared_ptr<Context> parent, std::optional<Clock::time_point> deadline);

 private:
  static std::shared_ptr<Context> Derive(std::shared_ptr<Context> parent,
                                         std::optional<Clock::time_point> d);
  void PruneChildren();

  const std::shared_ptr<Context> parent_;
  const std::optional<Clock::time_point> deadline_;
  UniqueFd timer_;

  mutable Mutex mu_;
  bool cancelled_ GUARDED_BY(mu_) = false;
  std::vector<std::weak_ptr<Context>> children_ GUARDED_BY(mu_);
};

}  // namespace orvelagent

#endif  // ORVEL_BASE_CONTEXT_H_
