// Advice for large buffers that are about to be filled.
#ifndef ORVEL_BASE_HUGE_PAGES_H_
#define ORVEL_BASE_HUGE_PAGES_H_

#include <cstddef>

namespace orvelagent {

// Fresh memory costs a page fault per 4 KiB on first touch, and for a
// buffer of many megabytes those faults take longer than the work that
// fills it (half a second for 64 MiB on a virtual machine). Huge pages cut
// them to one per 2 MiB. Advises the whole pages inside [p, p + n) when n
// is at least 8 MiB; only advice, which the kernel may ignore.
void AdviseHugePages(char* p, size_t n);

}  // namespace orvelagent

#endif  // ORVEL_BASE_HUGE_PAGES_H_
