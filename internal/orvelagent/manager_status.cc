/*
 * Builds the one-line STATUS= text for the service manager and sends it: ReportRunning stamps the
 * start as now, and ReportIdle sends the fixed idle line.
 */
#include "orvelagent/manager_status.h"

#include "base/notify.h"

namespace orvelagent {

std::string RunningStatus(const ActionSpec& action, const request& req, std::time_t since) {
  std::string out = "running " + std::string(action.name);
  if (action.scoped) {
    out += " " + req.Scope;
    if (!req.Job.empty()) out += " (job " + req.Job + ")";
  }
  std::tm local{};
  // Left empty if the local time cannot be worked out, so the line then ends in "since ".
  char clock[16] = "";
  if (localtime_r(&since, &local) != nullptr)
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
  out += " since ";
  out += clock;
  return out;
}

void ReportRunning(const ActionSpec& action, const request& req) {
  NotifyServiceManager("STATUS=" + RunningStatus(action, req, std::time(nullptr)));
}

void ReportIdle() { NotifyServiceManager("STATUS=idle"); }

}  // namespace orvelagent
