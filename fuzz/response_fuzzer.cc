// The response encoder. The input is a response: one byte of flags (bit 0
// ok, bit 1 a payload, bit 2 a present but empty payload), then action,
// scope, job and error, each as one length byte and that many bytes, then
// the payload. A payload that is not one valid JSON value is left out, as
// the agent never hands such bytes to the encoder. For every input:
// - the line is exactly what the wire rules give (reference encoding);
// - it is one valid JSON object followed by a single line feed, with no
//   control byte, "<", ">", "&", U+2028 or U+2029 anywhere raw;
// - decoding it gives back the fields as valid UTF-8 (each byte outside
//   well-formed UTF-8 as U+FFFD), and the same payload value;
// - the payload digested as the runner does it (in pieces) and the line
//   written as the loop does it (as answer pieces, in writes of any size,
//   some cut short) give exactly the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "check.h"
#include "orvelagent/output.h"
#include "reference.h"
#include "wire/answer.h"
#include "wire/protocol.h"

namespace {

std::string Field(std::string_view& in) {
  if (in.empty()) return "";
  const size_t n = std::min<size_t>(static_cast<unsigned char>(in[0]), in.size() - 1);
  std::string out(in.substr(1, n));
  in.remove_prefix(1 + n);
  return out;
}

std::string ReferenceLine(const orvelagent::response& r) {
  std::string want = r.OK ? "{\"ok\":true" : "{\"ok\":false";
  want += ",\"action\":" + reference::Quoted(r.Action);
  if (!r.Scope.empty()) want += ",\"scope\":" + reference::Quoted(r.Scope);
  if (!r.Job.empty()) want += ",\"job\":" + reference::Quoted(r.Job);
  if (!r.Error.empty()) want += ",\"error\":" + reference::Quoted(r.Error);
  if (r.Payload && !r.Payload->empty()) want += ",\"payload\":" + reference::Compact(*r.Payload);
  return want + "}\n";
}

// r's line as the agent writes it: the payload through ControllerOutput in
// pieces, then the answer in writes whose sizes, piece counts and shortfalls
// the input decides.
std::string Streamed(orvelagent::response r, std::string_view seed) {
  fuzzcheck::Pieces sizes(seed, 3);
  if (r.Payload && !r.Payload->empty()) {
    orvelagent::ControllerOutput out;
    std::string_view rest = *r.Payload;
    while (!rest.empty()) {
      const size_t n = std::min(sizes.Next(), rest.size());
      out.Add(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    out.Finish();
    FUZZ_CHECK(out.single_value());
    r.Payload = out.TakeValue();
  }
  orvelagent::Answer answer(std::move(r));
  std::string got;
  iovec iov[4];
  while (!answer.done()) {
    const int max_iov = 1 + static_cast<int>(sizes.Next() % 4);
    const int n = answer.Next(iov, max_iov, sizes.Next());
    FUZZ_CHECK(n > 0 && n <= max_iov);
    size_t offered = 0;
    for (int i = 0; i < n; ++i) offered += iov[i].iov_len;
    size_t take = sizes.Next() % 3 == 0 ? sizes.Next() % (offered + 1) : offered;
    const size_t advanced = take;
    for (int i = 0; i < n && take > 0; ++i) {
      const size_t k = std::min(take, iov[i].iov_len);
      got.append(static_cast<const char*>(iov[i].iov_base), k);
      take -= k;
    }
    answer.Advance(advanced);
  }
  FUZZ_CHECK_EQ(answer.held_bytes(), size_t{0});
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(bytes), size);
  if (in.empty()) return 0;
  const unsigned flags = static_cast<unsigned char>(in[0]);
  in.remove_prefix(1);

  orvelagent::response r;
  r.OK = (flags & 1) != 0;
  r.Action = Field(in);
  r.Scope = Field(in);
  r.Job = Field(in);
  r.Error = Field(in);
  if ((flags & 4) != 0) {
    r.Payload = "";
  } else if ((flags & 2) != 0 && orvelagent::json::IsSingleValue(in)) {
    r.Payload = std::string(in);
  }

  const std::string line = orvelagent::EncodeResponse(r);
  FUZZ_CHECK_EQ(line, ReferenceLine(r));
  FUZZ_CHECK_EQ(Streamed(r, in), line);

  // One line, nothing raw that a terminal, an HTML page or a script would
  // take for something else.
  FUZZ_CHECK(!line.empty() && line.back() == '\n');
  const std::string_view body = std::string_view(line).substr(0, line.size() - 1);
  for (size_t i = 0; i < body.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(body[i]);
    FUZZ_CHECK(c >= 0x20 && c != '<' && c != '>' && c != '&');
    FUZZ_CHECK(body.substr(i, 3) != "\xE2\x80\xA8" && body.substr(i, 3) != "\xE2\x80\xA9");
  }

  // Decoded again: the keys in their order, each field sanitised, the
  // payload the same value.
  std::vector<reference::Member> members;
  reference::Parser parser(body);
  parser.on_member = [&](const reference::Member& m) { members.push_back(m); };
  reference::Kind kind = reference::Kind::kNull;
  FUZZ_CHECK(parser.Value(0, &kind));
  FUZZ_CHECK(kind == reference::Kind::kObject);
  FUZZ_CHECK_EQ(parser.pos(), body.size());

  size_t i = 0;
  const auto next = [&](std::string_view key) {
    FUZZ_CHECK(i < members.size());
    FUZZ_CHECK_EQ(members[i].key, std::string(key));
    return members[i++];
  };
  FUZZ_CHECK(next("ok").kind == (r.OK ? reference::Kind::kTrue : reference::Kind::kFalse));
  FUZZ_CHECK_EQ(next("action").text, reference::Sanitize(r.Action));
  if (!r.Scope.empty()) FUZZ_CHECK_EQ(next("scope").text, reference::Sanitize(r.Scope));
  if (!r.Job.empty()) FUZZ_CHECK_EQ(next("job").text, reference::Sanitize(r.Job));
  if (!r.Error.empty()) FUZZ_CHECK_EQ(next("error").text, reference::Sanitize(r.Error));
  if (r.Payload && !r.Payload->empty()) {
    const reference::Member p = next("payload");
    FUZZ_CHECK_EQ(reference::Canonical(body.substr(p.begin, p.end - p.begin)),
                  reference::Canonical(*r.Payload));
  }
  FUZZ_CHECK_EQ(i, members.size());
  return 0;
}
