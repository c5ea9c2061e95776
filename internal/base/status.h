// Failures as values: a Status is either ok or carries one message, and a
// Result<T> is either a value or a failed Status. Nothing here throws.
#ifndef ORVEL_BASE_STATUS_H_
#define ORVEL_BASE_STATUS_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace orvelagent {

class [[nodiscard]] Status {
 public:
  Status() = default;  // ok

  static Status Error(std::string message) { return Status(std::move(message)); }
  // "<what>: <system text>", the system text lower-cased as the platform's
  // own messages are ("mkdir /x: not a directory").
  static Status Errno(std::string_view what, int err);

  bool ok() const { return !message_.has_value(); }
  // Empty for an ok status.
  const std::string& message() const;

 private:
  explicit Status(std::string message) : message_(std::move(message)) {}
  std::optional<std::string> message_;
};

// The system's description of errno value err, lower-cased.
std::string ErrnoText(int err);

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}       // NOLINT: implicit by design
  Result(Status error) : v_(std::move(error)) {}  // NOLINT: must not be ok

  bool ok() const { return std::holds_alternative<T>(v_); }
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  Status status() const { return ok() ? Status() : std::get<Status>(v_); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace orvelagent

#endif  // ORVEL_BASE_STATUS_H_
