#include "base/json.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "base/huge_pages.h"
#include "base/utf8.h"

namespace orvelagent::json {

namespace {

constexpr bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

constexpr bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c |= 0x20;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Hot helpers are forced inline: each is called from many places in the
// scanning loop, and a call per token would cost more than the work.
#define ORVEL_INLINE [[gnu::always_inline]] inline

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;
constexpr bool kLittle = std::endian::native == std::endian::little;

ORVEL_INLINE uint64_t Load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Word-at-a-time byte tests. Each sets the high bit of the bytes that pass;
// BytesBelow and BytesEqual are exact for the lowest such byte, which is
// all the callers look at.
constexpr uint64_t BytesBelow(uint64_t w, unsigned char n) {  // n <= 128
  return (w - kOnes * n) & ~w & kHighs;
}
constexpr uint64_t BytesEqual(uint64_t w, unsigned char c) {
  return BytesBelow(w ^ (kOnes * c), 1);
}
constexpr uint64_t NonDigits(uint64_t w) {  // exact for every byte
  const uint64_t x = w ^ (kOnes * '0');     // digits become 0..9
  return (((x & ~kHighs) + kOnes * (0x80 - 10)) | x) & kHighs;
}

// Bytes that end a run of plain string content: the quote, the backslash and
// raw control bytes; when compacting also "<", ">", "&" and 0xE2, the lead
// byte of U+2028 and U+2029.
template <bool kCompact>
constexpr std::array<bool, 256> StopTable() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  if (kCompact) t['<'] = t['>'] = t['&'] = t[0xE2] = true;
  return t;
}
template <bool kCompact>
constexpr std::array<bool, 256> kStop = StopTable<kCompact>();

// The first byte at or after p that ends plain string content, or end.
// Strings are where documents spend most of their bytes, so this looks at
// sixteen or eight bytes per step where it can.
template <bool kCompact>
ORVEL_INLINE const char* SkipPlain(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash));
    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(_mm_min_epu8(x, below), x));
    if constexpr (kCompact) {
      stop = _mm_or_si128(stop, _mm_cmpeq_epi8(x, _mm_set1_epi8('<')));
      stop = _mm_or_si128(stop, _mm_cmpeq_epi8(x, _mm_set1_epi8('>')));
      stop = _mm_or_si128(stop, _mm_cmpeq_epi8(x, _mm_set1_epi8('&')));
      stop = _mm_or_si128(stop, _mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(0xE2))));
    }
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  if constexpr (kLittle) {
    while (end - p >= 8) {
      const uint64_t w = Load8(p);
      uint64_t stop = BytesBelow(w, 0x20) | BytesEqual(w, '"') | BytesEqual(w, '\\');
      if constexpr (kCompact) {
        stop |= BytesEqual(w, '<') | BytesEqual(w, '>') | BytesEqual(w, '&') | BytesEqual(w, 0xE2);
      }
      if (stop != 0) return p + (std::countr_zero(stop) >> 3);
      p += 8;
    }
  }
  while (p != end && !kStop<kCompact>[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

ORVEL_INLINE const char* SkipDigits(const char* p, const char* end) {
#if defined(__SSE2__)
  // Sixteen at a time: most numbers then take one step, and the loop's exit
  // is predictable.
  while (end - p >= 16) {
    const __m128i x =
        _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_set1_epi8('0'));
    const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(9)), x);
    const unsigned stop = ~static_cast<unsigned>(_mm_movemask_epi8(digit)) & 0xFFFF;
    if (stop != 0) return p + std::countr_zero(stop);
    p += 16;
  }
#endif
  if constexpr (kLittle) {
    while (end - p >= 8) {
      const uint64_t stop = NonDigits(Load8(p));
      if (stop != 0) return p + (std::countr_zero(stop) >> 3);
      p += 8;
    }
  }
  while (p != end && IsDigit(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// Most tokens follow each other directly or after one space; indented
// documents have runs of spaces after each line feed.
ORVEL_INLINE const char* SkipSpace(const char* p, const char* end) {
  while (p != end) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c > ' ' || !IsSpace(c)) return p;
    // A single space or line feed is the common case; runs (indentation)
    // go eight bytes at a time.
    if (++p == end || static_cast<unsigned char>(*p) > ' ') return p;
    if constexpr (kLittle) {
      while (end - p >= 8) {
        const uint64_t x = Load8(p) ^ (kOnes * ' ');
        if (x != 0) {
          p += std::countr_zero(x) >> 3;
          break;
        }
        p += 8;
      }
    }
  }
  return p;
}

// Compaction drops the white space it skips.
template <typename H>
ORVEL_INLINE const char* SkipSpace(const char* p, const char* end, H& h) {
  const char* q = SkipSpace(p, end);
  if constexpr (H::kSpaces) {
    if (q != p) h.Space(p, q);
  }
  return q;
}

constexpr const char* kLiterals[] = {"true", "false", "null"};
constexpr size_t kLiteralSizes[] = {4, 5, 4};
constexpr Kind kLiteralKinds[] = {Kind::kTrue, Kind::kFalse, Kind::kNull};

// Handlers: what each use of the scanning loop does with what it finds.
// kCompact: stop at the characters compaction escapes. kSpaces: report white
// space between tokens. kStrings: report string content.

// Validity only.
struct Check {
  static constexpr bool kCompact = false;
  static constexpr bool kSpaces = false;
  static constexpr bool kStrings = false;
  void Space(const char*, const char*) {}
  void Special(const char*, size_t) {}
  void Value(Kind, size_t) {}
  void Key(size_t) {}
  void Bytes(const char*, const char*) {}
  void Escape(char16_t) {}
  void StringEnd() {}
};

// Copies the input to out without the white space between tokens and with
// the characters that must not reach an HTML or JavaScript context raw
// escaped. Needs the whole input in one piece (U+2028 is matched within it).
//
// It writes through a pointer into out, sized up front: compaction only
// shrinks, except at the rare escapes, and a std::string append per token
// would cost more than the scanning.
class Compact : public Check {
 public:
  static constexpr bool kCompact = true;
  static constexpr bool kSpaces = true;

  Compact(std::string& out, std::string_view in)
      : out_(out), from_(in.data()), in_end_(in.data() + in.size()) {
    const size_t used = out.size();
    // A little room for escapes, so that a few of them need no regrowth.
    Resize(used + in.size() + in.size() / 32 + kSlack);
    dst_ = out.data() + used;
  }

  void Space(const char* b, const char* e) {
    Copy(b);
    from_ = e;
  }

  void Special(const char* p, size_t n) {
    Copy(p);
    from_ = p + n;
    // Room for the escape and, verbatim, everything after it.
    const size_t need = 6 + static_cast<size_t>(in_end_ - from_) + kSlack;
    if (static_cast<size_t>(limit_ - dst_) < need) Grow(need);
    const char* esc = *p == '<'        ? "\\u003c"
                      : *p == '>'      ? "\\u003e"
                      : *p == '&'      ? "\\u0026"
                      : p[2] == '\xA8' ? "\\u2028"
                                       : "\\u2029";
    std::memcpy(dst_, esc, 6);
    dst_ += 6;
  }

  // Copies what is left up to end and trims out to what was written.
  void Close(const char* end) {
    Copy(end);
    out_.resize(static_cast<size_t>(dst_ - out_.data()));
  }

 private:
  // Slack lets short runs go as one fixed-size move.
  static constexpr size_t kSlack = 16;

  void Copy(const char* to) {
    const size_t n = static_cast<size_t>(to - from_);
    if (n <= kSlack && in_end_ - from_ >= static_cast<ptrdiff_t>(kSlack)) {
      std::memcpy(dst_, from_, kSlack);
    } else {
      std::memcpy(dst_, from_, n);
    }
    dst_ += n;
  }

  void Grow(size_t need) {
    const size_t used = static_cast<size_t>(dst_ - out_.data());
    Resize(std::max(used + need, out_.size() + out_.size() / 2));
    dst_ = out_.data() + used;
  }

  void Resize(size_t size) {
    const size_t old = out_.size();
    if (out_.capacity() < size) {
      out_.reserve(size);
      AdviseHugePages(out_.data() + old, size - old);
    }
    out_.resize(size);
    limit_ = out_.data() + size;
  }

  std::string& out_;
  const char* from_;  // first input byte not yet copied
  const char* in_end_;
  char* dst_;
  char* limit_;
};

// Copies the input to dst without the white space between tokens, and
// nothing else changed. Input and destination never overlap.
struct Squeeze : Check {
  static constexpr bool kSpaces = true;
  void Space(const char* b, const char* e) {
    Copy(b);
    from = e;
  }
  void Copy(const char* to) {
    const size_t n = static_cast<size_t>(to - from);
    std::memcpy(dst, from, n);
    dst += n;
    from = to;
  }
  char* dst;
  const char* from;  // first input byte not yet copied
};

// Hands the structure to an Events object.
struct Forward {
  static constexpr bool kCompact = false;
  static constexpr bool kSpaces = false;
  static constexpr bool kStrings = true;
  void Space(const char*, const char*) {}
  void Special(const char*, size_t) {}
  void Value(Kind k, size_t depth) { events->Value(k, depth); }
  void Key(size_t depth) { events->Key(depth); }
  void Bytes(const char* b, const char* e) {
    events->Bytes(std::string_view(b, static_cast<size_t>(e - b)));
  }
  void Escape(char16_t unit) { events->Escape(unit); }
  void StringEnd() { events->StringEnd(); }
  Events* events;
};

}  // namespace

Scanner::Scanner(Events* events) : events_(events) {}

Scanner::State Scanner::state() const {
  switch (lex_) {
    case kDone: return State::kDone;
    case kFailed: return State::kFailed;
    default: return State::kNeedMore;
  }
}

size_t Scanner::Feed(std::string_view data) {
  const char* b = data.data();
  if (events_ == nullptr) {
    Check h;
    return Run(b, b + data.size(), h);
  }
  Forward h{events_};
  return Run(b, b + data.size(), h);
}

Scanner::State Scanner::Finish() {
  switch (lex_) {
    case kZero:
    case kInt:
    case kFrac:
    case kExp:
      // A number ends where the input does, but only at the top level.
      lex_ = depth_ == 0 ? kDone : kFailed;
      break;
    case kEndTop: lex_ = kDone; break;
    case kDone:
    case kFailed: break;
    default: lex_ = kFailed; break;
  }
  if (lex_ == kFailed && failure_ == Failure::kNone) failure_ = Failure::kTruncated;
  return state();
}

// The states are labels and the transitions gotos: after each token the loop
// goes straight to what may follow, and the switch on lex_ is needed only to
// resume where the previous piece of input ended.
template <typename H>
size_t Scanner::Run(const char* const begin, const char* const end, H& h) {
  const char* p = begin;
  // Kept in registers while scanning and stored back on the way out.
  size_t depth = depth_;
  bool in_key = in_key_;
  const auto object_at = [this](size_t d) {  // is the container at depth d an object?
    return ((objects_[(d - 1) >> 6] >> ((d - 1) & 63)) & 1) != 0;
  };
  bool in_object = depth != 0 && object_at(depth);
  unsigned char c;
  Lex lex;  // where to resume once more input arrives
  int digit;

  switch (lex_) {
    case kValue: goto value;
    case kArrayFirst: goto array_first;
    case kObjectFirst: goto object_first;
    case kKey: goto key;
    case kColon: goto colon;
    case kAfterValue: goto after_value;
    case kString: goto string;
    case kEscape: goto escape;
    case kHex: goto hex;
    case kMinus: goto minus;
    case kZero: goto zero;
    case kInt: goto int_part;
    case kDot: goto dot;
    case kFrac: goto frac;
    case kExpMark: goto exp_mark;
    case kExpSign: goto exp_sign;
    case kExp: goto exp;
    case kLiteral: goto literal;
    case kEndTop: goto end_top;
    case kDone:
    case kFailed: return 0;
  }

value:
  p = SkipSpace(p, end, h);
  if (p == end) {
    lex = kValue;
    goto suspend;
  }
value_here:
  switch (static_cast<unsigned char>(*p)) {
    case '"':
      h.Value(Kind::kString, depth);
      in_key = false;
      ++p;
      goto string;
    case '{':
    case '[':
      if (depth == kMaxDepth) {
        failure_ = Failure::kTooDeep;
        goto fail;
      }
      in_object = *p == '{';
      h.Value(in_object ? Kind::kObject : Kind::kArray, depth);
      if (in_object) {
        objects_[depth >> 6] |= 1ULL << (depth & 63);
      } else {
        objects_[depth >> 6] &= ~(1ULL << (depth & 63));
      }
      ++depth;
      ++p;
      if (in_object) goto object_first;
      goto array_first;
    case '-':
      h.Value(Kind::kNumber, depth);
      ++p;
      goto minus;
    case '0':
      h.Value(Kind::kNumber, depth);
      ++p;
      goto zero;
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      h.Value(Kind::kNumber, depth);
      ++p;
      goto int_part;
    case 't': literal_ = 0; goto literal_start;
    case 'f': literal_ = 1; goto literal_start;
    case 'n': literal_ = 2; goto literal_start;
    default: goto fail;
  }

array_first:
  p = SkipSpace(p, end, h);
  if (p == end) {
    lex = kArrayFirst;
    goto suspend;
  }
  if (*p == ']') {
    ++p;
    goto close;
  }
  goto value_here;

object_first:
  p = SkipSpace(p, end, h);
  if (p == end) {
    lex = kObjectFirst;
    goto suspend;
  }
  if (*p == '}') {
    ++p;
    goto close;
  }
  if (*p != '"') goto fail;
  goto key_here;

key:
  p = SkipSpace(p, end, h);
  if (p == end) {
    lex = kKey;
    goto suspend;
  }
  if (*p != '"') goto fail;
key_here:
  h.Key(depth);
  in_key = true;
  ++p;
  goto string;

colon:
  p = SkipSpace(p, end, h);
  if (p == end) {
    lex = kColon;
    goto suspend;
  }
  if (*p != ':') goto fail;
  ++p;
  goto value;

after_value:
  p = SkipSpace(p, end, h);
  if (p == end) {
    lex = kAfterValue;
    goto suspend;
  }
  c = static_cast<unsigned char>(*p);
  if (c == ',') {
    ++p;
    if (in_object) goto key;
    goto value;
  }
  if (c != static_cast<unsigned char>(in_object ? '}' : ']')) goto fail;
  ++p;
close:
  if (--depth == 0) goto done;
  in_object = object_at(depth);
  goto after_value;

string:
  for (;;) {
    const char* run = p;
    p = SkipPlain<H::kCompact>(p, end);
    if constexpr (H::kStrings) {
      if (p != run) h.Bytes(run, p);
    }
    if (p == end) {
      lex = kString;
      goto suspend;
    }
    c = static_cast<unsigned char>(*p);
    if (c == '"') {
      ++p;
      h.StringEnd();
      if (in_key) goto colon;
      goto scalar_end;
    }
    if (c == '\\') {
      ++p;
      goto escape;
    }
    if (c < 0x20) goto fail;
    if constexpr (H::kCompact) {
      if (c != 0xE2) {
        h.Special(p, 1);
        ++p;
      } else if (end - p >= 3 && p[1] == '\x80' && (p[2] == '\xA8' || p[2] == '\xA9')) {
        h.Special(p, 3);
        p += 3;
      } else {
        ++p;
      }
    }
  }

escape:
  if (p == end) {
    lex = kEscape;
    goto suspend;
  }
  switch (*p) {
    case '"':
    case '\\':
    case '/': h.Escape(static_cast<char16_t>(*p)); break;
    case 'b': h.Escape(u'\b'); break;
    case 'f': h.Escape(u'\f'); break;
    case 'n': h.Escape(u'\n'); break;
    case 'r': h.Escape(u'\r'); break;
    case 't': h.Escape(u'\t'); break;
    case 'u':
      ++p;
      hex_ = 0;
      hex_digits_ = 0;
      goto hex;
    default: goto fail;
  }
  ++p;
  goto string;

hex:
  while (hex_digits_ < 4) {
    if (p == end) {
      lex = kHex;
      goto suspend;
    }
    digit = HexValue(static_cast<unsigned char>(*p));
    if (digit < 0) goto fail;
    hex_ = static_cast<char16_t>(hex_ << 4 | digit);
    ++hex_digits_;
    ++p;
  }
  h.Escape(hex_);
  goto string;

minus:
  if (p == end) {
    lex = kMinus;
    goto suspend;
  }
  if (*p == '0') {
    ++p;
    goto zero;
  }
  if (!IsDigit(static_cast<unsigned char>(*p))) goto fail;
  ++p;
int_part:
  p = SkipDigits(p, end);
  if (p == end) {
    lex = kInt;
    goto suspend;
  }
  goto fraction_or_exponent;
zero:
  // A leading zero takes no more digits.
  if (p == end) {
    lex = kZero;
    goto suspend;
  }
fraction_or_exponent:
  if (*p == '.') {
    ++p;
    goto dot;
  }
  if ((*p | 0x20) == 'e') {
    ++p;
    goto exp_mark;
  }
  goto number_end;

dot:
  if (p == end) {
    lex = kDot;
    goto suspend;
  }
  if (!IsDigit(static_cast<unsigned char>(*p))) goto fail;
  ++p;
frac:
  p = SkipDigits(p, end);
  if (p == end) {
    lex = kFrac;
    goto suspend;
  }
  if ((*p | 0x20) == 'e') {
    ++p;
    goto exp_mark;
  }
  goto number_end;

exp_mark:
  if (p == end) {
    lex = kExpMark;
    goto suspend;
  }
  if (*p == '+' || *p == '-') {
    ++p;
    goto exp_sign;
  }
  if (!IsDigit(static_cast<unsigned char>(*p))) goto fail;
  ++p;
  goto exp;

exp_sign:
  if (p == end) {
    lex = kExpSign;
    goto suspend;
  }
  if (!IsDigit(static_cast<unsigned char>(*p))) goto fail;
  ++p;
exp:
  p = SkipDigits(p, end);
  if (p == end) {
    lex = kExp;
    goto suspend;
  }
number_end:
  // The byte at p ended the number and is not part of it.
  if (depth == 0) goto done;
  goto after_value;

literal_start:
  h.Value(kLiteralKinds[literal_], depth);
  {
    // Whole when the input holds it, byte by byte across pieces.
    const size_t n = kLiteralSizes[literal_];
    if (static_cast<size_t>(end - p) >= n && std::memcmp(p, kLiterals[literal_], n) == 0) {
      p += n;
      goto scalar_end;
    }
  }
  literal_pos_ = 0;
literal:
  for (const char* word = kLiterals[literal_]; word[literal_pos_] != '\0'; ++literal_pos_) {
    if (p == end) {
      lex = kLiteral;
      goto suspend;
    }
    if (*p != word[literal_pos_]) goto fail;
    ++p;
  }
scalar_end:
  if (depth != 0) goto after_value;
end_top:
  // A top-level string or literal is complete only when the byte after it
  // (or the end of input) shows that nothing more belongs to it.
  if (p == end) {
    lex = kEndTop;
    goto suspend;
  }
  goto done;

suspend:
  lex_ = lex;
  depth_ = depth;
  in_key_ = in_key;
  return static_cast<size_t>(p - begin);
done:
  lex_ = kDone;
  depth_ = depth;
  in_key_ = in_key;
  return static_cast<size_t>(p - begin);
fail:
  lex_ = kFailed;
  depth_ = depth;
  in_key_ = in_key;
  if (failure_ == Failure::kNone) failure_ = Failure::kSyntax;
  return static_cast<size_t>(p - begin);
}

bool IsSingleValue(std::string_view bytes) {
  Scanner s;
  Check h;
  const char* b = bytes.data();
  const char* e = b + bytes.size();
  const char* p = b + s.Run(b, e, h);
  if (s.Finish() != Scanner::State::kDone) return false;
  while (p != e && IsSpace(static_cast<unsigned char>(*p))) ++p;
  return p == e;
}

void AppendCompact(std::string& out, std::string_view value) {
  const size_t start = out.size();
  Scanner s;
  const char* b = value.data();
  const char* e = b + value.size();
  Compact h(out, value);
  const char* p = b + s.Run(b, e, h);
  // Trailing white space is left out.
  h.Close(p);
  bool ok = s.Finish() == Scanner::State::kDone;
  while (ok && p != e && IsSpace(static_cast<unsigned char>(*p))) ++p;
  if (!ok || p != e) {
    // Not one value after all; whatever is written must still parse.
    out.resize(start);
    out += "{}";
  }
}

void Squeezer::Feed(std::string& out, std::string_view piece) {
  if (failed_ || piece.empty()) return;
  const char* b = piece.data();
  const char* const e = b + piece.size();
  const char* p = b;
  if (scanner_.state() == Scanner::State::kNeedMore) {
    const size_t used = out.size();
    const size_t need = used + piece.size();
    if (need > out.capacity()) {
      // Doubling, into memory advised for huge pages before the copy
      // touches it: a large output is otherwise mostly page faults.
      const size_t cap = std::max(need, out.capacity() * 2);
      std::string grown;
      grown.reserve(cap);
      AdviseHugePages(grown.data(), grown.capacity());
      grown.append(out);
      out.swap(grown);
    }
    out.resize(need);
    Squeeze h;
    h.dst = out.data() + used;
    h.from = b;
    p = b + scanner_.Run(b, e, h);
    h.Copy(p);
    out.resize(static_cast<size_t>(h.dst - out.data()));
  }
  if (scanner_.state() == Scanner::State::kFailed) failed_ = true;
  while (!failed_ && p != e) failed_ = !IsSpace(static_cast<unsigned char>(*p++));
  // Nothing of it can be used any more.
  if (failed_) std::string().swap(out);
}

bool Squeezer::Finish(std::string& out) {
  if (!failed_ && scanner_.state() == Scanner::State::kNeedMore) {
    failed_ = scanner_.Finish() != Scanner::State::kDone;
    if (failed_) std::string().swap(out);
  }
  return !failed_;
}

size_t NextEscaped(std::string_view s, size_t from, size_t to) {
  const char* const b = s.data();
  const char* p = b + from;
  const char* const end = b + to;
  for (;;) {
    // Only a few bytes end a run here, so whole words are skipped at once.
    if constexpr (kLittle) {
      while (end - p >= 8) {
        const uint64_t w = Load8(p);
        const uint64_t stop =
            BytesEqual(w, '<') | BytesEqual(w, '>') | BytesEqual(w, '&') | BytesEqual(w, 0xE2);
        if (stop != 0) {
          p += std::countr_zero(stop) >> 3;
          break;
        }
        p += 8;
      }
    }
    while (p != end && *p != '<' && *p != '>' && *p != '&' && *p != '\xE2') ++p;
    if (p == end) return to;
    if (*p != '\xE2') return static_cast<size_t>(p - b);
    const size_t at = static_cast<size_t>(p - b);
    if (s.size() - at >= 3 && p[1] == '\x80' && (p[2] == '\xA8' || p[2] == '\xA9')) return at;
    ++p;
  }
}

std::string_view EscapeAt(std::string_view s, size_t pos, size_t* length) {
  switch (s[pos]) {
    case '<': *length = 1; return "\\u003c";
    case '>': *length = 1; return "\\u003e";
    case '&': *length = 1; return "\\u0026";
    default: *length = 3; return s[pos + 2] == '\xA8' ? "\\u2028" : "\\u2029";
  }
}

void AppendQuoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // 0: copy; 1: two-character escape; 2: \u00XX; 3: look at the UTF-8.
  static constexpr std::array<unsigned char, 256> kClass = [] {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 2;
    t['\b'] = t['\f'] = t['\n'] = t['\r'] = t['\t'] = t['"'] = t['\\'] = 1;
    t['<'] = t['>'] = t['&'] = 2;
    for (int c = 0x80; c < 0x100; ++c) t[c] = 3;
    return t;
  }();
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  const char* p = text.data();
  const char* const e = p + text.size();
  const char* from = p;  // first byte not yet copied
  while (p != e) {
    const unsigned char c = static_cast<unsigned char>(*p);
    const unsigned char cls = kClass[c];
    if (cls == 0) {
      ++p;
      continue;
    }
    if (cls == 3) {
      const utf8::Decoded d = utf8::DecodeRune(std::string_view(p, static_cast<size_t>(e - p)));
      if (d.valid && d.rune != 0x2028 && d.rune != 0x2029) {
        p += d.size;
        continue;
      }
      out.append(from, p);
      out += !d.valid ? "\\ufffd" : d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      p += d.size;
      from = p;
      continue;
    }
    out.append(from, p);
    out += '\\';
    if (cls == 1) {
      switch (c) {
        case '\b': out += 'b'; break;
        case '\f': out += 'f'; break;
        case '\n': out += 'n'; break;
        case '\r': out += 'r'; break;
        case '\t': out += 't'; break;
        default: out += static_cast<char>(c); break;
      }
    } else {
      out += "u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    from = ++p;
  }
  out.append(from, p);
  out += '"';
}

bool NameMatches(std::string_view key, std::string_view name) {
  if (key == name) return true;
  // name is ASCII, and the only characters outside ASCII whose simple case
  // folding lands in it are U+017F (s) and U+212A (k).
  size_t i = 0;
  while (!key.empty()) {
    const utf8::Decoded d = utf8::DecodeRune(key);
    char32_t r = d.valid ? d.rune : utf8::kRuneError;
    if (r >= 'A' && r <= 'Z') {
      r += 'a' - 'A';
    } else if (r == 0x017F) {
      r = 's';
    } else if (r == 0x212A) {
      r = 'k';
    }
    if (i == name.size()) return false;
    char32_t n = static_cast<unsigned char>(name[i]);
    if (n >= 'A' && n <= 'Z') n += 'a' - 'A';
    if (r != n) return false;
    ++i;
    key.remove_prefix(d.size);
  }
  return i == name.size();
}

}  // namespace orvelagent::json
