// The agent service: its fixed configuration, the controller invocation,
// one operation at a time, and the socket service.
#ifndef ORVELAGENT_AGENT_H_
#define ORVELAGENT_AGENT_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/fd.h"
#include "base/mutex.h"
#include "base/status.h"
#include "orvelagent/loop.h"
#include "orvelagent/operations.h"
#include "orvelagent/output.h"
#include "orvelagent/process.h"
#include "wire/protocol.h"

namespace orvelagent {

using RunFunc =
    std::function<RunOutcome(const std::shared_ptr<Context>& ctx, const std::string& name,
                             const std::vector<std::string>& args)>;

// Everything that says where and on what the controller works. Filled from
// the command line only; no client can change any of it.
struct Config {
  std::string Socket;
  std::string Binary;
  std::string ArchiveRoot;
  std::string JournalRoot;
  std::string SourceApp;
  std::string SourcePG;
  std::string SourceES;
  std::string GovernancePG;
  std::string Project;
  std::string Writers;
  std::string NonWriters;
  Duration MaxDuration = 0;
  // When set, called instead of starting a process.
  RunFunc Run;

  // The 18 arguments that end every controller command line.
  std::vector<std::string> declaration() const;

  // Runs name with args under ctx: the Run hook when set, otherwise the
  // real process with the marker variable in its environment. The output
  // goes to out (finished when this returns), whose work is done while the
  // process still writes; the outcome's output is left empty.
  RunOutcome run(const std::shared_ptr<Context>& ctx, const std::string& name,
                 const std::vector<std::string>& args, ControllerOutput& out) const;
};

// The one object every connection shares. config is read-only after New and
// read without locking. Operations are serialised by the queue in front of
// the single operation worker (see operations.h), so at most one controller
// runs at a time; mu additionally makes execute exclusive for any caller.
class Agent : public std::enable_shared_from_this<Agent> {
 public:
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  const Config& config() const { return config_; }

  // The subset of the configuration that describe mode prints.
  std::map<std::string, std::string> Describe() const;

  // Listens on config().Socket until ctx ends. Returns ok after an orderly
  // shutdown, or the error that stopped it.
  Status Serve(const std::shared_ptr<Context>& ctx);

  // The next step of one exchange, taken on the event loop's thread when
  // conn is accepted and whenever it has input: the peer check, then the
  // request as far as it has arrived, then its answer at once or its place
  // in operations. Never blocks.
  Verdict handle(Connection& conn, OperationQueue& operations);

  // Turns one decoded request into one response; never fails as a call. A
  // payload comes compact (see ControllerOutput::TakeValue).
  response execute(const std::shared_ptr<Context>& ctx, const request& req);

  // Cuts a queued request whose client has gone down to what its run still
  // needs: its turn comes all the same, but nobody can see its answer, so
  // whatever only the answer would echo is dropped. A request that would
  // start the controller still does so, with the same arguments; one that
  // would be refused stays refused.
  static void forgetClient(request& req);

  // The response execute gives req without starting a controller (an
  // unsupported action, a bad scope or job), or nothing when req needs one.
  std::optional<response> refusal(const request& req) const;

 private:
  friend Result<std::shared_ptr<Agent>> New(const Config& config);
  explicit Agent(Config config) : config_(std::move(config)) {}

  const Config config_;
  Mutex mu;  // held for the whole of execute
};

// Checks config and wraps a copy of it in an Agent.
Result<std::shared_ptr<Agent>> New(const Config& config);

}  // namespace orvelagent

#endif  // ORVELAGENT_AGENT_H_
