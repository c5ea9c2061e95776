#include "wire/answer.h"

#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/json.h"

namespace orvelagent {
namespace {

constexpr std::string_view kTail = "}\n";
constexpr size_t kEscapeBytes = 6;

// The stage's size, and the longest run between escapes that is copied
// there rather than written from where it is.
constexpr size_t kStageBytes = size_t{32} << 10;
constexpr size_t kCopiedRun = 512;

// Written pages of a large payload go back in steps of this much, so a slow
// reader of a large answer holds less and less of it. Whole huge pages
// (see AdviseHugePages), which the system then need not split.
constexpr size_t kReleaseStep = size_t{4} << 20;
constexpr uintptr_t kReleaseAlign = uintptr_t{2} << 20;

}  // namespace

Answer::Answer(response r) {
  const bool payload = r.Payload && !r.Payload->empty();
  head_ = EncodeHead(r, payload);
  if (payload) payload_ = std::move(*r.Payload);
}

size_t Answer::Walk(Cursor& c, size_t bytes, iovec* iov, int max_iov, int* count) {
  size_t done = 0;
  int k = 0;
  size_t staged = 0;    // bytes of the stage used by this walk
  bool joined = false;  // the last piece is in the stage
  // A piece from where the bytes are.
  const auto emit = [&](const char* p, size_t n) {
    if (iov != nullptr) iov[k++] = iovec{const_cast<char*>(p), n};
    joined = false;
    done += n;
  };
  // A piece copied into the stage, joined to the previous piece when that
  // was staged too.
  const auto stage = [&](const char* p, size_t n) {
    if (iov != nullptr) {
      char* at = stage_.get() + staged;
      std::memcpy(at, p, n);
      staged += n;
      if (joined) {
        iov[k - 1].iov_len += n;
      } else {
        iov[k++] = iovec{at, n};
      }
      joined = true;
    }
    done += n;
  };
  const auto stage_room = [&] { return iov == nullptr ? SIZE_MAX : kStageBytes - staged; };
  bool full = false;  // the stage has no room for the next escape
  while (!full && done < bytes && c.part != Part::kDone && (iov == nullptr || k < max_iov)) {
    const size_t left = bytes - done;
    switch (c.part) {
      case Part::kHead: {
        const size_t n = std::min(head_.size() - c.off, left);
        emit(head_.data() + c.off, n);
        c.off += n;
        if (c.off == head_.size()) c = {payload_.empty() ? Part::kDone : Part::kPayload};
        break;
      }
      case Part::kPayload: {
        if (c.off == payload_.size()) {
          c = {Part::kTail};
          break;
        }
        if (c.off == c.clean && !c.special) {
          // Looked for no farther than this walk may go.
          const size_t to = std::min(payload_.size(), c.off + left);
          c.clean = json::NextEscaped(payload_, c.off, to);
          c.special = c.clean < to;
        }
        if (c.off < c.clean) {
          const size_t n = std::min(c.clean - c.off, left);
          if (n <= kCopiedRun && c.special && stage_ && n <= stage_room()) {
            stage(payload_.data() + c.off, n);
          } else {
            emit(payload_.data() + c.off, n);
          }
          c.off += n;
          break;
        }
        if (!stage_) stage_ = std::make_unique<char[]>(kStageBytes);
        size_t length;
        const std::string_view esc = json::EscapeAt(payload_, c.off, &length);
        const size_t n = std::min(kEscapeBytes - c.esc, left);
        if (n > stage_room()) {
          full = true;  // the rest in the next write
          break;
        }
        stage(esc.data() + c.esc, n);
        c.esc += n;
        if (c.esc == kEscapeBytes) {
          c.esc = 0;
          c.off += length;
          c.clean = c.off;
          c.special = false;
        }
        break;
      }
      case Part::kTail: {
        const size_t n = std::min(kTail.size() - c.off, left);
        emit(kTail.data() + c.off, n);
        c.off += n;
        if (c.off == kTail.size()) c = {Part::kDone};
        break;
      }
      case Part::kDone: break;
    }
  }
  if (count != nullptr) *count = k;
  return done;
}

int Answer::Next(iovec* iov, int max_iov, size_t max_bytes) {
  planned_ = at_;
  int count = 0;
  planned_bytes_ = Walk(planned_, max_bytes, iov, max_iov, &count);
  return count;
}

void Answer::Advance(size_t n) {
  if (n == planned_bytes_) {
    at_ = planned_;
  } else {
    (void)Walk(at_, n, nullptr, INT_MAX, nullptr);
  }
  planned_bytes_ = 0;
  Release();
}

void Answer::Release() {
  if (payload_.empty()) return;
  if (at_.part == Part::kTail || at_.part == Part::kDone) {
    std::string().swap(payload_);
    stage_.reset();
    released_ = 0;
    return;
  }
  if (at_.part != Part::kPayload || at_.off - released_ < kReleaseStep) return;
  // Only whole pages inside the written part, so nothing still to be
  // written, and nothing the allocator keeps beside the buffer, is touched.
  const uintptr_t page = kReleaseAlign;
  const uintptr_t base = reinterpret_cast<uintptr_t>(payload_.data());
  const uintptr_t from = (base + released_ + page - 1) & ~(page - 1);
  const uintptr_t to = (base + at_.off) & ~(page - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  released_ = at_.off;
}

size_t Answer::held_bytes() const {
  if (at_.part == Part::kDone) return 0;
  return head_.size() + payload_.size() - released_ + (stage_ ? kStageBytes : 0);
}

}  // namespace orvelagent
