// The one place the agent starts a process: a child with an explicit
// environment, the null device as standard input, one pipe for its merged
// standard output and error, killed (SIGKILL) when its context ends.
#ifndef ORVELAGENT_PROCESS_H_
#define ORVELAGENT_PROCESS_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/status.h"
#include "orvelagent/output.h"

namespace orvelagent {

// What a controller run produced: what it wrote, and whether it failed. The
// agent only ever looks at the bytes, never at err's text.
struct RunOutcome {
  std::string output;      // what the child wrote, in write order, up to kMaxOutput
  Status err;              // start failure, non-zero exit, or death by signal
  bool truncated = false;  // it wrote more than kMaxOutput; the rest was dropped
};

// Records the signal mask, the ignored signals and the descriptor soft
// limit as they are now, so every child starts from the state the agent
// itself started with. Call once at the top of main, before changing any of
// them; without the call the state at the first start is used. A SIGCHLD
// found ignored is recorded as such for children but set back to its default
// in the agent, whose waits need its children's exit statuses.
void RememberStartState();

// Whether sig was ignored when the agent started, as RememberStartState
// recorded it (or as it is now, without that call).
bool IgnoredAtStart(int sig);

// Resolves name as the runner does: a name with "/" as it is; otherwise the
// first executable non-directory candidate in PATH (an empty element meaning
// "."), refusing a match that is not absolute. An unset or empty PATH finds
// nothing.
Result<std::string> LookPath(const std::string& name);

// Whether name, resolved as LookPath does, is an executable regular file for
// the agent's effective ids now. The failure reads
// "controller <name>: <reason>". For a warning at start-up only: the answer
// can change before any run.
Status CheckController(const std::string& name);

// Keeps one entry per key (the text before the first "="), the last one,
// at the place of that last occurrence.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env);

// The agent's environment now, followed by extra, deduplicated.
std::vector<std::string> EnvironWith(const std::string& extra);

// Starts name (resolved by LookPath; argv[0] is name unchanged) with args
// and env, and waits for it to exit, or for ctx to end, whichever comes
// first. After the exit, output still arriving is read for a short grace
// only: a descendant holding the pipe neither delays the answer beyond that
// nor is signalled. Only the child itself is killed when ctx ends, and it is
// always reaped. A ctx that has already ended starts nothing. The child is
// also killed by the kernel if the agent dies first, however it dies.
RunOutcome RunProcess(const std::shared_ptr<Context>& ctx, const std::string& name,
                      const std::vector<std::string>& args, const std::vector<std::string>& env);

// The same, with the kept output handed to out piece by piece as it is read
// (and out finished) instead of collected in the outcome, whose output stays
// empty. out sees the same bytes, up to kMaxOutput.
RunOutcome RunProcess(const std::shared_ptr<Context>& ctx, const std::string& name,
                      const std::vector<std::string>& args, const std::vector<std::string>& env,
                      ControllerOutput& out);

// Sends SIGKILL to any child RunProcess has started and not yet reaped, and
// makes every later RunProcess call fail without starting anything. For the
// process's exit: no controller outlives the agent.
void KillRunningChildren();

}  // namespace orvelagent

#endif  // ORVELAGENT_PROCESS_H_
