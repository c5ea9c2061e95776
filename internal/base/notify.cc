#include "base/notify.h"

#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/fd.h"

namespace orvelagent {

void NotifyServiceManager(std::string_view state) {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (env == nullptr) return;
  const std::string_view target = env;

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Other address families the variable may name (such as vsock) belong to
  // virtual machines' managers, never to a user service's.
  if (target.size() < 2 || (target[0] != '/' && target[0] != '@')) return;
  if (target.size() > sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, target.data(), target.size());
  // An abstract address starts with a NUL byte and is exactly as long as
  // the name: no terminating NUL, which would count as part of it.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + target.size());
  if (target[0] == '@') {
    addr.sun_path[0] = '\0';
  } else if (target.size() == sizeof addr.sun_path) {
    return;  // no room for the path's terminating NUL
  } else {
    len += 1;
  }

  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return;
  // Never waits for a manager whose queue is full: the start and the stop
  // must not hang on a message that is only advice.
  (void)RetryEintr([&] {
    return ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                    reinterpret_cast<const sockaddr*>(&addr), len);
  });
}

}  // namespace orvelagent
