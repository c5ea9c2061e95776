/*
 * Checks that an Answer made from a response gives out exactly the bytes EncodeResponse produces
 * for it, whatever number of pieces, byte budget and partial writes its writer uses. AsRun
 * compacts the payload first, as the runner does. WriteOut plays a random writer: it calls Next
 * for iovecs, copies a prefix of them and reports that count to Advance, until done. Responses
 * supplies the inputs: escapes, bytes that are not valid UTF-8, empty and missing payloads, and
 * one large array. Further tests check that held memory shrinks as bytes go out, and that a real
 * non-blocking socket with a slow reader gives the same line.
 */
#include "wire/answer.h"

#include <sys/socket.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/json.h"

namespace orvelagent {
namespace {

// r with its payload as the runner hands it on: compacted, not escaped.
response AsRun(response r) {
  // Only a present, non-empty payload is compacted. When the squeezer's Finish rejects the bytes,
  // the payload becomes "{}".
  if (r.Payload && !r.Payload->empty()) {
    std::string compact;
    json::Squeezer squeezer;
    squeezer.Feed(compact, *r.Payload);
    r.Payload = squeezer.Finish(compact) ? std::move(compact) : std::string("{}");
  }
  return r;
}

// Everything a (random) writer takes: pieces and bytes per call chosen by
// rng, and only part of each offered when short is set.
std::string WriteOut(Answer& a, std::mt19937& rng, size_t max_bytes, bool short_writes) {
  std::string got;
  iovec iov[8];
  // The call cap turns an Answer that never reports done into a test failure instead of a hang.
  for (int calls = 0; !a.done(); ++calls) {
    if (calls > 1'000'000) {
      ADD_FAILURE() << "no end";
      break;
    }
    // max_iov is drawn from 1 to 8, so Next is never asked for more pieces than iov holds. budget
    // is drawn from 1 to max_bytes.
    const int max_iov = 1 + static_cast<int>(rng() % 8);
    const size_t budget = 1 + rng() % max_bytes;
    const int n = a.Next(iov, max_iov, budget);
    EXPECT_GT(n, 0);
    EXPECT_LE(n, max_iov);
    size_t offered = 0;
    for (int i = 0; i < n; ++i) offered += iov[i].iov_len;
    EXPECT_LE(offered, budget);
    // A short write takes a random count from 0 to offered inclusive, so writes that take nothing
    // are also exercised. For example, with offered 5 the writer takes 0 to 5 bytes.
    size_t take = short_writes ? rng() % (offered + 1) : offered;
    const size_t advanced = take;
    // Bytes are taken from the pieces in order, the way writev fills from a gather list. Any part
    // of a piece past the taken count is left for the Answer to offer again.
    for (int i = 0; i < n && take > 0; ++i) {
      const size_t k = std::min(take, iov[i].iov_len);
      got.append(static_cast<const char*>(iov[i].iov_base), k);
      take -= k;
    }
    // Advance gets exactly the count the writer took, even when that count is zero.
    a.Advance(advanced);
  }
  return got;
}

// Cases covering an error-only response, markup and line-separator bytes that need escaping, an
// empty and an empty-object payload, a pretty-printed payload, and payloads that are not one valid
// value.
std::vector<response> Responses() {
  std::vector<response> rs;
  const auto add = [&rs](bool ok, std::string action, std::string error,
                         std::optional<std::string> payload) {
    response r;
    r.OK = ok;
    r.Action = std::move(action);
    r.Error = std::move(error);
    r.Payload = std::move(payload);
    rs.push_back(std::move(r));
  };
  add(false, "", "invalid request", std::nullopt);
  add(false, "capture", "a <b> & \xe2\x80\xa8", std::nullopt);
  add(true, "status", "", std::string(""));
  add(true, "status", "", std::string("{}"));
  add(true, "status", "",
      std::string("{\n  \"a\": \"<&>\xe2\x80\xa8\xe2\x80\xa9\",\n  \"b\": [1, 2]\n}\n"));
  add(true, "recover", "", std::string("\"\xe2\x80\" <"));  // not one value
  add(true, "status", "", std::string("\"<<<>>>&&&\xe2\x80\xa9\xe2\x80\xa9\""));
  add(true, "status", "", std::string("\"\xe2\x82\xac\xe2\x80\xa8\xe2\x80\""));
  // 3000 entries, every seventh with markup and a separator character, so the encoded line is far
  // larger than the small budgets and takes many calls.
  std::string big = "[\n";
  for (int i = 0; i < 3000; ++i) {
    big += "  \"entry " + std::to_string(i) + (i % 7 == 0 ? " <b>&amp;\xe2\x80\xa8" : " plain") +
           "\",\n";
  }
  big += "  null\n]\n";
  add(true, "status", "", big);
  // Only the last case sets Scope and Job, so the optional head fields appear once. The socket
  // test reuses this case.
  rs.back().Scope = "internal";
  rs.back().Job = "j-1";
  return rs;
}

TEST(AnswerTest, StreamsExactlyTheEncodedLineHoweverItIsWritten) {
  std::mt19937 rng(99);
  for (const response& r : Responses()) {
    const std::string want = EncodeResponse(r);
    SCOPED_TRACE(want.substr(0, 80));
    // The budgets run from one byte, where every piece is split, up to 1 MiB, where a piece is
    // rarely cut.
    for (size_t max_bytes : {size_t{1}, size_t{3}, size_t{7}, size_t{64}, size_t{1} << 20}) {
      for (bool short_writes : {false, true}) {
        Answer a(AsRun(r));
        EXPECT_EQ(WriteOut(a, rng, max_bytes, short_writes), want)
            << "max " << max_bytes << (short_writes ? ", short writes" : "");
        // Once done, the Answer holds nothing and Next offers no pieces.
        EXPECT_EQ(a.held_bytes(), 0u);
        iovec iov[1];
        EXPECT_EQ(a.Next(iov, 1, 100), 0);
      }
    }
  }
}

TEST(AnswerTest, GivesBackWhatIsWritten) {
  response r;
  r.OK = true;
  r.Action = "status";
  // An 8 MiB string payload: large enough that releasing already-written bytes shows up in
  // held_bytes.
  r.Payload = "\"" + std::string(size_t{8} << 20, 'x') + "\"";
  Answer a(AsRun(r));
  const size_t full = a.held_bytes();
  EXPECT_GE(full, size_t{8} << 20);
  iovec iov[4];
  size_t written = 0;
  // Writes at least 5 MiB, up to 64 KiB per call across at most four pieces, with each offer taken
  // whole.
  while (written < (size_t{5} << 20)) {
    const int n = a.Next(iov, 4, 1 << 16);
    size_t offered = 0;
    for (int i = 0; i < n; ++i) offered += iov[i].iov_len;
    a.Advance(offered);
    written += offered;
  }
  // Of the roughly 5 MiB written, at least 4 MiB must no longer be held.
  EXPECT_LE(a.held_bytes(), full - (size_t{4} << 20));
  // What is still to come is intact: the rest of the string after the
  // head and its opening quote, and the closing.
  std::mt19937 rng(1);
  const std::string rest = WriteOut(a, rng, 1 << 16, false);
  // head counts the encoded head plus the payload's opening quote. The remaining x's are 8 MiB
  // minus (written - head). The 3 added bytes are the closing quote, brace and line feed.
  const size_t head = EncodeHead(r, true).size() + 1;
  ASSERT_EQ(rest.size(), (size_t{8} << 20) - (written - head) + 3);
  EXPECT_EQ(rest.find_first_not_of('x'), rest.size() - 3);
  EXPECT_EQ(rest.substr(rest.size() - 3), "\"}\n");
}

// Through a real socket whose buffer fills: sendmsg takes what fits.
TEST(AnswerTest, ThroughASocket) {
  int sv[2];
  // Non-blocking at both ends, so sendmsg stops when the socket buffer is full and accepts only
  // part of what is offered.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
  UniqueFd w(sv[0]), rd(sv[1]);
  const response r = Responses().back();
  Answer a(AsRun(r));
  std::string got;
  char buf[4096];
  iovec iov[16];
  while (!a.done()) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(a.Next(iov, 16, 1 << 16));
    const ssize_t n = ::sendmsg(w.get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    // Only what sendmsg accepted is advanced. A refused send (n of zero or less) leaves the Answer
    // where it was, and the next round offers the same bytes.
    if (n > 0) a.Advance(static_cast<size_t>(n));
    // The reader takes at most 1000 bytes a round against up to 64 KiB offered. The buffer
    // therefore fills, forcing partial sends.
    const ssize_t k = ::recv(rd.get(), buf, 1000, MSG_DONTWAIT);  // slower than the writer
    if (k > 0) got.append(buf, static_cast<size_t>(k));
  }
  // Whatever the reader had not yet taken when the Answer finished is drained here.
  for (ssize_t k; (k = ::recv(rd.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
    got.append(buf, static_cast<size_t>(k));
  }
  EXPECT_EQ(got, EncodeResponse(r));
}

}  // namespace
}  // namespace orvelagent
