// The event loop behind Agent::Serve: one thread watches the listener,
// every connection, all connection deadlines and the end of serving; one
// worker runs the operations, one at a time, in the order their requests
// were completed.
#ifndef ORVELAGENT_SERVER_H_
#define ORVELAGENT_SERVER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/fd.h"
#include "base/status.h"
#include "orvelagent/listen.h"
#include "wire/answer.h"
#include "wire/protocol.h"

namespace orvelagent {

class Agent;
class Server;
struct Job;

// One accepted connection as the loop keeps it, for one exchange. Its
// owner decides each step through Agent::handle; the loop does the waiting.
// An idle connection costs this record and nothing else: no thread, no
// stack, no buffer until its first byte arrives.
//
// Not thread-safe: only the loop's thread touches it.
class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_.get(); }
  // Reading and writing end here; unset until SetDeadline.
  std::optional<Clock::time_point> deadline() const { return deadline_; }
  void SetDeadline(Clock::time_point when);
  // Made at the first byte (see ReadAvailable).
  std::unique_ptr<RequestDecoder>& decoder() { return decoder_; }
  // No operation is running or waiting, so nothing that arrived earlier is
  // still unanswered by the worker.
  bool Idle() const;
  // The memory held for its answer, written or not yet.
  size_t held_bytes() const { return answer_ ? sizeof(Answer) + answer_->held_bytes() : 0; }

  // Each of these ends the caller's part: the connection may be gone once
  // it returns.
  //
  // Hands req to the operation worker; the response is written when it
  // comes back, unless the deadline has passed by then.
  void Queue(request req);
  // Writes the answer without blocking the loop, a limited amount per
  // turn, then closes; abandoned at the deadline, or dropped when answers
  // waiting for their readers hold too much.
  void Reply(Answer answer);
  // One attempt to write line at once, for a peer that gets nothing else
  // and no deadline; then closes once the peer has finished sending, which
  // is discarded unread, or after a short bounded wait: closing with its
  // bytes unread would reset the connection under the peer before it read
  // line.
  void ReplyOnce(const std::string& line);

 private:
  friend class Server;
  enum class State { kReading, kQueued, kWriting, kLingering };

  Connection(Server& server, std::uint64_t id, UniqueFd fd)
      : server_(server), id_(id), fd_(std::move(fd)) {}

  Server& server_;
  const std::uint64_t id_;
  UniqueFd fd_;
  State state_ = State::kReading;
  bool watched_ = false;      // registered with epoll
  std::uint32_t events_ = 0;  // what for, when watched_
  std::optional<Clock::time_point> deadline_;
  Clock::time_point linger_end_{};  // while kLingering, in place of a deadline
  size_t discarded_ = 0;            // while kLingering
  Connection* older_ = nullptr;     // neighbours in the loop's deadline order
  Connection* newer_ = nullptr;
  Connection* next_closed_ = nullptr;  // the loop's list of connections to free
  std::unique_ptr<RequestDecoder> decoder_;
  Job* job_ = nullptr;  // while queued: its request, in the worker's queue
  // The response line, as far as it is not written yet; made only then, so
  // that a held connection does not carry it.
  std::unique_ptr<Answer> answer_;
  size_t counted_ = 0;                  // of the answer's bytes, in the loop's unread total
  Clock::time_point taken_at_{};        // when the peer last took a byte, or the answer was ready
  bool taking_ = false;                 // it has taken a byte since the answer was ready
  Connection* unread_older_ = nullptr;  // neighbours among the answers
  Connection* unread_newer_ = nullptr;  // waiting for their readers
};

// Serves connections from listening until ctx ends (ok) or accepting fails
// for a reason other than a shortage of descriptors or memory (the accept
// error). ready is called once the loop and the operation worker exist,
// before the first connection is taken. Closes every connection it still
// holds when it returns; an operation still running then has been told to
// stop by ctx.
Status ServeConnections(const std::shared_ptr<Agent>& agent, const std::shared_ptr<Context>& ctx,
                        const Listening& listening, const std::function<void()>& ready);

}  // namespace orvelagent

#endif  // ORVELAGENT_SERVER_H_
