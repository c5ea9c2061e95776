#include "orvelagent/peer_linux.h"

#include <sys/socket.h>
#include <unistd.h>

namespace orvelagent {

namespace {

bool IntOption(int fd, int option, int* value) {
  socklen_t len = sizeof *value;
  return ::getsockopt(fd, SOL_SOCKET, option, value, &len) == 0 && len == sizeof *value;
}

}  // namespace

Status peerAllowed(int fd) {
  if (fd < 0) return Status::Error("peer credentials unavailable");
  int domain = 0;
  int type = 0;
  if (!IntOption(fd, SO_DOMAIN, &domain) || !IntOption(fd, SO_TYPE, &type) || domain != AF_UNIX ||
      type != SOCK_STREAM) {
    return Status::Error("unsupported transport");
  }
  ucred cred{};
  socklen_t len = sizeof cred;
  // A socket with no peer still answers, with the ids set to -1.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred ||
      cred.uid == static_cast<uid_t>(-1)) {
    return Status::Error("peer credentials unavailable");
  }
  // Read now rather than cached at start-up, so the check follows the
  // process's identity as it is.
  if (cred.uid != ::geteuid()) return Status::Error("peer uid is not allowed");
  return Status();
}

}  // namespace orvelagent
