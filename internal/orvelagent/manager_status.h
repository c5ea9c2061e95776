// The one-line status the service manager shows for the agent (STATUS=):
// idle, or which operation runs and since when.
#ifndef ORVELAGENT_MANAGER_STATUS_H_
#define ORVELAGENT_MANAGER_STATUS_H_

#include <ctime>
#include <string>

#include "wire/actions.h"
#include "wire/protocol.h"

namespace orvelagent {

// "running capture internal (job nightly-42) since 14:02:11": the action,
// for a scoped one its scope and job, and the local time it started. req
// must have passed execute's checks for action: the scope and job of any
// other action are unchecked client text, never shown, as a line feed in
// them would start another notice to the manager.
std::string RunningStatus(const ActionSpec& action, const request& req, std::time_t since);

// Without blocking, and only when a manager listens (see notify.h).
void ReportRunning(const ActionSpec& action, const request& req);
void ReportIdle();

}  // namespace orvelagent

#endif  // ORVELAGENT_MANAGER_STATUS_H_
