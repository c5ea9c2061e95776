// Socket activation: the listening socket held by the service manager and
// passed to the agent at start, so that connections made while the agent
// is not running (between a stop and the next start) wait in its backlog
// instead of failing.
#ifndef ORVELAGENT_ACTIVATION_H_
#define ORVELAGENT_ACTIVATION_H_

#include <sys/types.h>

#include <string>

#include "base/status.h"
#include "orvelagent/listen.h"

namespace orvelagent {

// The first descriptor a service manager passes.
inline constexpr int kFirstPassedFd = 3;

// How many descriptors the manager passed, from LISTEN_PID and LISTEN_FDS
// (either may be null when unset). They count only when LISTEN_PID names
// self: anything else was meant for another process. 0 means nothing was
// passed; an unreadable number is an error.
Result<int> PassedSocketCount(const char* listen_pid, const char* listen_fds, pid_t self);

// Reads the activation variables of this process and removes them from
// its environment, so that no controller inherits them. Call once, before
// any other thread starts. What was found is kept for ListenActivated.
void TakeActivationEnvironment();

// Whether TakeActivationEnvironment found descriptors passed to this
// process (or a count it could not read).
bool Activated();

// The socket passed for path, checked: exactly one descriptor, a listening
// Unix stream socket, bound to path itself. Made non-blocking and
// close-on-exec. Its SocketFile is never removed: the file belongs to the
// manager, which keeps listening on it between runs of the agent.
Result<Listening> AdoptListener(const std::string& path, int first_fd, Result<int> count);

// AdoptListener for what TakeActivationEnvironment found.
Result<Listening> ListenActivated(const std::string& path);

}  // namespace orvelagent

#endif  // ORVELAGENT_ACTIVATION_H_
