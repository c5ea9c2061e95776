// JSON scanning for the wire: validity of controller output, compaction of a
// payload, and escaping of text fields. Byte-exact and non-recursive (an
// explicit stack, so deep nesting never touches the thread's stack).
#ifndef ORVEL_BASE_JSON_H_
#define ORVEL_BASE_JSON_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace orvelagent::json {

inline constexpr size_t kMaxDepth = 10000;

// True when bytes hold exactly one JSON value with only space, tab, CR and
// LF around it. Bytes from 0x80 up inside strings are accepted as they are.
bool IsSingleValue(std::string_view bytes);

// Appends value with white space outside strings removed and "<", ">", "&",
// U+2028 and U+2029 escaped; everything else byte for byte. value must
// satisfy IsSingleValue (and must not lie inside out).
//
// The same scan checks it: a value that does not is replaced by "{}", so
// what is appended is always one JSON value, and callers that would
// substitute "{}" anyway may skip IsSingleValue.
void AppendCompact(std::string& out, std::string_view value);

// The first position in [from, to) where the wire escapes a character of a
// value that is already compact: "<", ">", "&", or the first byte of U+2028
// or U+2029 (which may end past to); to when there is none. Outside strings
// a compact value holds none of them, so no context is needed.
size_t NextEscaped(std::string_view s, size_t from, size_t to);

// The escape for the character NextEscaped found at s[pos], and in *length
// how many bytes of s it stands for (1 or 3).
std::string_view EscapeAt(std::string_view s, size_t pos, size_t* length);

// Appends text as a JSON string, quotes included, escaped for the wire.
void AppendQuoted(std::string& out, std::string_view text);

// Whether an unescaped object key names the field name, which must be ASCII:
// equal bytes, or equal under Unicode simple case folding (so U+212A KELVIN
// SIGN matches "k" and U+017F LONG S matches "s", but U+0130 does not match
// "i").
bool NameMatches(std::string_view key, std::string_view name);

// What a value is, known from its first byte.
enum class Kind : unsigned char { kObject, kArray, kString, kNumber, kTrue, kFalse, kNull };

// The structure of a document as a Scanner reads it. Calls come per token or
// per run of string bytes, never per byte. depth is 0 for the top-level
// value, 1 for the keys and values directly inside it, and so on.
class Events {
 public:
  virtual ~Events() = default;
  // A value starts; for kString its content follows, then StringEnd.
  virtual void Value(Kind kind, size_t depth) = 0;
  // An object key starts; its content follows, then StringEnd.
  virtual void Key(size_t depth) = 0;
  // Raw bytes of the current key or string, as written between escapes. A
  // run may be cut anywhere, a UTF-8 sequence included, where input was cut.
  virtual void Bytes(std::string_view raw) = 0;
  // One escape of the current key or string, as its UTF-16 code unit ("\n"
  // gives 0x0A, "\ud83d" gives 0xD83D); surrogates are not paired here.
  virtual void Escape(char16_t unit) = 0;
  // The closing quote of the current key or string.
  virtual void StringEnd() = 0;
};

class Squeezer;

// Incremental scanner for one JSON value, fed as bytes arrive. It keeps its
// nesting in a fixed bit stack inside the object, so a document 10000 levels
// deep costs no more thread stack than a flat one.
//
// A top-level object or array is complete at its closing bracket; a top-level
// string, number or literal only once one more byte (not consumed) or the end
// of input arrives. Thread-compatible: one thread at a time per object.
class Scanner {
 public:
  enum class State : unsigned char { kNeedMore, kDone, kFailed };
  enum class Failure : unsigned char { kNone, kSyntax, kTooDeep, kTruncated };

  // events may be null when only validity matters.
  explicit Scanner(Events* events = nullptr);

  // Scans data up to the end of the value and returns how many bytes of it
  // belong to the value (white space before it included). On a syntax error
  // it stops at the offending byte. Once done or failed it consumes nothing.
  size_t Feed(std::string_view data);
  // The input ended.
  State Finish();
  State state() const;
  Failure failure() const { return failure_; }

 private:
  friend bool IsSingleValue(std::string_view bytes);
  friend void AppendCompact(std::string& out, std::string_view value);
  friend class Squeezer;

  // Where scanning resumes when more input arrives.
  enum Lex : unsigned char {
    kValue,
    kArrayFirst,
    kObjectFirst,
    kKey,
    kColon,
    kAfterValue,
    kString,
    kEscape,
    kHex,
    kMinus,
    kZero,
    kInt,
    kDot,
    kFrac,
    kExpMark,
    kExpSign,
    kExp,
    kLiteral,
    kEndTop,
    kDone,
    kFailed,
  };

  // The one scanning loop; Handler decides, at compile time, what each use
  // does with the tokens.
  template <typename Handler>
  size_t Run(const char* begin, const char* end, Handler& h);
  // One call of Run, a step for each state (in json.cc).
  template <typename Handler>
  class Pass;

  Events* events_;
  Lex lex_ = kValue;
  Failure failure_ = Failure::kNone;
  bool in_key_ = false;
  unsigned char literal_ = 0;      // which of true, false, null
  unsigned char literal_pos_ = 0;  // bytes of it matched so far
  unsigned char hex_digits_ = 0;
  char16_t hex_ = 0;
  size_t depth_ = 0;
  // Bit d set: the container at depth d+1 is an object.
  unsigned long long objects_[(kMaxDepth + 63) / 64] = {};
};

// One value compacted as it arrives, for output too large to keep twice:
// each piece is appended to out without the white space outside strings,
// and at the end it is known whether the whole was exactly one value (as
// IsSingleValue decides). It does not escape, since escaping lengthens the
// text: whoever writes the value out escapes it on the way (NextEscaped),
// and so gets what AppendCompact gives for the same input.
//
// Thread-compatible.
class Squeezer {
 public:
  // Appends piece, less its white space, to out, which holds what earlier
  // calls appended. Once the input can no longer be one value, out is
  // emptied and its memory released, and later pieces are only counted out.
  void Feed(std::string& out, std::string_view piece);
  // The input ended: whether it held exactly one value with only white
  // space around it. When not, out is emptied as by Feed.
  bool Finish(std::string& out);
  // Already known not to be one value.
  bool failed() const { return failed_; }

 private:
  Scanner scanner_;
  bool failed_ = false;
};

}  // namespace orvelagent::json

#endif  // ORVEL_BASE_JSON_H_
