/*
 * Gives the kernel huge-page advice for the whole 4 KiB pages inside a large buffer.
 */
#include "base/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace orvelagent {

void AdviseHugePages(char* p, size_t n) {
  constexpr size_t kMin = size_t{8} << 20;
  constexpr uintptr_t kPage = 4096;
  if (n < kMin) return;
  // Start rounded up and end rounded down, so only pages lying fully in the buffer are advised.
  const uintptr_t b = (reinterpret_cast<uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
  const uintptr_t e = (reinterpret_cast<uintptr_t>(p) + n) & ~(kPage - 1);
  if (e > b) (void)::madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
}

}  // namespace orvelagent
