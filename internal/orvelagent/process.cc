// Placeholder until the runner lands.
#include "orvelagent/process.h"

namespace orvelagent {
void RememberStartState() {}
Result<std::string> LookPath(const std::string& name) { return name; }
std::vector<std::string> DedupEnv(const std::vector<std::string>& env) { return env; }
std::vector<std::string> EnvironWith(const std::string& extra) { return {extra}; }
ProcessResult RunProcess(const std::shared_ptr<Context>&, const std::string&,
                         const std::vector<std::string>&, const std::vector<std::string>&) {
  return {"", Status::Error("not implemented")};
}
void KillRunningChildren() {}
}  // namespace orvelagent
