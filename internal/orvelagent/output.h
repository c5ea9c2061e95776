// A controller's output as the agent answers with it, worked out in one pass
// while the output arrives: whether it is one JSON value, that value without
// its white space, and its trimmed text while that is short enough to be an
// error message. The raw bytes themselves are not kept.
#ifndef ORVELAGENT_OUTPUT_H_
#define ORVELAGENT_OUTPUT_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.h"

namespace orvelagent {

// The most output a run keeps. A controller has no reason to write more,
// and past this a hostile one could otherwise make the agent grow without
// limit.
inline constexpr size_t kMaxOutput = size_t{64} << 20;

// The longest trimmed output of a failed controller that becomes the error
// text; anything longer gives the fixed text.
inline constexpr size_t kMaxMessageBytes = 2000;

// The output with leading and trailing Unicode white space removed (as
// utf8::TrimSpace does it), kept only while that is at most
// kMaxMessageBytes long. Bytes may arrive cut anywhere, a UTF-8 sequence
// included. Megabytes of white space around a short text cost no memory:
// white space after the text is kept only while the text with it still fits.
//
// Thread-compatible.
class ShortText {
 public:
  void Add(std::string_view piece);
  // The output ended.
  void Finish();
  // The trimmed output when it is 1 to kMaxMessageBytes bytes; empty when
  // it is empty or longer. Valid after Finish.
  std::string_view text() const;

 private:
  // Takes the whole characters at the front of s; returns how many bytes.
  // Unless final, stops before a sequence that more bytes may complete.
  size_t Take(std::string_view s, bool final);

  std::string kept_;      // from the first character that is not white space on
  size_t content_ = 0;    // kept_ up to the end of its last such character
  size_t gap_ = 0;        // bytes of white space after that, stored or not
  std::string carry_;     // the start of a sequence cut at a piece's end
  bool started_ = false;  // some character that is not white space came
  bool too_long_ = false;
};

// The output of one controller run, digested as it arrives.
//
// Thread-compatible.
class ControllerOutput {
 public:
  void Add(std::string_view piece);
  // The output ended.
  void Finish();

  // Whether the output was exactly one JSON value with only JSON white
  // space around it. Valid after Finish.
  bool single_value() const { return single_; }
  // That value with the white space outside its strings removed and nothing
  // else changed (see json::Squeezer); empty when it was not one value.
  std::string TakeValue() { return std::move(value_); }
  // The trimmed output as an error text, or empty (see ShortText).
  std::string_view message() const { return text_.text(); }

 private:
  json::Squeezer squeezer_;
  std::string value_;
  ShortText text_;
  bool single_ = false;
};

}  // namespace orvelagent

#endif  // ORVELAGENT_OUTPUT_H_
