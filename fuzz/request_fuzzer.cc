// Request decoding. The input is everything a client sends before closing
// its side. For every input:
// - the decoder never crashes, and its outcome (decoded or failed, the
//   fields, the message, how many bytes belong to the value) is the same
//   whether the bytes come at once, one at a time or in pieces of random
//   sizes, and the same through ReadRequest on a real socket;
// - once settled, more bytes or the end of the stream change nothing;
// - the outcome matches the reference decoder, and decoded fields are
//   valid UTF-8.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "check.h"
#include "reference.h"
#include "wire/protocol.h"

namespace {

using orvelagent::RequestDecoder;
using State = RequestDecoder::State;

struct Outcome {
  State state;
  size_t consumed;
  std::string error;
  orvelagent::request req;
};

using fuzzcheck::Pieces;

// Offers data as a connection would deliver it, piece by piece, until the
// decoder has its answer, then the end of the stream.
template <typename NextSize>
Outcome Decode(std::string_view data, NextSize next_size) {
  RequestDecoder d;
  size_t fed = 0;
  while (d.state() == State::kNeedMore && fed < data.size()) {
    const size_t n = std::min(next_size(), data.size() - fed);
    const size_t before = d.consumed();
    (void)d.Feed(data.substr(fed, n));
    fed += n;
    FUZZ_CHECK(d.consumed() >= before && d.consumed() <= fed);
    // Until the value ends, every byte offered belongs to it.
    if (d.state() == State::kNeedMore) FUZZ_CHECK_EQ(d.consumed(), fed);
  }
  if (d.state() == State::kNeedMore) (void)d.Finish();
  FUZZ_CHECK(d.state() != State::kNeedMore);

  const State settled = d.state();
  const size_t consumed = d.consumed();
  FUZZ_CHECK(d.Feed("{\"action\":\"status\"}") == settled);
  FUZZ_CHECK(d.Finish() == settled);
  FUZZ_CHECK_EQ(d.consumed(), consumed);
  return {settled, consumed, d.error(), d.result()};
}

void CheckSame(const Outcome& a, const Outcome& b) {
  FUZZ_CHECK(a.state == b.state);
  FUZZ_CHECK_EQ(a.consumed, b.consumed);
  FUZZ_CHECK_EQ(a.error, b.error);
  if (a.state == State::kDone) {
    FUZZ_CHECK_EQ(a.req.Action, b.req.Action);
    FUZZ_CHECK_EQ(a.req.Scope, b.req.Scope);
    FUZZ_CHECK_EQ(a.req.Job, b.req.Job);
  }
}

// The same bytes through ReadAvailable, as the agent reads a connection, on
// a socket whose peer sent them and closed; skipped when they do not fit
// the socket's buffer at once.
void CheckSocket(std::string_view data, const Outcome& want) {
  if (data.size() > size_t{64} * 1024) return;
  int sv[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n =
        ::send(sv[1], data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::close(sv[1]);
  if (sent == data.size()) {
    std::unique_ptr<orvelagent::RequestDecoder> d;
    // Everything is there and the stream has ended, so each turn makes
    // progress; the bound only guards the check itself.
    State state = State::kNeedMore;
    for (int turn = 0; turn < 64 && state == State::kNeedMore; ++turn) {
      state = orvelagent::ReadAvailable(sv[0], d, 16);
    }
    FUZZ_CHECK(state == want.state);
    FUZZ_CHECK(d != nullptr);
    if (state == State::kDone) {
      FUZZ_CHECK_EQ(d->result().Action, want.req.Action);
      FUZZ_CHECK_EQ(d->result().Scope, want.req.Scope);
      FUZZ_CHECK_EQ(d->result().Job, want.req.Job);
    } else {
      FUZZ_CHECK_EQ(d->error(), want.error);
    }
  }
  ::close(sv[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size);

// Requests at the nesting limit are too long to come up while fuzzing small
// inputs, so every run starts with the two either side of it.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (size_t depth : {reference::kMaxDepth, reference::kMaxDepth + 1}) {
    const std::string doc = "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
                            ",\"action\":\"status\"}";
    const bool deep_ok = reference::DecodeRequest(doc).ok;
    FUZZ_CHECK_EQ(deep_ok, depth <= reference::kMaxDepth);
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(doc.data()), doc.size());
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  // The size cap is its own, simpler story; stay below it.
  if (data.size() >= orvelagent::kMaxRequestBytes) return 0;

  const Outcome whole = Decode(data, [] { return std::numeric_limits<size_t>::max(); });
  CheckSame(Decode(data, [] { return size_t{1}; }), whole);
  for (uint64_t salt : {1, 2}) {
    Pieces pieces(data, salt);
    CheckSame(Decode(data, [&] { return pieces.Next(); }), whole);
  }
  CheckSocket(data, whole);

  const reference::RequestOutcome ref = reference::DecodeRequest(data);
  FUZZ_CHECK_EQ(whole.state == State::kDone, ref.ok);
  FUZZ_CHECK_EQ(whole.error, ref.error);
  FUZZ_CHECK_EQ(whole.consumed, ref.consumed);
  if (ref.ok) {
    FUZZ_CHECK_EQ(whole.req.Action, ref.action);
    FUZZ_CHECK_EQ(whole.req.Scope, ref.scope);
    FUZZ_CHECK_EQ(whole.req.Job, ref.job);
    FUZZ_CHECK(reference::IsValidUtf8(whole.req.Action));
    FUZZ_CHECK(reference::IsValidUtf8(whole.req.Scope));
    FUZZ_CHECK(reference::IsValidUtf8(whole.req.Job));
  }
  return 0;
}
