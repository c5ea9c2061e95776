// The event loop: one thread watches the listener, every connection, all
// connection deadlines, a wake-up from other threads and the end of serving.
// It knows connections and nothing of what they carry: a connection with
// input goes to a handler, whose verdict the loop carries out.
#ifndef ORVELAGENT_LOOP_H_
#define ORVELAGENT_LOOP_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/fd.h"
#include "base/status.h"
#include "orvelagent/listen.h"
#include "wire/answer.h"

namespace orvelagent {

// Whatever a handler keeps of one connection between its turns. The loop
// only frees it: with the connection, or as its reply starts.
class Exchange {
 public:
  virtual ~Exchange() = default;
};

// One accepted connection as the loop keeps it, for one exchange. An idle
// connection costs this record and nothing else: no thread, no stack, no
// buffer until its first byte arrives.
//
// Not thread-safe: only the loop's thread touches it.
class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_.get(); }
  // Unique among the connections of one loop, never reused.
  std::uint64_t id() const { return id_; }
  // Reading and writing end here; unset until SetDeadline.
  std::optional<Clock::time_point> deadline() const { return deadline_; }
  void SetDeadline(Clock::time_point when);
  std::unique_ptr<Exchange>& exchange() { return exchange_; }

 protected:
  Connection(std::uint64_t id, UniqueFd fd) : id_(id), fd_(std::move(fd)) {}
  ~Connection() = default;

  const std::uint64_t id_;
  UniqueFd fd_;
  std::optional<Clock::time_point> deadline_;
  std::unique_ptr<Exchange> exchange_;
};

// What becomes of a connection after its handler's turn. Each verdict but
// kNeedMore ends the handler's part: the connection may be gone once the
// loop has carried it out.
struct Verdict {
  enum class Kind {
    // Nothing yet: the handler is called again when more input arrives.
    kNeedMore,
    // Writes answer without blocking the loop, a limited amount per turn,
    // then closes; abandoned at the deadline, or dropped when answers
    // waiting for their readers hold too much.
    kReply,
    // One attempt to write line at once, for a peer that gets nothing else
    // and no deadline; then closes once the peer has finished sending,
    // which is discarded unread, or after a short bounded wait: closing
    // with its bytes unread would reset the connection under the peer
    // before it read line.
    kReplyOnce,
    // Nothing more is read; the connection waits, until its deadline, for
    // the reply that Loop::Carry brings later. Its handler hears of a peer
    // that has gone altogether meanwhile.
    kHold,
    // Closes at once, unanswered.
    kClose,
  };

  static Verdict NeedMore() { return Verdict(Kind::kNeedMore); }
  static Verdict Reply(Answer answer) {
    Verdict v(Kind::kReply);
    v.answer = std::move(answer);
    return v;
  }
  static Verdict ReplyOnce(std::string line) {
    Verdict v(Kind::kReplyOnce);
    v.line = std::move(line);
    return v;
  }
  static Verdict Hold() { return Verdict(Kind::kHold); }
  static Verdict Close() { return Verdict(Kind::kClose); }

  Kind kind;
  Answer answer;     // kReply
  std::string line;  // kReplyOnce

 private:
  explicit Verdict(Kind k) : kind(k) {}
};

// What the loop hands its connections to. Called on the loop's thread
// only; none of these may block.
class ConnectionHandler {
 public:
  // conn was just accepted, or has input while it reads.
  virtual Verdict Ready(Connection& conn) = 0;
  // The peer of a held connection has gone altogether; conn closes when
  // this returns.
  virtual void Gone(Connection& conn) = 0;
  // The wake-up descriptor was signalled (see Loop::Init).
  virtual void Woken() = 0;

 protected:
  ~ConnectionHandler() = default;
};

// Serves connections from listening until ctx ends (ok) or accepting fails
// for a reason other than a shortage of descriptors or memory (the accept
// error). Closes every connection it still holds when it is destroyed.
//
// Thread-compatible: everything belongs to the loop's thread.
class Loop {
 public:
  Loop(std::shared_ptr<Context> ctx, const Listening& listening, ConnectionHandler& handler);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // wake is an eventfd that other threads count up to have the handler's
  // Woken called on the loop's thread; the loop reads it back to zero.
  // Descriptors open when Init returns count as the process's own: the
  // loop keeps room for a few beyond them and its connections.
  Status Init(int wake);
  Status Run();

  // The open connection with id, or null once it has closed.
  Connection* Find(std::uint64_t id);
  // Carries out a verdict for conn outside its handler's turn, such as the
  // reply to a held connection.
  void Carry(Connection& conn, Verdict verdict);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvelagent

#endif  // ORVELAGENT_LOOP_H_
