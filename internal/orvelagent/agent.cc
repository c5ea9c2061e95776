// The agent service: configuration checks, the controller invocation, one
// operation at a time, and the life of one connection.
#include "orvelagent/agent.h"

#include <chrono>
#include <memory>
#include <new>
#include <utility>

#include "base/notify.h"
#include "orvelagent/activation.h"
#include "orvelagent/listen.h"
#include "orvelagent/manager_status.h"
#include "orvelagent/peer_linux.h"
#include "orvelagent/process.h"
#include "wire/actions.h"
#include "wire/answer.h"
#include "wire/protocol.h"

namespace orvelagent {
namespace {

bool Absolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

}  // namespace

Result<std::shared_ptr<Agent>> New(const Config& config) {
  if (!Absolute(config.Socket) || !Absolute(config.ArchiveRoot) || !Absolute(config.JournalRoot)) {
    return Status::Error("orvel agent paths must be absolute");
  }
  if (config.Binary.empty() || config.Project.empty() || config.Writers.empty() ||
      config.NonWriters.find('=') == std::string::npos) {
    return Status::Error(
        "orvel agent needs a binary, project, writers and a non-writer declaration");
  }
  // One unsigned comparison rejects zero, negatives and anything past 30m.
  if (static_cast<std::uint64_t>(config.MaxDuration) - 1 > 1'799'999'999'999ULL) {
    return Status::Error("orvel agent duration bound is invalid");
  }
  return std::shared_ptr<Agent>(new Agent(config));
}

std::vector<std::string> Config::declaration() const {
  return {
      "-source-app",    SourceApp,    "-source-pg", SourcePG,    "-source-es", SourceES,
      "-governance-pg", GovernancePG, "-project",   Project,     "-writers",   Writers,
      "-non-writers",   NonWriters,   "-archive",   ArchiveRoot, "-journal",   JournalRoot,
  };
}

std::map<std::string, std::string> Agent::Describe() const {
  return {
      {"socket", config_.Socket},
      {"archive_root", config_.ArchiveRoot},
      {"journal_root", config_.JournalRoot},
      {"project", config_.Project},
      {"writers", config_.Writers},
      {"scope_choice", "request may select internal or external only"},
  };
}

RunOutcome Config::run(const std::shared_ptr<Context>& ctx, const std::string& name,
                       const std::vector<std::string>& args, ControllerOutput& out) const {
  if (!Run) return RunProcess(ctx, name, args, EnvironWith("ORVELCTL_AGENT=1"), out);
  RunOutcome outcome = Run(ctx, name, args);
  out.Add(outcome.output);
  out.Finish();
  std::string().swap(outcome.output);
  return outcome;
}

namespace {

// Why req is refused without a controller, or null when it needs one.
const char* RefusalText(const request& req) {
  const ActionSpec* action = FindAction(req.Action);
  if (action == nullptr) return "unsupported action";
  if (action->scoped && !ValidScope(req.Scope)) {
    return "scope must be internal or external";
  }
  if (action->scoped && !req.Job.empty() && !jobPattern(req.Job)) return "invalid job id";
  return nullptr;
}

}  // namespace

std::optional<response> Agent::refusal(const request& req) const {
  const char* error = RefusalText(req);
  if (error == nullptr) return std::nullopt;
  response resp = EchoOf(req);
  resp.Error = error;
  return resp;
}

response Agent::execute(const std::shared_ptr<Context>& ctx, const request& req) {
  MutexLock lock(mu);

  if (std::optional<response> refused = refusal(req)) return std::move(*refused);
  response resp = EchoOf(req);
  const ActionSpec* action = FindAction(req.Action);
  std::vector<std::string> args = ActionArguments(*action, req);
  for (std::string& a : config_.declaration()) args.push_back(std::move(a));

  RunOutcome out;
  ControllerOutput output;
  {
    // Counted from the moment the lock was obtained, not from the request.
    auto bounded = Context::WithTimeout(ctx, std::chrono::nanoseconds(config_.MaxDuration));
    if (bounded->WakeFd() < 0) {
      // Out of descriptors: nothing could end the controller at its bound,
      // so it is not started.
      resp.Error = "operation failed";
      return resp;
    }
    ReportRunning(*action, req);
    out = config_.run(bounded, config_.Binary, args, output);
    bounded->Cancel();  // releases its timer before the lock goes
    ReportIdle();
  }

  // Cut-off output is never one JSON value, nor a usable message.
  if (out.truncated) {
    if (out.err.ok()) {
      resp.OK = true;
      resp.Payload = std::string("{}");
    } else {
      resp.Error = "operation failed";
    }
    return resp;
  }
  if (!out.err.ok()) {
    // Trimmed, and only when 1 to kMaxMessageBytes long.
    const std::string_view message = output.message();
    resp.Error = message.empty() ? std::string("operation failed") : std::string(message);
    return resp;
  }
  resp.OK = true;
  resp.Payload = output.single_value() ? output.TakeValue() : std::string("{}");
  return resp;
}

void Agent::forgetClient(request& req) {
  // Copies of short texts only (a known action, a checked scope and job),
  // so the long ones are freed with the old request. A refusal keeps
  // nothing: it is refused all the same, as an unsupported action.
  request kept;
  if (RefusalText(req) == nullptr) {
    kept.Action = req.Action;
    if (FindAction(req.Action)->scoped) {
      kept.Scope = req.Scope;
      kept.Job = req.Job;
    }
  }
  std::swap(req, kept);
}

namespace {

// What handle keeps of one connection between its turns: the request as far
// as it has arrived, then its place in the queue. Made only when there is
// something to keep, so a connection that has sent nothing costs none.
struct Pending final : Exchange {
  std::unique_ptr<RequestDecoder> decoder;
  Job* job = nullptr;  // while the connection is held for its answer
};

// One time of serving: the loop, the operation queue, and what passes
// between them, all on the loop's thread but the operations themselves.
class Serving final : public ConnectionHandler {
 public:
  Serving(std::shared_ptr<Agent> agent, const std::shared_ptr<Context>& ctx,
          const Listening& listening)
      : agent_(std::move(agent)), ctx_(ctx), loop_(ctx, listening, *this) {}

  Status Start() {
    // The worker holds the agent and the serving context for as long as it
    // runs, which may be past the end of serving.
    OperationQueue::Execute execute = [agent = agent_, ctx = ctx_](const request& req) {
      return agent->execute(ctx, req);
    };
    if (Status s = operations_.Start(std::move(execute), &Agent::forgetClient); !s.ok()) return s;
    return loop_.Init(operations_.wake_fd());
  }

  Status Run() { return loop_.Run(); }

  Verdict Ready(Connection& conn) override { return agent_->handle(conn, operations_); }

  void Gone(Connection& conn) override {
    operations_.Forget(*static_cast<Pending&>(*conn.exchange()).job);
  }

  void Woken() override {
    JobList answered = operations_.TakeAnswered();
    // Connections past their deadline were closed when this round began.
    while (Job* job = answered.Pop()) {
      const std::unique_ptr<Job> done(job);
      Connection* conn = loop_.Find(job->id);
      if (conn == nullptr) continue;
      // Without an answer no memory was left even to say that it failed.
      loop_.Carry(*conn, job->answer ? Verdict::Reply(std::move(*job->answer)) : Verdict::Close());
    }
  }

 private:
  const std::shared_ptr<Agent> agent_;
  const std::shared_ptr<Context> ctx_;
  OperationQueue operations_;
  Loop loop_;  // goes first, so no connection outlives the queue it waits on
};

}  // namespace

Status Agent::Serve(const std::shared_ptr<Context>& ctx) {
  // A socket the service manager passed is its own: used as it is, and its
  // file stays when serving ends.
  Result<Listening> listening =
      Activated() ? ListenActivated(config_.Socket) : ListenPrivate(config_.Socket, ctx.get());
  if (!listening.ok()) return listening.status();
  // Stopped while waiting for another start in the same directory: as
  // after any stop, there is nothing to undo.
  if (!listening.value().fd) return Status();
  // The listener closes and the socket file goes on every way out, when
  // listening does. Ready only once requests can be served, not merely
  // queued in the backlog: a manager told so must not then see the start
  // fail. Every connection still open is closed when serving ends; an
  // operation still running then has been told to stop by ctx.
  Serving serving(shared_from_this(), ctx, listening.value());
  if (Status s = serving.Start(); !s.ok()) return s;
  NotifyServiceManager("READY=1");
  ReportIdle();
  return serving.Run();
}

Verdict Agent::handle(Connection& conn, OperationQueue& operations) {
  if (!conn.deadline()) {
    if (Status peer = peerAllowed(conn.fd()); !peer.ok()) {
      return Verdict::ReplyOnce(EncodeResponse(Refusal(peer.message())));
    }
    conn.SetDeadline(std::chrono::steady_clock::now() +
                     std::chrono::nanoseconds(config_.MaxDuration) + std::chrono::seconds(30));
  }
  auto* pending = static_cast<Pending*>(conn.exchange().get());
  // Most requests arrive whole: a decoder this turn makes is kept only for
  // one that has not.
  std::unique_ptr<RequestDecoder> made;
  std::unique_ptr<RequestDecoder>& decoder = pending != nullptr ? pending->decoder : made;
  // What has arrived so far, a few reads at most per turn so one client
  // streaming a large request cannot hold up the others; the loop comes
  // back while more is waiting.
  const RequestDecoder::State state = ReadAvailable(conn.fd(), decoder, 16);
  if (state == RequestDecoder::State::kNeedMore) {
    if (made) {
      auto kept = std::make_unique<Pending>();
      kept->decoder = std::move(made);
      conn.exchange() = std::move(kept);
    }
    return Verdict::NeedMore();
  }
  if (state != RequestDecoder::State::kDone) {
    return Verdict::Reply(Answer(Refusal("invalid request")));
  }
  // With no operation running or waiting, a request that needs no
  // controller is answered here at once, which is also after every request
  // that came before it. Otherwise it waits its turn like any other.
  if (operations.Idle()) {
    if (std::optional<response> refused = refusal(decoder->result())) {
      return Verdict::Reply(Answer(std::move(*refused)));
    }
  }
  if (pending == nullptr) {
    pending = new (std::nothrow) Pending;
    if (pending == nullptr) return Verdict::Close();  // no memory to wait: nor to answer
    conn.exchange().reset(pending);
  }
  Job* job = operations.Submit(conn.id(), decoder->TakeResult());
  if (job == nullptr) return Verdict::Close();  // no memory to hold the request: nor to answer it
  decoder.reset();
  pending->job = job;
  return Verdict::Hold();
}

}  // namespace orvelagent
