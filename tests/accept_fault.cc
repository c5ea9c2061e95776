// Loaded into the agent with LD_PRELOAD by a test that needs accepting to
// fail for a reason other than a shortage: once the file named by
// ORVEL_FAULT_ACCEPT exists, accept4 fails with EPROTO.
#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern "C" int accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
  using Accept4 = int (*)(int, sockaddr*, socklen_t*, int);
  static const auto real = reinterpret_cast<Accept4>(dlsym(RTLD_NEXT, "accept4"));
  const char* trigger = std::getenv("ORVEL_FAULT_ACCEPT");
  if (trigger != nullptr && ::access(trigger, F_OK) == 0) {
    errno = EPROTO;
    return -1;
  }
  return real(fd, addr, len, flags);
}
