/*
 * Closes the descriptor a UniqueFd held when it is given another.
 */
#include "base/fd.h"

#include <unistd.h>

namespace orvelagent {

void UniqueFd::reset(int fd) {
  int old = std::exchange(fd_, fd);
  if (old >= 0) ::close(old);
}

}  // namespace orvelagent
