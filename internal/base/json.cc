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

// One call of Run. The scanner's position and nesting are copied into locals
// here and stored back at the end. Every step is forced inline into Run, so
// that they stay in registers: a step left out of line would move them to
// memory and cost more than the scanning.
//
// Each state of Lex has a step of the same name. A step starts with input at
// p (Run suspends when there is none), consumes what it can and returns the
// state that comes next, or its own state when the input ran out inside it.
// Where the way on cannot lead back to the step itself, it goes straight on
// (a key or string value into its string, a colon into its value, a comma
// into what follows); elsewhere it returns to Run's switch, since a cycle
// cannot be inlined and every inline call is another copy of the callee.
// Inside a number it returns too where going on would copy a loop over
// digits into more places.
template <typename H>
class Scanner::Pass {
 public:
  Pass(Scanner& s, const char* begin, const char* end, H& h)
      : s_(s),
        h_(h),
        begin_(begin),
        p_(begin),
        end_(end),
        depth_(s.depth_),
        in_key_(s.in_key_),
        in_object_(depth_ != 0 && ObjectAt(depth_)) {}

  ORVEL_INLINE size_t Run() {
    Lex lex = s_.lex_;
    while (p_ != end_ && lex != kDone && lex != kFailed) lex = Step(lex);
    s_.lex_ = lex;
    s_.depth_ = depth_;
    s_.in_key_ = in_key_;
    return static_cast<size_t>(p_ - begin_);
  }

 private:
  ORVEL_INLINE Lex Step(Lex lex) {
    switch (lex) {
      case kValue: return Value();
      case kArrayFirst: return ArrayFirst();
      case kObjectFirst: return ObjectFirst();
      case kKey: return Key();
      case kColon: return Colon();
      case kAfterValue: return AfterValue();
      case kString: return String();
      case kEscape: return Escape();
      case kHex: return Hex();
      case kMinus: return Minus();
      case kZero: return Zero();
      case kInt: return Int();
      case kDot: return Dot();
      case kFrac: return Frac();
      case kExpMark: return ExpMark();
      case kExpSign: return ExpSign();
      case kExp: return Exp();
      case kLiteral: return Literal();
      // A top-level string or literal is complete only when the byte after
      // it (or the end of input) shows that nothing more belongs to it.
      case kEndTop: return kDone;
      case kDone:
      case kFailed: break;
    }
    return lex;
  }

  unsigned char Byte() const { return static_cast<unsigned char>(*p_); }

  // Skips white space; whether a byte follows it.
  ORVEL_INLINE bool AtToken() {
    p_ = SkipSpace(p_, end_, h_);
    return p_ != end_;
  }

  ORVEL_INLINE Lex Fail(Failure why = Failure::kSyntax) {
    if (s_.failure_ == Failure::kNone) s_.failure_ = why;
    return kFailed;
  }

  // Whether the container at depth d (1 and up) is an object.
  bool ObjectAt(size_t d) const { return ((s_.objects_[(d - 1) >> 6] >> ((d - 1) & 63)) & 1) != 0; }

  // Structure.

  ORVEL_INLINE Lex Value() {
    if (!AtToken()) return kValue;
    return ValueHere();
  }

  // The value that starts at p.
  ORVEL_INLINE Lex ValueHere() {
    switch (Byte()) {
      case '"':
        h_.Value(Kind::kString, depth_);
        in_key_ = false;
        ++p_;
        return String();
      case '{':
      case '[': return Open();
      case '-':
        h_.Value(Kind::kNumber, depth_);
        ++p_;
        return kMinus;
      case '0':
        h_.Value(Kind::kNumber, depth_);
        ++p_;
        return kZero;
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        h_.Value(Kind::kNumber, depth_);
        ++p_;
        return kInt;
      case 't': return LiteralStart(0);
      case 'f': return LiteralStart(1);
      case 'n': return LiteralStart(2);
      default: return Fail();
    }
  }

  ORVEL_INLINE Lex Open() {
    if (depth_ == kMaxDepth) return Fail(Failure::kTooDeep);
    in_object_ = *p_ == '{';
    h_.Value(in_object_ ? Kind::kObject : Kind::kArray, depth_);
    const unsigned long long bit = 1ULL << (depth_ & 63);
    if (in_object_) {
      s_.objects_[depth_ >> 6] |= bit;
    } else {
      s_.objects_[depth_ >> 6] &= ~bit;
    }
    ++depth_;
    ++p_;
    return in_object_ ? kObjectFirst : kArrayFirst;
  }

  ORVEL_INLINE Lex ArrayFirst() {
    if (!AtToken()) return kArrayFirst;
    if (*p_ == ']') return Close();
    return ValueHere();
  }

  ORVEL_INLINE Lex ObjectFirst() {
    if (!AtToken()) return kObjectFirst;
    if (*p_ == '}') return Close();
    if (*p_ != '"') return Fail();
    return KeyHere();
  }

  ORVEL_INLINE Lex Key() {
    if (!AtToken()) return kKey;
    if (*p_ != '"') return Fail();
    return KeyHere();
  }

  ORVEL_INLINE Lex KeyHere() {
    h_.Key(depth_);
    in_key_ = true;
    ++p_;
    return String();
  }

  ORVEL_INLINE Lex Colon() {
    if (!AtToken()) return kColon;
    if (*p_ != ':') return Fail();
    ++p_;
    return Value();
  }

  ORVEL_INLINE Lex AfterValue() {
    if (!AtToken()) return kAfterValue;
    if (*p_ == ',') {
      ++p_;
      return in_object_ ? Key() : Value();
    }
    if (*p_ != (in_object_ ? '}' : ']')) return Fail();
    return Close();
  }

  // The bracket at p closes the current container.
  ORVEL_INLINE Lex Close() {
    ++p_;
    if (--depth_ == 0) return kDone;
    in_object_ = ObjectAt(depth_);
    return kAfterValue;
  }

  ORVEL_INLINE Lex ScalarEnd() const { return depth_ != 0 ? kAfterValue : kEndTop; }

  // Strings and keys.

  ORVEL_INLINE Lex String() {
    for (;;) {
      const char* run = p_;
      p_ = SkipPlain<H::kCompact>(p_, end_);
      if constexpr (H::kStrings) {
        if (p_ != run) h_.Bytes(run, p_);
      }
      if (p_ == end_) return kString;
      const unsigned char c = Byte();
      if (c == '"') {
        ++p_;
        h_.StringEnd();
        return in_key_ ? kColon : ScalarEnd();
      }
      if (c == '\\') {
        ++p_;
        if (p_ == end_) return kEscape;
        if (const Lex next = Escape(); next != kString) return next;
        continue;
      }
      if (c < 0x20) return Fail();
      if constexpr (H::kCompact) Special();
    }
  }

  // A byte compaction escapes, or 0xE2 that may start U+2028 or U+2029.
  ORVEL_INLINE void Special() {
    if (Byte() != 0xE2) {
      h_.Special(p_, 1);
      ++p_;
    } else if (end_ - p_ >= 3 && p_[1] == '\x80' && (p_[2] == '\xA8' || p_[2] == '\xA9')) {
      h_.Special(p_, 3);
      p_ += 3;
    } else {
      ++p_;
    }
  }

  // After a backslash.
  ORVEL_INLINE Lex Escape() {
    switch (*p_) {
      case '"':
      case '\\':
      case '/': h_.Escape(static_cast<char16_t>(*p_)); break;
      case 'b': h_.Escape(u'\b'); break;
      case 'f': h_.Escape(u'\f'); break;
      case 'n': h_.Escape(u'\n'); break;
      case 'r': h_.Escape(u'\r'); break;
      case 't': h_.Escape(u'\t'); break;
      case 'u':
        ++p_;
        s_.hex_ = 0;
        s_.hex_digits_ = 0;
        return Hex();
      default: return Fail();
    }
    ++p_;
    return kString;
  }

  // The four digits of a \u escape.
  ORVEL_INLINE Lex Hex() {
    for (; s_.hex_digits_ < 4; ++s_.hex_digits_, ++p_) {
      if (p_ == end_) return kHex;
      const int digit = HexValue(Byte());
      if (digit < 0) return Fail();
      s_.hex_ = static_cast<char16_t>(s_.hex_ << 4 | digit);
    }
    h_.Escape(s_.hex_);
    return kString;
  }

  // Numbers: a step for each place the input may end.

  ORVEL_INLINE Lex Minus() {
    if (*p_ == '0') {
      ++p_;
      return kZero;
    }
    if (!IsDigit(Byte())) return Fail();
    ++p_;
    return kInt;
  }

  // A leading zero takes no more digits.
  ORVEL_INLINE Lex Zero() { return FractionOrExponent(); }

  ORVEL_INLINE Lex Int() {
    p_ = SkipDigits(p_, end_);
    if (p_ == end_) return kInt;
    return FractionOrExponent();
  }

  ORVEL_INLINE Lex FractionOrExponent() {
    if (*p_ == '.') {
      ++p_;
      return kDot;
    }
    if ((*p_ | 0x20) == 'e') {
      ++p_;
      return kExpMark;
    }
    return NumberEnd();
  }

  ORVEL_INLINE Lex Dot() {
    if (!IsDigit(Byte())) return Fail();
    ++p_;
    return Frac();
  }

  ORVEL_INLINE Lex Frac() {
    p_ = SkipDigits(p_, end_);
    if (p_ == end_) return kFrac;
    if ((*p_ | 0x20) == 'e') {
      ++p_;
      return kExpMark;
    }
    return NumberEnd();
  }

  ORVEL_INLINE Lex ExpMark() {
    if (*p_ == '+' || *p_ == '-') {
      ++p_;
      return ExpSign();
    }
    if (!IsDigit(Byte())) return Fail();
    ++p_;
    return Exp();
  }

  ORVEL_INLINE Lex ExpSign() {
    if (p_ == end_) return kExpSign;
    if (!IsDigit(Byte())) return Fail();
    ++p_;
    return Exp();
  }

  ORVEL_INLINE Lex Exp() {
    p_ = SkipDigits(p_, end_);
    if (p_ == end_) return kExp;
    return NumberEnd();
  }

  // The byte at p ended the number and is not part of it.
  ORVEL_INLINE Lex NumberEnd() const { return depth_ == 0 ? kDone : kAfterValue; }

  // true, false and null.

  ORVEL_INLINE Lex LiteralStart(unsigned char which) {
    s_.literal_ = which;
    h_.Value(kLiteralKinds[which], depth_);
    // Whole when the input holds it, byte by byte across pieces.
    const size_t n = kLiteralSizes[which];
    if (static_cast<size_t>(end_ - p_) >= n && std::memcmp(p_, kLiterals[which], n) == 0) {
      p_ += n;
      return ScalarEnd();
    }
    s_.literal_pos_ = 0;
    return Literal();
  }

  ORVEL_INLINE Lex Literal() {
    for (const char* word = kLiterals[s_.literal_]; word[s_.literal_pos_] != '\0';
         ++s_.literal_pos_) {
      if (p_ == end_) return kLiteral;
      if (*p_ != word[s_.literal_pos_]) return Fail();
      ++p_;
    }
    return ScalarEnd();
  }

  Scanner& s_;
  H& h_;
  const char* const begin_;
  const char* p_;
  const char* const end_;
  size_t depth_;
  bool in_key_;
  bool in_object_;
};

template <typename H>
size_t Scanner::Run(const char* begin, const char* end, H& h) {
  if (lex_ == kDone || lex_ == kFailed) return 0;
  return Pass<H>(*this, begin, end, h).Run();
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
