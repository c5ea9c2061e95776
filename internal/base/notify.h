// Readiness and stop notices to the service manager that started the agent,
// over the datagram socket it names in NOTIFY_SOCKET. A unit of
// Type=notify counts the agent as started only once READY=1 arrives, so
// units ordered after it never find the socket missing.
#ifndef ORVEL_BASE_NOTIFY_H_
#define ORVEL_BASE_NOTIFY_H_

#include <string_view>

namespace orvelagent {

// Sends state ("READY=1", "STOPPING=1", ...) as one datagram to the socket
// NOTIFY_SOCKET names: a path, or an abstract address written with a
// leading '@'. Does nothing when the variable is unset or empty. Every
// failure is ignored: a notice is a courtesy to the manager, and the agent
// serves the same without one.
//
// Thread-safe, as long as nothing changes the environment meanwhile.
void NotifyServiceManager(std::string_view state);

}  // namespace orvelagent

#endif  // ORVEL_BASE_NOTIFY_H_
