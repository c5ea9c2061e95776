// The one-line status the service manager shows for the agent (STATUS=):
// idle, or which operation runs and since when.
#ifndef ORVELAGENT_MANAGER_STATUS_H_
#define ORVELAGENT_MANAGER_STATUS_H_

#include <ctime>
#include <string>

#include "orvelagent/protocol.h"

namespace orvelagent {

// "running capture internal (job nightly-42) since 14:02:11": the action,
// its scope and job when it has them, and the local time it started. req
// must have passed execute's checks, so nothing in it can break the line.
std::string RunningStatus(const request& req, std::time_t since);

// Without blocking, and only when a manager listens (see notify.h).
void ReportRunning(const request& req);
void ReportIdle();

}  // namespace orvelagent

#endif  // ORVELAGENT_MANAGER_STATUS_H_
