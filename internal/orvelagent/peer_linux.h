// Admission of the process at the other end of an accepted connection, by
// the credentials the kernel recorded when it connected. Linux only.
#ifndef ORVELAGENT_PEER_LINUX_H_
#define ORVELAGENT_PEER_LINUX_H_

#include "base/status.h"

namespace orvelagent {

// Ok when fd is a connected Unix-domain stream socket whose peer runs under
// this process's effective user id, read at the time of the call (root gets
// no exception). Otherwise the refusal text for the peer: "unsupported
// transport", "peer credentials unavailable" or "peer uid is not allowed".
Status peerAllowed(int fd);

}  // namespace orvelagent

#endif  // ORVELAGENT_PEER_LINUX_H_
