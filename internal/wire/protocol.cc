/*
 * Reads one request from a stream of JSON bytes and writes responses as a single compact JSON
 * line. RequestDecoder passes bytes to a json::Scanner. The scanner reports events to Impl, which
 * keeps only the string values of the action, scope and job keys of a top-level object. Along the
 * way it combines surrogate escapes and repairs invalid UTF-8. Feed enforces kMaxRequestBytes and
 * stops at the end of the value; Finish marks the end of the stream. DecodeRequest and
 * ReadAvailable drive the decoder for a whole buffer and for a non-blocking socket. EncodeHead and
 * EncodeResponse build the line, with the payload appended compacted.
 */
#include "wire/protocol.h"

#include <sys/socket.h>

#include <cerrno>

#include "base/fd.h"
#include "base/json.h"
#include "base/path.h"
#include "base/utf8.h"

namespace orvelagent {

namespace {

// Field values 1 to 3 index kFieldNames at value minus one, so the enum order and the name order
// must match. kNone is 0.
enum class Field { kNone, kAction, kScope, kJob };
constexpr const char* kFieldNames[] = {"action", "scope", "job"};

// Once unescaped, a key that names a field is at most six characters of at
// most three bytes each; anything longer is not kept.
constexpr size_t kMaxKeyBytes = 32;

constexpr bool IsHighSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
constexpr bool IsLowSurrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Replaces every byte that is not part of a valid UTF-8 sequence (overlong
// forms and encoded surrogates included) with U+FFFD.
void MakeValidUtf8(std::string& s) {
  // First pass: skips ASCII and valid sequences. When the whole string is valid it returns without
  // copying.
  size_t i = 0;
  utf8::Decoded d{};
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    d = utf8::DecodeRune(std::string_view(s).substr(i));
    // i now marks the end of the longest valid prefix.
    if (!d.valid) break;
    i += d.size;
  }
  if (i == s.size()) return;
  // Rebuilds from the first invalid byte. Valid runes are copied, and each invalid unit the
  // decoder reports becomes U+FFFD. The tests show the overlong pair C0 AF becoming two
  // replacements.
  std::string fixed(s, 0, i);
  std::string_view rest = std::string_view(s).substr(i);
  while (!rest.empty()) {
    d = utf8::DecodeRune(rest);
    if (d.valid) {
      fixed.append(rest.data(), d.size);
    } else {
      utf8::AppendRune(fixed, utf8::kRuneError);
    }
    rest.remove_prefix(d.size);
  }
  s = std::move(fixed);
}

}  // namespace

// Builds the request from the scanner's events: only the keys directly
// inside a top-level object, and the string values of the three fields, are
// kept; everything else is checked by the scanner and dropped.
struct RequestDecoder::Impl final : json::Events {
  // Every value clears target, so the bytes of an unkept value go nowhere. Depth 0 records the
  // top-level kind for Complete. Only values directly inside a top-level object, after a key that
  // named a field, are acted on.
  void Value(json::Kind kind, size_t depth) override {
    target = nullptr;
    if (depth == 0) {
      top = kind;
      return;
    }
    if (depth != 1 || top != json::Kind::kObject || field == Field::kNone) return;
    switch (kind) {
      case json::Kind::kString:
        target = &text;
        text.clear();
        high = 0;
        break;
      // Null empties the field. Since the last value wins, a null after a string clears it, and a
      // string after a null sets it.
      case json::Kind::kNull: FieldText(field).clear(); break;
      default:
        // Only the first mistyped field is kept, so the error names it even if a later value of
        // the same key is a string. The error waits until the whole value has been read.
        if (mistyped == Field::kNone) mistyped = field;
        break;
    }
  }

  // Any key resets field. Only depth-1 keys are collected, into key, and the length cap starts
  // over for each one.
  void Key(size_t depth) override {
    field = Field::kNone;
    target = nullptr;
    if (depth != 1) return;
    target = &key;
    key.clear();
    key_too_long = false;
    high = 0;
  }

  // Raw bytes after a pending high surrogate mean the surrogate was lone, so it is flushed as
  // U+FFFD first.
  void Bytes(std::string_view raw) override {
    if (target == nullptr) return;
    EndPendingSurrogate();
    Append(raw);
  }

  void Escape(char16_t unit) override {
    if (target == nullptr) return;
    if (high != 0) {
      const char32_t first = high;
      high = 0;
      if (IsLowSurrogate(unit)) {
        AppendRune(0x10000 + ((first - 0xD800) << 10) + (unit - 0xDC00));
        return;
      }
      // The unpaired high surrogate becomes U+FFFD. Then the current unit is handled from scratch,
      // so it may start a new pair itself.
      AppendRune(utf8::kRuneError);
      // The escape after a lone high surrogate stands on its own.
    }
    if (IsHighSurrogate(unit)) {
      high = unit;
    } else {
      // A low surrogate with no high before it is replaced.
      AppendRune(IsLowSurrogate(unit) ? utf8::kRuneError : unit);
    }
  }

  // At the string's end, a pending surrogate is flushed and the text repaired before use. A key
  // that ran past the cap matches no field.
  void StringEnd() override {
    if (target == nullptr) return;
    EndPendingSurrogate();
    MakeValidUtf8(*target);
    if (target == &key) {
      field = key_too_long ? Field::kNone : MatchField(key);
    } else {
      // target points at text only when field named a field, so the switch in FieldText never sees
      // kNone here.
      FieldText(field) = std::move(text);
    }
    target = nullptr;
  }

  void EndPendingSurrogate() {
    if (high == 0) return;
    high = 0;
    AppendRune(utf8::kRuneError);
  }

  // Encodes the rune, then goes through Append so the key length cap covers escaped characters
  // too.
  void AppendRune(char32_t r) {
    std::string s;
    utf8::AppendRune(s, r);
    Append(s);
  }

  // A key longer than kMaxKeyBytes is marked too long and never matches. An example is the 42-byte
  // repeated "action" key in the tests. Field values have no cap beyond kMaxRequestBytes.
  void Append(std::string_view bytes) {
    if (target == &key) {
      if (key_too_long || key.size() + bytes.size() > kMaxKeyBytes) {
        key_too_long = true;
        return;
      }
    }
    target->append(bytes);
  }

  // Case folding comes from json::NameMatches; the tests show "ACTION" and a key with U+017F
  // matching, and dotless i not matching.
  static Field MatchField(std::string_view k) {
    // An exact name wins over a case-folded one.
    for (int i = 0; i < 3; ++i) {
      if (k == kFieldNames[i]) return static_cast<Field>(i + 1);
    }
    for (int i = 0; i < 3; ++i) {
      if (json::NameMatches(k, kFieldNames[i])) return static_cast<Field>(i + 1);
    }
    return Field::kNone;
  }

  // The default branch maps both kJob and kNone to Job, so callers must not pass kNone.
  std::string& FieldText(Field f) {
    switch (f) {
      case Field::kAction: return req.Action;
      case Field::kScope: return req.Scope;
      default: return req.Job;
    }
  }

  void Fail(std::string why) {
    state = State::kFailed;
    error = std::move(why);
  }

  // The scanner finished the value; was it a request?
  void Complete() {
    // A top-level null counts as an empty request. Because the shape is checked first, a mistyped
    // field is reported only inside an object.
    if (top != json::Kind::kObject && top != json::Kind::kNull) {
      Fail("request is not a json object");
    } else if (mistyped != Field::kNone) {
      Fail(std::string("request field \"") + kFieldNames[static_cast<int>(mistyped) - 1] +
           "\" is not a string");
    } else {
      state = State::kDone;
    }
  }

  void ScannerFailed() {
    // Each scanner failure maps to one fixed message. The tests compare against the exact texts.
    switch (scanner.failure()) {
      case json::Scanner::Failure::kTooDeep:
        Fail("request nests deeper than " + std::to_string(json::kMaxDepth) + " levels");
        break;
      case json::Scanner::Failure::kTruncated: Fail("request ends before its value does"); break;
      default: Fail("request is not json"); break;
    }
  }

  json::Scanner scanner{this};
  State state = State::kNeedMore;
  size_t consumed = 0;
  request req;
  std::string error;

  json::Kind top = json::Kind::kNull;
  Field field = Field::kNone;     // named by the key just read
  Field mistyped = Field::kNone;  // first field seen with a value of another type
  std::string* target = nullptr;  // where the current string's content goes
  std::string key;
  bool key_too_long = false;
  std::string text;   // the current field value
  char16_t high = 0;  // a high surrogate escape waiting for its partner
};

RequestDecoder::RequestDecoder() : impl_(new Impl) {}
RequestDecoder::~RequestDecoder() { delete impl_; }

RequestDecoder::State RequestDecoder::Feed(std::string_view data) {
  Impl& d = *impl_;
  // A finished decoder returns its state without reading data.
  if (d.state != State::kNeedMore) return d.state;
  // One byte past the cap is offered so that a value ending just at the cap
  // (or a top-level literal needing one more byte) is still seen whole.
  const size_t room = kMaxRequestBytes - d.consumed;
  // consumed never exceeds the cap while the decoder still needs more, so room is never negative.
  // The scanner returns how many of the offered bytes it used, stopping at the value's end. For
  // example, with 1048572 bytes consumed and "null " arriving, room is 4 and 5 bytes are offered.
  // The space ends the literal, and consumed reaches exactly the cap.
  d.consumed += d.scanner.Feed(data.substr(0, room + 1));
  const bool too_large = d.consumed > kMaxRequestBytes;
  switch (d.scanner.state()) {
    case json::Scanner::State::kFailed: d.ScannerFailed(); break;
    case json::Scanner::State::kDone:
      // The value ended, but only by using the extra byte past the cap.
      if (too_large) {
        d.Fail("request is larger than " + std::to_string(kMaxRequestBytes) + " bytes");
      } else {
        d.Complete();
      }
      break;
    case json::Scanner::State::kNeedMore:
      // A value still open past the cap fails at once, so an endless stream is cut off as soon as
      // it passes the cap.
      if (too_large) {
        d.Fail("request is larger than " + std::to_string(kMaxRequestBytes) + " bytes");
      }
      break;
  }
  return d.state;
}

RequestDecoder::State RequestDecoder::Finish() {
  Impl& d = *impl_;
  if (d.state != State::kNeedMore) return d.state;
  // The scanner's Finish completes a pending top-level literal. Anything left open fails, usually
  // as truncated.
  if (d.scanner.Finish() == json::Scanner::State::kDone) {
    d.Complete();
  } else {
    d.ScannerFailed();
  }
  return d.state;
}

RequestDecoder::State RequestDecoder::state() const { return impl_->state; }
const request& RequestDecoder::result() const { return impl_->req; }
// After this, result() refers to a moved-from request.
request RequestDecoder::TakeResult() { return std::move(impl_->req); }
const std::string& RequestDecoder::error() const { return impl_->error; }
size_t RequestDecoder::consumed() const { return impl_->consumed; }

Result<request> DecodeRequest(std::string_view bytes) {
  RequestDecoder decoder;
  // Finish is called only while more is needed. A value that completed in Feed ignores what
  // follows it.
  if (decoder.Feed(bytes) == RequestDecoder::State::kNeedMore) (void)decoder.Finish();
  if (decoder.state() != RequestDecoder::State::kDone) return Status::Error(decoder.error());
  return decoder.result();
}

RequestDecoder::State ReadAvailable(int fd, std::unique_ptr<RequestDecoder>& decoder,
                                    int max_reads) {
  using State = RequestDecoder::State;
  char buf[4096];
  // The loop ends when the decoder is done or failed, when max_reads is used up, or when the
  // socket has nothing more right now.
  for (int i = 0; i < max_reads && (!decoder || decoder->state() == State::kNeedMore); ++i) {
    const ssize_t n = RetryEintr([&] { return ::recv(fd, buf, sizeof buf, MSG_DONTWAIT); });
    // EAGAIN means nothing more has arrived yet, so the current state is returned. Any other error
    // returns kFailed but leaves the decoder's own state as it was.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0) return State::kFailed;
    // A read of zero bytes also creates the decoder, so a peer that closes without sending gets
    // the truncated error from Finish.
    if (!decoder) decoder = std::make_unique<RequestDecoder>();
    // Bytes after the value in the same 4096-byte read are taken off the socket but ignored by
    // Feed. At most one buffer's worth is lost that way.
    if (n > 0) {
      (void)decoder->Feed(std::string_view(buf, static_cast<size_t>(n)));
    } else {
      (void)decoder->Finish();
    }
  }
  return decoder ? decoder->state() : State::kNeedMore;
}

std::string EncodeHead(const response& r, bool with_payload) {
  std::string out;
  // The reserve is only an estimate; the string grows as needed when escaping lengthens the
  // fields.
  out.reserve(64 + r.Action.size() + r.Scope.size() + r.Job.size() + r.Error.size());
  // ok and action are always written. scope, job and error appear only when non-empty.
  // Refusal("x") gives {"ok":false,"action":"","error":"x"} plus a line feed.
  out += r.OK ? "{\"ok\":true,\"action\":" : "{\"ok\":false,\"action\":";
  json::AppendQuoted(out, r.Action);
  const auto optional_text = [&out](const char* key, const std::string& value) {
    if (value.empty()) return;
    out += key;
    json::AppendQuoted(out, value);
  };
  optional_text(",\"scope\":", r.Scope);
  optional_text(",\"job\":", r.Job);
  optional_text(",\"error\":", r.Error);
  // With a payload, the line stops after the payload key, and the caller adds the value and the
  // closing "}\n".
  out += with_payload ? ",\"payload\":" : "}\n";
  return out;
}

std::string EncodeResponse(const response& r) {
  // An empty payload string is treated like no payload, so the payload key is left out.
  const bool payload = r.Payload && !r.Payload->empty();
  std::string out = EncodeHead(r, payload);
  if (payload) {
    json::AppendCompact(out, *r.Payload);
    out += "}\n";
  }
  return out;
}

std::string DefaultSocket(std::string_view home) {
  return UnderHome(home, ".local/share/tarnwick/agent.sock");
}

response EchoOf(const request& req) {
  // OK stays false, and Error and Payload stay empty, for the caller to fill.
  response r;
  r.Action = req.Action;
  r.Scope = req.Scope;
  r.Job = req.Job;
  return r;
}

response Refusal(std::string error) {
  response r;
  r.Error = std::move(error);
  return r;
}

}  // namespace orvelagent
