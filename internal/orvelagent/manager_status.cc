#include "orvelagent/manager_status.h"

#include "base/notify.h"

namespace orvelagent {

std::string RunningStatus(const request& req, std::time_t since) {
  std::string out = "running " + req.Action;
  if (!req.Scope.empty()) out += " " + req.Scope;
  if (!req.Job.empty()) out += " (job " + req.Job + ")";
  std::tm local{};
  char clock[16] = "";
  if (localtime_r(&since, &local) != nullptr) std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
  out += " since ";
  out += clock;
  return out;
}

void ReportRunning(const request& req) {
  NotifyServiceManager("STATUS=" + RunningStatus(req, std::time(nullptr)));
}

void ReportIdle() { NotifyServiceManager("STATUS=idle"); }

}  // namespace orvelagent
