// Deadlines as poll and epoll timeouts.
#ifndef ORVEL_BASE_DEADLINE_H_
#define ORVEL_BASE_DEADLINE_H_

#include <chrono>
#include <climits>

namespace orvelagent {

// Milliseconds from now until deadline, rounded up so that a wait never
// ends before its deadline; 0 once it has passed.
inline int MillisUntil(
    std::chrono::steady_clock::time_point deadline,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
  if (deadline <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace orvelagent

#endif  // ORVEL_BASE_DEADLINE_H_
