// Plain reimplementations that the fuzz targets hold the agent's code
// against. Written from the JSON grammar, the UTF-8 rules and the wire
// rules rather than from the agent's code, and deliberately simple: one
// recursive-descent parser, byte loops, no tables, no speed tricks.
#ifndef ORVELAGENT_FUZZ_REFERENCE_H_
#define ORVELAGENT_FUZZ_REFERENCE_H_

#include <cstddef>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace reference {

// ---------------------------------------------------------------- UTF-8

// Length of the well-formed UTF-8 sequence at the start of s (shortest
// form, no surrogates, nothing past U+10FFFF), or 0 when there is none.
// Straight from the definition: the lead byte's high bits give the length,
// every following byte must be 10xxxxxx, and the value must need exactly
// that many bytes and be a scalar value. (The agent's decoder instead
// narrows the second byte's range per lead byte.)
inline size_t ValidSequence(std::string_view s, char32_t* rune = nullptr) {
  if (s.empty()) return 0;
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  size_t n = 0;
  if ((b(0) & 0x80) == 0x00) {
    n = 1;
  } else if ((b(0) & 0xE0) == 0xC0) {
    n = 2;
  } else if ((b(0) & 0xF0) == 0xE0) {
    n = 3;
  } else if ((b(0) & 0xF8) == 0xF0) {
    n = 4;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  // The payload bits of the lead byte: 7, 5, 4 or 3 of them.
  char32_t r = b(0) & (0x7F >> (n == 1 ? 0 : n));
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(i) & 0x3F);
  }
  constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (n > 1 && r < kLeast[n]) return 0;      // a longer form than needed
  if (r >= 0xD800 && r <= 0xDFFF) return 0;  // surrogates are not scalar values
  if (r > 0x10FFFF) return 0;                // past the last code point
  if (rune != nullptr) *rune = r;
  return n;
}

inline bool IsValidUtf8(std::string_view s) {
  while (!s.empty()) {
    const size_t n = ValidSequence(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

inline void AppendUtf8(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
    return;
  }
  // Continuation bytes filled from the end, six bits each; the rest goes
  // into the lead byte after its length marker.
  const size_t n = r < 0x800 ? 2 : r < 0x10000 ? 3 : 4;
  char bytes[4];
  for (size_t i = n - 1; i > 0; --i) {
    bytes[i] = static_cast<char>(0x80 | (r & 0x3F));
    r >>= 6;
  }
  constexpr unsigned char kMarker[] = {0, 0, 0xC0, 0xE0, 0xF0};
  bytes[0] = static_cast<char>(kMarker[n] | r);
  out.append(bytes, n);
}

// s with every byte that is not part of a well-formed sequence replaced by
// U+FFFD, one replacement per byte.
inline std::string Sanitize(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    const size_t n = ValidSequence(s);
    if (n == 0) {
      AppendUtf8(out, 0xFFFD);
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    }
  }
  return out;
}

// ----------------------------------------------------------------- JSON

inline constexpr size_t kMaxDepth = 10000;

inline bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

enum class Kind { kObject, kArray, kString, kNumber, kTrue, kFalse, kNull };
enum class Error { kNone, kSyntax, kTruncated, kTooDeep };

// A member of the top-level object, as Parser reports it.
struct Member {
  std::string key;   // unescaped, as valid UTF-8
  Kind kind;         // of the value
  std::string text;  // for a string value: unescaped, as valid UTF-8
  size_t begin;      // the value's bytes in the input
  size_t end;
};

// Recursive-descent parser for RFC 8259 JSON, with white space only space,
// tab, CR and LF, any byte from 0x80 up allowed raw inside strings, and at
// most kMaxDepth nested containers. It reads one value and stops right
// after it; on failure pos() is the offending byte (or the end of input).
class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  // Called for each member of a top-level object once its value is read.
  std::function<void(const Member&)> on_member;
  // When set, receives a canonical form of everything read: no white space,
  // numbers and literals as written, and each string character as one
  // token whether it was written raw or escaped. Two texts of the same
  // value have the same canonical form.
  std::string* canon = nullptr;
  // When set, receives a log of the structure in the form EventLog in the
  // payload target writes: "V<kind>@<depth>;" where a value starts,
  // "K@<depth>;" where a key starts, the string characters as tokens as
  // in canon, and "\";" where a key or string ends.
  std::string* events = nullptr;

  // White space, then one value. depth counts the containers around it.
  bool Value(size_t depth, Kind* kind = nullptr, std::string* text = nullptr) {
    SkipSpace();
    if (AtEnd()) return Fail(Error::kTruncated);
    const char c = Peek();
    Kind k;
    if (c == '{' || c == '[') {
      if (depth == kMaxDepth) return Fail(Error::kTooDeep);
      k = c == '{' ? Kind::kObject : Kind::kArray;
      Event("V", k, depth);
      if (!Container(depth, c == '{')) return false;
    } else if (c == '"') {
      k = Kind::kString;
      Event("V", k, depth);
      if (!String(text)) return false;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      k = Kind::kNumber;
      Event("V", k, depth);
      if (!Number()) return false;
    } else if (c == 't' || c == 'f' || c == 'n') {
      k = c == 't' ? Kind::kTrue : c == 'f' ? Kind::kFalse : Kind::kNull;
      Event("V", k, depth);
      if (!Word(c == 't' ? "true" : c == 'f' ? "false" : "null")) return false;
    } else {
      return Fail(Error::kSyntax);
    }
    if (kind != nullptr) *kind = k;
    return true;
  }

  // The whole input is one value with only white space around it.
  bool Document() {
    if (!Value(0)) return false;
    SkipSpace();
    return AtEnd() || Fail(Error::kSyntax);
  }

  void SkipSpace() {
    while (!AtEnd() && IsJsonSpace(Peek())) ++pos_;
  }
  bool AtEnd() const { return pos_ == in_.size(); }
  size_t pos() const { return pos_; }
  Error error() const { return error_; }

 private:
  char Peek() const { return in_[pos_]; }
  bool Fail(Error e) {
    error_ = e;
    return false;
  }
  void Emit(std::string_view s) {
    if (canon != nullptr) canon->append(s);
  }
  void EmitToken(char tag, unsigned value, int width) {
    if (canon == nullptr && events == nullptr) return;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%c%0*x", tag, width, value);
    if (canon != nullptr) canon->append(buf);
    if (events != nullptr) events->append(buf);
  }
  void Event(const char* what, std::optional<Kind> kind, size_t depth) {
    if (events == nullptr) return;
    *events += what;
    if (kind) *events += std::to_string(static_cast<int>(*kind));
    *events += "@" + std::to_string(depth) + ";";
  }

  // At '{' or '['.
  bool Container(size_t depth, bool object) {
    const char close = object ? '}' : ']';
    Emit(in_.substr(pos_++, 1));
    SkipSpace();
    if (AtEnd()) return Fail(Error::kTruncated);
    if (Peek() == close) {
      Emit(in_.substr(pos_++, 1));
      return true;
    }
    for (;;) {
      Member m;
      if (object) {
        SkipSpace();
        if (AtEnd()) return Fail(Error::kTruncated);
        if (Peek() != '"') return Fail(Error::kSyntax);
        Event("K", std::nullopt, depth + 1);
        if (!String(&m.key)) return false;
        SkipSpace();
        if (AtEnd()) return Fail(Error::kTruncated);
        if (Peek() != ':') return Fail(Error::kSyntax);
        Emit(in_.substr(pos_++, 1));
        SkipSpace();
      }
      m.begin = pos_;
      if (!Value(depth + 1, &m.kind, &m.text)) return false;
      m.end = pos_;
      if (object && depth == 0 && on_member) on_member(m);
      SkipSpace();
      if (AtEnd()) return Fail(Error::kTruncated);
      if (Peek() == close) {
        Emit(in_.substr(pos_++, 1));
        return true;
      }
      if (Peek() != ',') return Fail(Error::kSyntax);
      Emit(in_.substr(pos_++, 1));
    }
  }

  // At '"'. Decodes into text (when set): escapes resolved, surrogate
  // pairs joined, and lone surrogates and bytes outside well-formed UTF-8
  // replaced by U+FFFD.
  bool String(std::string* text) {
    Emit("\"");
    ++pos_;
    char32_t high = 0;  // a high surrogate escape waiting for its partner
    const auto flush_high = [&] {
      if (high != 0 && text != nullptr) AppendUtf8(*text, 0xFFFD);
      high = 0;
    };
    for (;;) {
      if (AtEnd()) return Fail(Error::kTruncated);
      const unsigned char c = static_cast<unsigned char>(Peek());
      if (c == '"') {
        flush_high();
        Emit("\"");
        if (events != nullptr) *events += "\";";
        ++pos_;
        return true;
      }
      if (c < 0x20) return Fail(Error::kSyntax);
      if (c == '\\') {
        ++pos_;
        char32_t unit;
        if (!EscapeUnit(&unit)) return false;
        const bool is_high = unit >= 0xD800 && unit <= 0xDBFF;
        const bool is_low = unit >= 0xDC00 && unit <= 0xDFFF;
        EmitToken(is_high || is_low ? 'S' : 'U', unit, is_high || is_low ? 4 : 6);
        if (text == nullptr) continue;
        if (high != 0 && is_low) {
          AppendUtf8(*text, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
          high = 0;
          continue;
        }
        flush_high();
        if (is_high) {
          high = unit;
        } else {
          AppendUtf8(*text, is_low ? 0xFFFD : unit);
        }
        continue;
      }
      flush_high();
      char32_t rune = 0;
      const size_t n = ValidSequence(in_.substr(pos_), &rune);
      if (n == 0) {
        EmitToken('X', c, 2);
        if (text != nullptr) AppendUtf8(*text, 0xFFFD);
        ++pos_;
      } else {
        EmitToken('U', rune, 6);
        if (text != nullptr) text->append(in_.substr(pos_, n));
        pos_ += n;
      }
    }
  }

  // After a backslash.
  bool EscapeUnit(char32_t* unit) {
    if (AtEnd()) return Fail(Error::kTruncated);
    const char e = Peek();
    switch (e) {
      case '"':
      case '\\':
      case '/': *unit = static_cast<unsigned char>(e); break;
      case 'b': *unit = 0x08; break;
      case 'f': *unit = 0x0C; break;
      case 'n': *unit = 0x0A; break;
      case 'r': *unit = 0x0D; break;
      case 't': *unit = 0x09; break;
      case 'u': {
        ++pos_;
        char32_t v = 0;
        for (int i = 0; i < 4; ++i) {
          if (AtEnd()) return Fail(Error::kTruncated);
          const char h = Peek();
          int d;
          if (h >= '0' && h <= '9') {
            d = h - '0';
          } else if (h >= 'a' && h <= 'f') {
            d = h - 'a' + 10;
          } else if (h >= 'A' && h <= 'F') {
            d = h - 'A' + 10;
          } else {
            return Fail(Error::kSyntax);
          }
          v = v * 16 + static_cast<char32_t>(d);
          ++pos_;
        }
        *unit = v;
        return true;
      }
      default: return Fail(Error::kSyntax);
    }
    ++pos_;
    return true;
  }

  bool Digits() {  // one or more
    if (AtEnd()) return Fail(Error::kTruncated);
    if (Peek() < '0' || Peek() > '9') return Fail(Error::kSyntax);
    while (!AtEnd() && Peek() >= '0' && Peek() <= '9') ++pos_;
    return true;
  }

  // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  bool Number() {
    const size_t start = pos_;
    if (Peek() == '-') ++pos_;
    if (AtEnd()) return Fail(Error::kTruncated);
    if (Peek() == '0') {
      ++pos_;
    } else if (!Digits()) {
      return false;
    }
    if (!AtEnd() && Peek() == '.') {
      ++pos_;
      if (!Digits()) return false;
    }
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      ++pos_;
      if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++pos_;
      if (!Digits()) return false;
    }
    Emit(in_.substr(start, pos_ - start));
    return true;
  }

  bool Word(std::string_view word) {
    for (char w : word) {
      if (AtEnd()) return Fail(Error::kTruncated);
      if (Peek() != w) return Fail(Error::kSyntax);
      ++pos_;
    }
    Emit(word);
    return true;
  }

  std::string_view in_;
  size_t pos_ = 0;
  Error error_ = Error::kNone;
};

inline bool IsSingleValue(std::string_view in) { return Parser(in).Document(); }

// The canonical form of a value that is known to be valid.
inline std::string Canonical(std::string_view value) {
  std::string out;
  Parser p(value);
  p.canon = &out;
  if (!p.Document()) return "<invalid>";
  return out;
}

// Compaction as a plain text transformation of a valid value: white space
// outside strings dropped; inside strings "<", ">", "&", U+2028 and U+2029
// escaped; every other byte kept.
inline std::string Compact(std::string_view v) {
  std::string out;
  bool in_string = false;
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (!in_string) {
      if (IsJsonSpace(c)) continue;
      if (c == '"') in_string = true;
      out += c;
      continue;
    }
    if (c == '\\') {  // the escaped character goes with it
      out += c;
      out += v[++i];
      continue;
    }
    if (c == '"') in_string = false;
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (v.substr(i, 3) == "\xE2\x80\xA8") {
      out += "\\u2028";
      i += 2;
    } else if (v.substr(i, 3) == "\xE2\x80\xA9") {
      out += "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// A text field as the wire writes it: in double quotes, \" and \\, the
// letter escapes for BS FF LF CR TAB, \u00xx for other control bytes and
// for "<" ">" "&", \u2028 and \u2029, \ufffd for every byte outside
// well-formed UTF-8, everything else (DEL included) as it is.
inline std::string Quoted(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    char32_t rune = 0;
    const size_t n = ValidSequence(s, &rune);
    const unsigned char c = static_cast<unsigned char>(s[0]);
    if (n == 0) {
      out += "\\ufffd";
      s.remove_prefix(1);
      continue;
    }
    if (rune == 0x2028 || rune == 0x2029) {
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out + "\"";
}

// --------------------------------------------------------- the request

struct RequestOutcome {
  bool ok = false;
  std::string error;    // the decoder's message when not ok
  size_t consumed = 0;  // bytes up to the end of the value, or to where it failed
  std::string action, scope, job;
};

// One request read from the start of in, which ends the stream.
inline RequestOutcome DecodeRequest(std::string_view in) {
  static const char* const kNames[] = {"action", "scope", "job"};
  RequestOutcome out;
  std::string* fields[] = {&out.action, &out.scope, &out.job};
  int mistyped = -1;  // the first known field seen with a value of another type

  // Keys match without regard to case: ASCII letters, and the two
  // characters outside ASCII whose simple case folding is an ASCII letter
  // (U+017F long s, U+212A Kelvin sign).
  const auto field_of = [](const std::string& key) {
    std::string folded;
    std::string_view k = key;
    while (!k.empty()) {
      char32_t r = 0;
      const size_t n = ValidSequence(k, &r);
      if (n == 0) return -1;
      k.remove_prefix(n);
      if (r >= 'A' && r <= 'Z') r += 'a' - 'A';
      if (r == 0x017F) r = 's';
      if (r == 0x212A) r = 'k';
      if (r >= 0x80) return -1;
      folded += static_cast<char>(r);
    }
    for (int i = 0; i < 3; ++i) {
      if (folded == kNames[i]) return i;
    }
    return -1;
  };

  Parser p(in);
  p.on_member = [&](const Member& m) {
    const int f = field_of(m.key);
    if (f < 0) return;
    if (m.kind == Kind::kString) {
      *fields[f] = m.text;
    } else if (m.kind == Kind::kNull) {
      fields[f]->clear();
    } else if (mistyped < 0) {
      mistyped = f;
    }
  };
  Kind kind = Kind::kNull;
  const bool parsed = p.Value(0, &kind);
  out.consumed = p.pos();
  if (!parsed) {
    switch (p.error()) {
      case Error::kTruncated: out.error = "request ends before its value does"; break;
      case Error::kTooDeep:
        out.error = "request nests deeper than " + std::to_string(kMaxDepth) + " levels";
        break;
      default: out.error = "request is not json"; break;
    }
  } else if (kind != Kind::kObject && kind != Kind::kNull) {
    out.error = "request is not a json object";
  } else if (mistyped >= 0) {
    out.error = std::string("request field \"") + kNames[mistyped] + "\" is not a string";
  } else {
    out.ok = true;
  }
  if (!out.ok) out.action = out.scope = out.job = "";
  return out;
}

}  // namespace reference

#endif  // ORVELAGENT_FUZZ_REFERENCE_H_
