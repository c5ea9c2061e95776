// Payload validity and compaction. For every input:
// - json::IsSingleValue agrees with the reference parser, and so does the
//   incremental Scanner however the bytes arrive, with and without events;
// - for a valid value, the Scanner's events describe the same structure and
//   string characters as the reference parser sees;
// - compacting a valid value gives exactly the reference compaction (white
//   space outside strings removed, "<" ">" "&" U+2028 U+2029 escaped),
//   which is still valid, means the same value, and compacts to itself;
// - squeezed in pieces and escaped as the writer does it, every input gives
//   what AppendCompact gives, and the trimmed text the runner keeps for an
//   error message is what trimming the whole gives, when short enough.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/utf8.h"
#include "check.h"
#include "orvelagent/output.h"
#include "reference.h"

namespace {

using orvelagent::json::Kind;
using orvelagent::json::Scanner;

static_assert(static_cast<int>(Kind::kObject) == static_cast<int>(reference::Kind::kObject) &&
                  static_cast<int>(Kind::kNull) == static_cast<int>(reference::Kind::kNull),
              "event logs number the kinds alike");

using fuzzcheck::Pieces;

// The Scanner's events written the way the reference parser logs them.
// Raw string bytes may come cut anywhere, so they wait until the next
// escape or the end of the string to be read as characters.
class EventLog : public orvelagent::json::Events {
 public:
  void Value(Kind kind, size_t depth) override {
    log += "V" + std::to_string(static_cast<int>(kind)) + "@" + std::to_string(depth) + ";";
  }
  void Key(size_t depth) override { log += "K@" + std::to_string(depth) + ";"; }
  void Bytes(std::string_view raw) override { raw_.append(raw); }
  void Escape(char16_t unit) override {
    FlushRaw();
    const bool surrogate = unit >= 0xD800 && unit <= 0xDFFF;
    Token(surrogate ? 'S' : 'U', unit, surrogate ? 4 : 6);
  }
  void StringEnd() override {
    FlushRaw();
    log += "\";";
  }

  std::string log;

 private:
  void Token(char tag, unsigned value, int width) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%c%0*x", tag, width, value);
    log += buf;
  }
  void FlushRaw() {
    std::string_view s = raw_;
    while (!s.empty()) {
      char32_t rune = 0;
      const size_t n = reference::ValidSequence(s, &rune);
      if (n == 0) {
        Token('X', static_cast<unsigned char>(s[0]), 2);
        s.remove_prefix(1);
      } else {
        Token('U', rune, 6);
        s.remove_prefix(n);
      }
    }
    raw_.clear();
  }

  std::string raw_;
};

// Whether data is one value with only white space around it, by the
// incremental Scanner fed in pieces.
bool ScanValid(std::string_view data, uint64_t salt, orvelagent::json::Events* events) {
  Scanner scanner(events);
  Pieces pieces(data, salt);
  size_t fed = 0, consumed = 0;
  while (scanner.state() == Scanner::State::kNeedMore && fed < data.size()) {
    const std::string_view piece = data.substr(fed, pieces.Next());
    const size_t used = scanner.Feed(piece);
    FUZZ_CHECK(used <= piece.size());
    // Until the value ends, every byte offered belongs to it.
    if (scanner.state() == Scanner::State::kNeedMore) FUZZ_CHECK_EQ(used, piece.size());
    consumed += used;
    fed += piece.size();
  }
  if (scanner.state() == Scanner::State::kNeedMore) (void)scanner.Finish();
  // Once settled, nothing moves it.
  const Scanner::State settled = scanner.state();
  FUZZ_CHECK_EQ(scanner.Feed("[]"), size_t{0});
  FUZZ_CHECK(scanner.Finish() == settled);
  if (settled != Scanner::State::kDone) return false;
  for (size_t i = consumed; i < data.size(); ++i) {
    if (!reference::IsJsonSpace(data[i])) return false;
  }
  return true;
}

// data through json::Squeezer and ShortText in pieces, then escaped as an
// answer escapes it; "{}" when it was not one value.
std::string Squeezed(std::string_view data, std::string* text) {
  orvelagent::json::Squeezer squeezer;
  orvelagent::ShortText trimmed;
  std::string out;
  Pieces pieces(data, 4);
  for (std::string_view rest = data; !rest.empty();) {
    const std::string_view piece = rest.substr(0, pieces.Next());
    squeezer.Feed(out, piece);
    trimmed.Add(piece);
    rest.remove_prefix(piece.size());
  }
  trimmed.Finish();
  *text = std::string(trimmed.text());
  if (!squeezer.Finish(out)) {
    FUZZ_CHECK(out.empty());
    return "{}";
  }
  std::string escaped;
  size_t at = 0;
  for (;;) {
    const size_t next = orvelagent::json::NextEscaped(out, at, out.size());
    escaped.append(out, at, next - at);
    if (next == out.size()) return escaped;
    size_t length = 0;
    escaped.append(orvelagent::json::EscapeAt(out, next, &length));
    at = next + length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size);

// Inputs at the nesting limit are too long to come up while fuzzing small
// inputs, so every run starts with the two either side of it.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (size_t depth : {reference::kMaxDepth, reference::kMaxDepth + 1}) {
    const std::string doc = std::string(depth, '[') + std::string(depth, ']');
    FUZZ_CHECK_EQ(reference::IsSingleValue(doc), depth <= reference::kMaxDepth);
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(doc.data()), doc.size());
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(bytes), size);

  std::string ref_events;
  reference::Parser parser(in);
  parser.events = &ref_events;
  const bool valid = parser.Document();

  FUZZ_CHECK_EQ(orvelagent::json::IsSingleValue(in), valid);
  FUZZ_CHECK_EQ(ScanValid(in, 1, nullptr), valid);
  EventLog log;
  FUZZ_CHECK_EQ(ScanValid(in, 2, &log), valid);
  if (valid) FUZZ_CHECK_EQ(log.log, ref_events);

  // Appends: what is already in the output stays.
  const std::string prefix = "[\"kept\",";
  std::string out = prefix;
  orvelagent::json::AppendCompact(out, in);
  FUZZ_CHECK_EQ(out.substr(0, prefix.size()), prefix);
  const std::string compact = out.substr(prefix.size());
  // Whatever it is given, what it writes parses.
  FUZZ_CHECK(reference::IsSingleValue(compact));
  std::string text;
  FUZZ_CHECK_EQ(Squeezed(in, &text), compact);
  const std::string_view trimmed = orvelagent::utf8::TrimSpace(in);
  FUZZ_CHECK_EQ(
      text, trimmed.size() <= orvelagent::kMaxMessageBytes ? std::string(trimmed) : std::string());
  if (!valid) return 0;

  FUZZ_CHECK_EQ(compact, reference::Compact(in));
  FUZZ_CHECK_EQ(reference::Canonical(compact), reference::Canonical(in));
  std::string again;
  orvelagent::json::AppendCompact(again, compact);
  FUZZ_CHECK_EQ(again, compact);
  return 0;
}
