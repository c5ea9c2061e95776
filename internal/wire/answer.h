// One response line on its way out, written from where its parts already
// are: the text before the payload, the payload as the runner kept it, and
// the closing. The line is never assembled, so an answer holds its payload
// once, and the escaping the wire needs is applied as the bytes go.
#ifndef ORVEL_WIRE_ANSWER_H_
#define ORVEL_WIRE_ANSWER_H_

#include <sys/uio.h>

#include <cstddef>
#include <memory>
#include <string>

#include "wire/protocol.h"

namespace orvelagent {

// The bytes are exactly EncodeResponse's for the same response.
//
// Thread-compatible; movable, and only moved before writing starts (the
// pieces Next describes point into it).
class Answer {
 public:
  Answer() = default;
  // r's payload, when it has one, must already be compact: one JSON value
  // without white space outside its strings, as ControllerOutput gives it.
  explicit Answer(response r);

  // Describes the next bytes of the line in at most max_iov pieces of at
  // most max_bytes in all; returns how many pieces (0 once done). The pieces
  // point into the answer and into static text, and stay valid until the
  // next Advance.
  int Next(iovec* iov, int max_iov, size_t max_bytes);
  // The first n bytes of what the last Next described have been written.
  void Advance(size_t n);
  bool done() const { return at_.part == Part::kDone; }

  // The memory it still holds for the line: what is left to write, and
  // whatever of the written part could not be given back yet.
  size_t held_bytes() const;

 private:
  enum class Part : unsigned char { kHead, kPayload, kTail, kDone };
  // A place in the line.
  struct Cursor {
    Part part = Part::kHead;
    size_t off = 0;        // in the current part; for the payload a byte of it
    size_t esc = 0;        // bytes of the escape for the character at off written
    size_t clean = 0;      // payload: no escaped character starts in [off, clean)
    bool special = false;  // one starts at clean
  };

  // Moves c forward by up to bytes, describing what it passes in iov (when
  // given, at most max_iov pieces, counted in *count); returns how far.
  // Escapes and short runs between them are copied into the stage, so that
  // a payload full of escapes still goes in large writes.
  size_t Walk(Cursor& c, size_t bytes, iovec* iov, int max_iov, int* count);
  // Hands back to the system the payload pages that are all written.
  void Release();

  std::string head_;  // up to the payload; the whole line when there is none
  std::string payload_;
  Cursor at_;
  Cursor planned_;  // where the last Next ended, and how far that was
  size_t planned_bytes_ = 0;
  size_t released_ = 0;            // payload bytes whose pages went back
  std::unique_ptr<char[]> stage_;  // made at the first escape
};

}  // namespace orvelagent

#endif  // ORVEL_WIRE_ANSWER_H_
