/*
 * Tests for request decoding, the incremental decoder, response encoding and reading from a
 * socket. Show turns a decode result or a live decoder into one string, either "action|scope|job"
 * or "error: ...", so table cases compare as single lines. The error constants must match the
 * exact texts RequestDecoder's Impl builds. Cases cover key matching, escape and UTF-8 repair,
 * which failure wins, the depth and size limits, and equal results however the input is split.
 * ReadAvailable is driven over a socketpair whose far end blocks.
 */
#include "wire/protocol.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fd.h"

namespace orvelagent {
namespace {

// "action|scope|job", or "error: <message>".
std::string Show(const Result<request>& r) {
  if (!r.ok()) return "error: " + r.status().message();
  return r.value().Action + "|" + r.value().Scope + "|" + r.value().Job;
}

// For a decoder mid-stream, kNeedMore shows as "need more". A finished decoder shows the same way
// a DecodeRequest result does.
std::string Show(RequestDecoder& d) {
  switch (d.state()) {
    case RequestDecoder::State::kDone: return Show(Result<request>(d.result()));
    case RequestDecoder::State::kFailed: return "error: " + d.error();
    default: return "need more";
  }
}

const char kTruncated[] = "error: request ends before its value does";
const char kNotJson[] = "error: request is not json";
const char kNotObject[] = "error: request is not a json object";
// The numbers must match the messages built from json::kMaxDepth and kMaxRequestBytes (1 << 20 =
// 1048576).
const char kTooDeep[] = "error: request nests deeper than 10000 levels";
const char kTooLarge[] = "error: request is larger than 1048576 bytes";

std::string Mistyped(const char* field) {
  return std::string("error: request field \"") + field + "\" is not a string";
}

// U+FFFD encoded as UTF-8: what every repaired unit becomes.
const std::string kFFFD = "\xef\xbf\xbd";

struct DecodeCase {
  std::string in;
  std::string want;
};

TEST(DecodeRequestTest, Fields) {
  // The expected strings follow the decoder's rules: exact or folded key matching, the last value
  // winning, the 32-byte key cap, and nothing after the value being read.
  const std::vector<DecodeCase> cases = {
      {R"({"action":"status"})", "status||"},
      {R"({"action":"capture","scope":"internal","job":"nightly-1"})",
       "capture|internal|nightly-1"},
      {" \t\r\n{ \"job\" : \"j\" ,\"action\"\n:\"recover\" } ", "recover||j"},
      {"{}", "||"},
      // Keys match exactly or by simple case folding, after unescaping.
      {R"({"Action":"status"})", "status||"},
      {R"({"ACTION":"status","Scope":"x","jOB":"y"})", "status|x|y"},
      {"{\"\xc5\xbf"
       "cope\":\"internal\"}",
       "|internal|"},  // U+017F LONG S
      {R"({"\u017Fcope":"internal"})", "|internal|"},
      {R"({"\u0041ction":"status"})", "status||"},
      {R"({"act\u0131on":"status"})", "||"},  // DOTLESS I is not i
      {R"({"action ":"status"})", "||"},
      {R"({"actionactionactionactionactionactionaction":"x"})", "||"},
      // Unknown keys are skipped with their values, however nested; keys
      // below the top level are not fields.
      {R"({"x":{"action":"inner","y":[1,{"job":"z"}]},"action":"status","n":null})", "status||"},
      {R"({"x":[true,false,null,-1.5e3,"s"],"job":"j"})", "||j"},
      // The last value wins, and null empties the field.
      {R"({"action":"a","action":"b"})", "b||"},
      {R"({"action":"status","action":null})", "||"},
      {R"({"action":null,"action":"status"})", "status||"},
      {R"({"action":"exact","ACTION":"folded"})", "folded||"},
      {R"({"scope":null})", "||"},
      // String values: escapes resolved, pairs combined, lone surrogates
      // and stray bytes replaced.
      {R"({"job":"\"\\\/\b\f\n\r\t"})", "||\"\\/\b\f\n\r\t"},
      {R"({"job":"a\u00e9\ud83d\ude00"})", "||a\xc3\xa9\xf0\x9f\x98\x80"},
      {R"({"job":"\ud800"})", "||" + kFFFD},
      {R"({"job":"\ud800\u0041"})", "||" + kFFFD + "A"},
      {R"({"job":"\ud800\ud800\udc00"})", "||" + kFFFD + "\xf0\x90\x80\x80"},
      {R"({"job":"\udc00\ud800"})", "||" + kFFFD + kFFFD},
      {R"({"job":"\ud800x"})", "||" + kFFFD + "x"},
      {R"({"job":"\ud800\n"})", "||" + kFFFD + "\n"},
      {R"({"job":"\u0000"})", std::string("||\0", 3)},
      {"{\"job\":\"\xc3\xa9\"}", "||\xc3\xa9"},
      {"{\"job\":\"\xff\"}", "||" + kFFFD},
      {"{\"job\":\"\xc0\xaf\"}", "||" + kFFFD + kFFFD},              // overlong
      {"{\"job\":\"\xed\xa0\x80\"}", "||" + kFFFD + kFFFD + kFFFD},  // surrogate
      {"{\"job\":\"\xe2\x82x\"}", "||" + kFFFD + kFFFD + "x"},       // cut short
      {"{\"job\":\"\xf0\x9f\x98\x80\xf4\x90\x80\x80\"}",
       "||\xf0\x9f\x98\x80" + kFFFD + kFFFD + kFFFD + kFFFD},  // past U+10FFFF
      // A top-level null is an empty request.
      {"null", "||"},
      {" null\n", "||"},
      // Nothing after the value is looked at.
      {R"({"action":"status"}garbage)", "status||"},
      {R"({"action":"a"}{"action":"b"})", "a||"},
      {"null}", "||"},
  };
  for (const DecodeCase& c : cases) {
    EXPECT_EQ(Show(DecodeRequest(c.in)), c.want) << "input: " << c.in;
  }
}

TEST(DecodeRequestTest, Failures) {
  // A syntax error beats an earlier mistyped field because Complete runs only after the scanner
  // finishes. A mistyped field is reported even when a later value of the same key is a string.
  const std::vector<DecodeCase> cases = {
      // The stream ends first.
      {"", kTruncated},
      {" \n\t\r", kTruncated},
      {"{", kTruncated},
      {R"({"action":"status")", kTruncated},
      {R"({"action":"sta)", kTruncated},
      {R"({"action")", kTruncated},
      {"nul", kTruncated},
      // Not JSON.
      {"x", kNotJson},
      {"{'action':'status'}", kNotJson},
      {R"({"action":"status",})", kNotJson},
      {R"({"action" "status"})", kNotJson},
      {R"({"action":"a\u00"})", kNotJson},
      {R"({"action":"a\q"})", kNotJson},
      {"{\"action\":\"a\x01\"}", kNotJson},
      {"{\"action\":\"a\nb\"}", kNotJson},
      {R"({"action":01})", kNotJson},
      {"[}", kNotJson},
      {"\xef\xbb\xbf{}", kNotJson},
      {"nulx", kNotJson},
      // A syntax error wins over a field of the wrong type before it.
      {R"({"action":1,])", kNotJson},
      // Not an object.
      {"[]", kNotObject},
      {R"(["action","status"])", kNotObject},
      {R"("status")", kNotObject},
      {"1", kNotObject},
      {"-0.5 ", kNotObject},
      {"true", kNotObject},
      {"false", kNotObject},
      // A field with a value of another type, even when a later one is fine.
      {R"({"action":1})", Mistyped("action")},
      {R"({"action":true})", Mistyped("action")},
      {R"({"scope":false})", Mistyped("scope")},
      {R"({"job":{}})", Mistyped("job")},
      {R"({"job":[]})", Mistyped("job")},
      {R"({"Action":[1,"x"]})", Mistyped("action")},
      {R"({"action":1,"action":"status"})", Mistyped("action")},
  };
  for (const DecodeCase& c : cases) {
    EXPECT_EQ(Show(DecodeRequest(c.in)), c.want) << "input: " << c.in;
  }
}

TEST(DecodeRequestTest, Nesting) {
  // The object itself is one level, so 9999 nested arrays inside it make 10000 levels, which is
  // accepted. 10000 arrays go one level past the limit.
  const auto with_depth = [](size_t arrays) {
    return "{\"x\":" + std::string(arrays, '[') + std::string(arrays, ']') +
           ",\"action\":\"status\"}";
  };
  EXPECT_EQ(Show(DecodeRequest(with_depth(9999))), "status||");  // 10000 levels
  EXPECT_EQ(Show(DecodeRequest(with_depth(10000))), kTooDeep);
  // An unclosed run of brackets fails on depth before the end of the stream is reached.
  EXPECT_EQ(Show(DecodeRequest(std::string(20000, '['))), kTooDeep);
}

TEST(DecodeRequestTest, SizeCap) {
  // The head is 8 bytes and the tail 2, so Job holds total minus 10 bytes.
  const auto sized = [](size_t total) {
    const std::string head = R"({"job":")";
    const std::string tail = R"("})";
    return head + std::string(total - head.size() - tail.size(), 'a') + tail;
  };
  EXPECT_EQ(DecodeRequest(sized(kMaxRequestBytes)).value().Job.size(), kMaxRequestBytes - 10);
  EXPECT_EQ(Show(DecodeRequest(sized(kMaxRequestBytes + 1))), kTooLarge);
  // The byte that ends a top-level null may lie past the cap.
  EXPECT_EQ(Show(DecodeRequest(std::string(kMaxRequestBytes - 4, ' ') + "null ")), "||");
  // Here the fourth letter of null lies past the cap, and the literal is still open, so the
  // request fails as too large.
  EXPECT_EQ(Show(DecodeRequest(std::string(kMaxRequestBytes - 3, ' ') + "null")), kTooLarge);

  // A stream that never completes fails as soon as it passes the cap.
  RequestDecoder d;
  // 256 chunks of 4096 spaces fill the cap exactly and stay kNeedMore. The 257th chunk is offered
  // one byte and fails, so fed stops at the cap.
  const std::string chunk(4096, ' ');
  size_t fed = 0;
  while (fed < 2 * kMaxRequestBytes && d.Feed(chunk) == RequestDecoder::State::kNeedMore) {
    fed += chunk.size();
  }
  EXPECT_EQ(fed, kMaxRequestBytes);
  EXPECT_EQ(Show(d), kTooLarge);
}

TEST(RequestDecoderTest, CompletesAsSoonAsItCan) {
  struct Step {
    std::string feed;  // "<eof>" ends the stream
    std::string want;
  };
  // Each script drives one decoder step by step, checking its state after each step. "<eof>" calls
  // Finish instead of Feed.
  const std::vector<std::vector<Step>> scripts = {
      // An object is done at its closing brace.
      {{"{\"action\":\"status\"", "need more"}, {"}", "status||"}},
      {{"{}", "||"}},
      // A literal needs one more byte, or the end of the stream.
      {{"null", "need more"}, {"x", "||"}},
      {{"null", "need more"}, {"<eof>", "||"}},
      {{"12", "need more"}, {"3", "need more"}, {" ", kNotObject}},
      {{"\"s\"", "need more"}, {"<eof>", kNotObject}},
      // A field of the wrong type is reported once the whole value is read.
      {{R"({"action":1,)", "need more"}, {R"("x":[2]})", Mistyped("action")}},
      {{"[1,2", "need more"}, {"]", kNotObject}},
      // A syntax error is reported on the offending byte.
      {{R"({"action":"s",])", kNotJson}},
      {{R"({"action":"s"x)", kNotJson}},
      // Once done, later bytes change nothing.
      {{"{}", "||"}, {"{\"action\":\"x\"}", "||"}, {"<eof>", "||"}},
  };
  for (const auto& script : scripts) {
    RequestDecoder d;
    std::string so_far;
    for (const Step& s : script) {
      if (s.feed == "<eof>") {
        (void)d.Finish();
      } else {
        (void)d.Feed(s.feed);
      }
      so_far += s.feed;
      EXPECT_EQ(Show(d), s.want) << "after: " << so_far;
    }
  }
}

TEST(RequestDecoderTest, ConsumesOnlyTheValue) {
  RequestDecoder d;
  EXPECT_EQ(d.Feed(R"( {"action":"a"} {"action":"b"})"), RequestDecoder::State::kDone);
  // One leading space plus the 14 bytes of {"action":"a"} gives 15. For "null,", the comma ends
  // the literal but is not counted.
  EXPECT_EQ(d.consumed(), 15u);
  RequestDecoder n;
  EXPECT_EQ(n.Feed("null,"), RequestDecoder::State::kDone);
  EXPECT_EQ(n.consumed(), 4u);
}

TEST(RequestDecoderTest, SplitFeedsMatchWholeFeeds) {
  // Split at every offset and fed byte by byte, these inputs must decode as when given whole. This
  // covers escapes, surrogate pairs and repaired UTF-8 across chunk boundaries, and an unfinished
  // object that fails only at Finish.
  const std::vector<std::string> requests = {
      R"({"ACTION" : "capture", "\u017fcope":"in\u0074ernal", "x":[{"job":1}], "job":"a\ud83d\ude00"})",
      "{\"job\":\"\xe2\x82\xac\xe2\x82\"}",
      R"({"action":null,"action":"status"})",
      R"({"action":"s","scope":2})",
      "null",
      "[1]",
      R"({"action":"status",)",
  };
  for (const std::string& in : requests) {
    const std::string whole = Show(DecodeRequest(in));
    // i runs up to the full size, so either feed may be empty.
    for (size_t i = 0; i <= in.size(); ++i) {
      RequestDecoder d;
      (void)d.Feed(std::string_view(in).substr(0, i));
      (void)d.Feed(std::string_view(in).substr(i));
      (void)d.Finish();
      EXPECT_EQ(Show(d), whole) << in << " split at " << i;
    }
    RequestDecoder d;
    for (char c : in) (void)d.Feed(std::string_view(&c, 1));
    (void)d.Finish();
    EXPECT_EQ(Show(d), whole) << in << " byte by byte";
  }
}

TEST(EncodeResponseTest, Lines) {
  response status_ok;
  status_ok.OK = true;
  status_ok.Action = "status";
  status_ok.Payload = "{}";

  response full;
  full.Action = "capture";
  full.Scope = "internal";
  full.Job = "j1";
  full.Error = "x<y";

  response payload;
  payload.OK = true;
  payload.Action = "status";
  payload.Scope = "s";
  payload.Payload = "{\n  \"a\": [1, 2],\n  \"h\": \"<b>\"\n}\n";

  response empty_payload;
  empty_payload.OK = true;
  empty_payload.Action = "recover";
  empty_payload.Payload = "";

  response escaped;
  // A quote, a backslash, a line feed, a control byte, an invalid byte and a line separator. The
  // expected line shows how each is escaped or replaced.
  escaped.Action = "a\"b\\c\n\x01\xff\xe2\x80\xa8";
  escaped.Error = "operation failed";

  struct Case {
    response r;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Refusal("invalid request"), R"({"ok":false,"action":"","error":"invalid request"})"},
      {Refusal("peer uid is not allowed"),
       R"({"ok":false,"action":"","error":"peer uid is not allowed"})"},
      {Refusal("unsupported action"), R"({"ok":false,"action":"","error":"unsupported action"})"},
      {status_ok, R"({"ok":true,"action":"status","payload":{}})"},
      {full, R"({"ok":false,"action":"capture","scope":"internal","job":"j1","error":"x\u003cy"})"},
      {payload,
       R"({"ok":true,"action":"status","scope":"s","payload":{"a":[1,2],"h":"\u003cb\u003e"}})"},
      {empty_payload, R"({"ok":true,"action":"recover"})"},
      {response{}, R"({"ok":false,"action":""})"},
      {escaped,
       R"({"ok":false,"action":"a\"b\\c\n\u0001\ufffd\u2028","error":"operation failed"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeResponse(c.r), c.want + "\n");
}

TEST(EncodeResponseTest, EchoesDecodedTextReescaped) {
  const Result<request> req = DecodeRequest(R"({"action":"\u003c\u00e9\ud800","job":"\/"})");
  ASSERT_TRUE(req.ok());
  response r;
  r.Action = req.value().Action;
  r.Job = req.value().Job;
  EXPECT_EQ(EncodeResponse(r),
            "{\"ok\":false,\"action\":\"\\u003c\xc3\xa9\xef\xbf\xbd\",\"job\":\"/\"}\n");
}

// A connected pair: the near end non-blocking, as the agent's connections
// are.
struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    near.reset(fds[0]);
    far.reset(fds[1]);
    // The far end is switched back to blocking, so Send writes its whole string or the test fails.
    EXPECT_EQ(::fcntl(far.get(), F_SETFL, 0), 0);
  }
  void Send(std::string_view s) const {
    ASSERT_EQ(::send(far.get(), s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
  }
  UniqueFd near;
  UniqueFd far;
};

// What the decoder holds after one ReadAvailable, or "read failed".
std::string Read(int fd, std::unique_ptr<RequestDecoder>& d, int max_reads = 64) {
  const RequestDecoder::State s = ReadAvailable(fd, d, max_reads);
  if (!d) return s == RequestDecoder::State::kFailed ? "read failed" : "need more";
  // A kFailed return while the decoder has not failed can only come from the read itself.
  if (s == RequestDecoder::State::kFailed && d->state() != s) return "read failed";
  return Show(*d);
}

TEST(ReadAvailableTest, ReadsWhatHasArrivedAndAsksForMore) {
  Pair p;
  std::unique_ptr<RequestDecoder> d;
  // The first recv hits EAGAIN, so no decoder is made.
  EXPECT_EQ(Read(p.near.get(), d), "need more");
  EXPECT_EQ(d, nullptr) << "a connection that has sent nothing costs no decoder";
  p.Send(R"({"action":"st)");
  EXPECT_EQ(Read(p.near.get(), d), "need more");
  p.Send(R"(atus","job":"j"})");
  EXPECT_EQ(Read(p.near.get(), d), "status||j");
}

TEST(ReadAvailableTest, EndOfStream) {
  {
    Pair p;  // nothing sent at all
    // shutdown makes recv return 0 at once. The decoder is then made, and Finish reports the
    // truncated request.
    ASSERT_EQ(::shutdown(p.far.get(), SHUT_WR), 0);
    std::unique_ptr<RequestDecoder> d;
    EXPECT_EQ(Read(p.near.get(), d), kTruncated);
  }
  {
    Pair p;  // the end of the stream completes a literal
    p.Send("null");
    // Closing the far end gives end of stream after "null", which completes the literal.
    p.far.reset();
    std::unique_ptr<RequestDecoder> d;
    EXPECT_EQ(Read(p.near.get(), d), "||");
  }
  {
    Pair p;
    p.Send(R"({"action":"status")");
    p.far.reset();
    std::unique_ptr<RequestDecoder> d;
    EXPECT_EQ(Read(p.near.get(), d), kTruncated);
  }
}

TEST(ReadAvailableTest, LeavesLaterBytesBeyondTheBuffer) {
  Pair p;
  const std::string req = R"({"action":"status"})";
  const std::string rest(20000, 'x');
  p.Send(req + rest);
  std::unique_ptr<RequestDecoder> d;
  // The first 4096-byte read already holds the whole request, so the decoder is done and no more
  // reads happen. At most that one buffer of the x's is taken off the socket.
  EXPECT_EQ(Read(p.near.get(), d), "status||");
  std::string left;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(p.near.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0) left.append(buf, n);
  EXPECT_GE(left.size(), req.size() + rest.size() - 4096);
}

TEST(ReadAvailableTest, StopsAfterItsReadsWhileMoreIsWaiting) {
  Pair p;
  p.Send(R"({"action":")" + std::string(3 * 4096, 'a'));
  std::unique_ptr<RequestDecoder> d;
  // Two reads of 4096 bytes leave the value open. 8192 bytes are consumed and the rest of the a's
  // stay waiting on the socket.
  EXPECT_EQ(Read(p.near.get(), d, 2), "need more");
  EXPECT_EQ(d->consumed(), 2u * 4096);
  p.Send(R"("})");
  // The next call reads the remaining a's and the closing bytes, completing a Job of 12288 a's.
  EXPECT_EQ(Read(p.near.get(), d), std::string(3 * 4096, 'a') + "||");
}

TEST(ReadAvailableTest, ReadError) {
  std::unique_ptr<RequestDecoder> d;
  // recv on -1 fails without EAGAIN, so kFailed is returned and no decoder is ever made.
  EXPECT_EQ(Read(-1, d), "read failed");
}

}  // namespace
}  // namespace orvelagent
