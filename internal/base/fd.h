// Descriptor ownership. Every descriptor the agent opens is close-on-exec
// from birth and owned by exactly one UniqueFd, which closes it once.
#ifndef ORVEL_BASE_FD_H_
#define ORVEL_BASE_FD_H_

#include <cerrno>
#include <utility>

namespace orvelagent {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  // Closes the owned descriptor (close is never retried on Linux: the
  // descriptor is gone even when close reports EINTR).
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Repeats a system call while it fails with EINTR.
template <typename F>
auto RetryEintr(F&& f) -> decltype(f()) {
  decltype(f()) r;
  do {
    r = f();
  } while (r == -1 && errno == EINTR);
  return r;
}

}  // namespace orvelagent

#endif  // ORVEL_BASE_FD_H_
