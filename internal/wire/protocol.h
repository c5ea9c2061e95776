// The two records that cross the socket, and how each is read from or
// written to a connection. One exchange per connection: one request in, one
// response line out.
#ifndef ORVEL_WIRE_PROTOCOL_H_
#define ORVEL_WIRE_PROTOCOL_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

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
  // The same, moved out: for the one consumer that keeps it.
  request TakeResult();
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

// Reads what a connected, non-blocking socket holds now, through a
// 4096-byte buffer and at most max_reads reads, into decoder; never looks
// past the value. The decoder is made at the first byte (or the end of the
// stream), so a connection that has sent nothing costs none. Returns the
// decoder's state: kNeedMore when more must arrive first (or the reads
// allowed were used up while more is waiting), and kFailed after a read
// error too.
RequestDecoder::State ReadAvailable(int fd, std::unique_ptr<RequestDecoder>& decoder,
                                    int max_reads);

// The response as one compact JSON line, line feed included.
std::string EncodeResponse(const response& r);

// The line up to its payload: with_payload, up to and including the
// payload's key; otherwise the whole line.
std::string EncodeHead(const response& r, bool with_payload);

// The socket both ends use unless told otherwise: home joined with
// ".local/share/tarnwick/agent.sock" and cleaned; relative when home is
// empty. So an agent and a client meet without options.
std::string DefaultSocket(std::string_view home);

// The fixed refusal: ok false, empty action, error text.
response Refusal(std::string error);

// The start of every answer to req: ok false, and its action, scope and
// job echoed as they came.
response EchoOf(const request& req);

}  // namespace orvelagent

#endif  // ORVEL_WIRE_PROTOCOL_H_
