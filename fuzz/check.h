// Checks for fuzz targets: a failed one prints what differed and aborts,
// which libFuzzer reports as a finding and saves the input for.
#ifndef ORVELAGENT_FUZZ_CHECK_H_
#define ORVELAGENT_FUZZ_CHECK_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzzcheck {

// Piece sizes from 1 byte up to a few KiB, fixed by the input so a finding
// replays.
class Pieces {
 public:
  Pieces(std::string_view data, uint64_t salt) : state_(0xcbf29ce484222325ULL ^ salt) {
    for (char c : data) state_ = (state_ ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    state_ |= 1;
  }
  size_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return 1 + static_cast<size_t>((state_ >> 16) % (size_t{1} << ((state_ >> 4) % 13)));
  }

 private:
  uint64_t state_;
};

// s as a C string literal, shortened in the middle when long.
inline std::string Show(std::string_view s) {
  constexpr size_t kMax = 400;
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.size() > kMax && i == kMax / 2) {
      out += "\" ... \"";
      i = s.size() - kMax / 2;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out + "\" (" + std::to_string(s.size()) + " bytes)";
}

inline std::string Show(bool b) { return b ? "true" : "false"; }
inline std::string Show(long long v) { return std::to_string(v); }
inline std::string Show(unsigned long long v) { return std::to_string(v); }
inline std::string Show(long v) { return std::to_string(v); }
inline std::string Show(unsigned long v) { return std::to_string(v); }
inline std::string Show(int v) { return std::to_string(v); }

[[noreturn]] inline void Fail(const char* file, int line, const char* what,
                              const std::string& detail) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n%s", file, line, what, detail.c_str());
  std::abort();
}

// A function rather than a macro body, so that temporaries in a and b live
// until the comparison is done.
template <typename A, typename B>
void CheckEq(const A& a, const B& b, const char* file, int line, const char* what) {
  if (!(a == b)) {
    Fail(file, line, what, "  left:  " + Show(a) + "\n  right: " + Show(b) + "\n");
  }
}

}  // namespace fuzzcheck

#define FUZZ_CHECK(cond)                                         \
  do {                                                           \
    if (!(cond)) fuzzcheck::Fail(__FILE__, __LINE__, #cond, ""); \
  } while (0)

#define FUZZ_CHECK_EQ(a, b) fuzzcheck::CheckEq((a), (b), __FILE__, __LINE__, #a " == " #b)

#endif  // ORVELAGENT_FUZZ_CHECK_H_
