// The two records that cross the socket, and how each is read from or
// written to a connection. One exchange per connection: one request in, one
// response line out.
#ifndef ORVELAGENT_PROTOCOL_H_
#define ORVELAGENT_PROTOCOL_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "orvelagent/status.h"

namespace orvelagent {

struct request {
  std::string Action;
  std::string Scope;
  std::string Job;
};

struct response {
  bool OK = false;
  std::string Action;
  std::string Scope;
  std::string Job;
  std::string Error;
  // Bytes already known to be exactly one valid JSON value.
  std::optional<std::string> Payload;
};

// The largest request the agent reads.
inline constexpr size_t kMaxRequestBytes = 1 << 20;

// Incremental request decoder. Feed it bytes as they arrive; it says when
// one JSON value is complete (or can never be), and never looks at bytes
// after the value.
class RequestDecoder {
 public:
  enum class State { kNeedMore, kDone, kFailed };

  RequestDecoder();
  ~RequestDecoder();
  RequestDecoder(const RequestDecoder&) = delete;
  RequestDecoder& operator=(const RequestDecoder&) = delete;

  // Consumes bytes from data up to the end of the value; returns the state
  // after them. Once kDone or kFailed, further calls change nothing.
  State Feed(std::string_view data);
  // The stream ended.
  State Finish();
  State state() const;
  // Valid once kDone.
  const request& result() const;
  // Why decoding failed, once kFailed.
  const std::string& error() const;
  // How many bytes fed so far belong to the value (white space before it
  // included).
  size_t consumed() const;

 private:
  struct Impl;
  Impl* impl_;
};

// Decodes one request from whole bytes followed by the end of the stream.
Result<request> DecodeRequest(std::string_view bytes);

// Reads one request from a connected, non-blocking socket through a
// 4096-byte buffer, until the value is complete, the stream ends, or the
// deadline passes (a read error, the deadline included, is a failure).
Result<request> ReadRequest(int fd, std::chrono::steady_clock::time_point deadline);

// The response as one compact JSON line, line feed included.
std::string EncodeResponse(const response& r);

// Writes line to a connected, non-blocking socket with MSG_NOSIGNAL until
// all is sent or the deadline passes (nullopt: no deadline). Failures are
// returned but callers ignore them.
Status WriteLine(int fd, std::string_view line,
                 std::optional<std::chrono::steady_clock::time_point> deadline);

// The fixed refusal: ok false, empty action, error text.
response Refusal(std::string error);

}  // namespace orvelagent

#endif  // ORVELAGENT_PROTOCOL_H_
