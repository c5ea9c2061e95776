// UTF-8 decoding with strict rules: overlong forms, encoded surrogates and
// values past U+10FFFF are invalid, and an invalid sequence counts as one
// byte.
#ifndef ORVEL_BASE_UTF8_H_
#define ORVEL_BASE_UTF8_H_

#include <string>
#include <string_view>

namespace orvelagent::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Decoded {
  char32_t rune;  // kRuneError for an invalid sequence
  size_t size;    // bytes consumed: 1 for an invalid sequence, 0 when empty
  bool valid;
};

// Decodes the first character of s.
Decoded DecodeRune(std::string_view s);
// Decodes the last character of s.
Decoded DecodeLastRune(std::string_view s);
// Appends r encoded as UTF-8 (surrogates and out-of-range values as U+FFFD).
void AppendRune(std::string& out, char32_t r);

// Unicode white space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpace(char32_t r);

// s without leading and trailing Unicode white space; an invalid byte is not
// white space and stops the trim.
std::string_view TrimSpace(std::string_view s);

}  // namespace orvelagent::utf8

#endif  // ORVEL_BASE_UTF8_H_
