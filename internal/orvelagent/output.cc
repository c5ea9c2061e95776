#include "orvelagent/output.h"

#include <algorithm>

#include "base/huge_pages.h"
#include "base/utf8.h"

namespace orvelagent {
namespace {

// A value that outgrows this gets room for the most a run keeps at once.
constexpr size_t kReserveAll = size_t{1} << 20;

constexpr bool IsAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Whether s, shorter than a whole sequence, could still become one valid
// character with more bytes. Trying the three second bytes that every lead
// accepts at least one of settles it.
bool CouldComplete(std::string_view s) {
  if (s.size() >= 4) return false;
  for (const char* more : {"\x80\x80\x80", "\x90\x80\x80", "\xA0\x80\x80"}) {
    std::string t(s);
    t.append(more, 3);
    const utf8::Decoded d = utf8::DecodeRune(t);
    if (d.valid && d.size > s.size()) return true;
  }
  return false;
}

}  // namespace

size_t ShortText::Take(std::string_view s, bool final) {
  size_t i = 0;
  while (i < s.size() && !too_long_) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = 1;
    bool space;
    if (c < 0x80) {
      space = IsAsciiSpace(c);
      if (space && !started_) {
        // Leading white space is dropped: runs of it go at once.
        while (i < s.size() && IsAsciiSpace(static_cast<unsigned char>(s[i]))) ++i;
        continue;
      }
    } else {
      const utf8::Decoded d = utf8::DecodeRune(s.substr(i));
      if (!d.valid && !final && CouldComplete(s.substr(i))) break;
      n = d.size;
      // An invalid byte is not white space: it stops the trim.
      space = d.valid && utf8::IsSpace(d.rune);
    }
    if (space) {
      if (started_) {
        gap_ += n;
        // Stored only while a text after it could still fit.
        if (content_ + gap_ <= kMaxMessageBytes) kept_.append(s.data() + i, n);
      }
    } else {
      started_ = true;
      const size_t end = content_ + gap_ + n;
      if (end > kMaxMessageBytes) {
        too_long_ = true;
        std::string().swap(kept_);
        break;
      }
      kept_.append(s.data() + i, n);
      content_ = end;
      gap_ = 0;
    }
    i += n;
  }
  return too_long_ ? s.size() : i;
}

void ShortText::Add(std::string_view piece) {
  if (too_long_ || piece.empty()) return;
  if (!carry_.empty()) {
    // The cut sequence with enough of the piece to decide it.
    std::string joined = carry_;
    joined.append(piece.substr(0, 4));
    const size_t used = Take(joined, false);
    if (too_long_) return;
    if (used < carry_.size()) {
      // Still not decided: the piece was shorter than the rest of it.
      carry_ = joined.substr(used);
      return;
    }
    piece.remove_prefix(used - carry_.size());
    carry_.clear();
  }
  const size_t used = Take(piece, false);
  if (!too_long_) carry_ = std::string(piece.substr(used));
}

void ShortText::Finish() {
  if (carry_.empty()) return;
  (void)Take(carry_, true);
  carry_.clear();
}

std::string_view ShortText::text() const {
  if (too_long_) return {};
  return std::string_view(kept_).substr(0, content_);
}

void ControllerOutput::Add(std::string_view piece) {
  const size_t need = value_.size() + piece.size();
  if (need > value_.capacity() && need >= kReserveAll && need <= kMaxOutput &&
      !squeezer_.failed()) {
    // Pages never touched cost nothing, while growing by doubling holds two
    // copies at the moment of each copy, and leaves the smaller buffers to
    // the allocator, which may keep them.
    value_.reserve(kMaxOutput);
    AdviseHugePages(value_.data(), value_.capacity());
  }
  squeezer_.Feed(value_, piece);
  text_.Add(piece);
}

void ControllerOutput::Finish() {
  single_ = squeezer_.Finish(value_);
  text_.Finish();
}

}  // namespace orvelagent
