// The agent service: configuration checks, the controller invocation, one
// operation at a time, and the life of one connection.
#include "orvelagent/agent.h"

#include <chrono>
#include <utility>

#include "base/json.h"
#include "base/notify.h"
#include "base/utf8.h"
#include "orvelagent/actions.h"
#include "orvelagent/activation.h"
#include "orvelagent/listen.h"
#include "orvelagent/manager_status.h"
#include "orvelagent/peer_linux.h"
#include "orvelagent/process.h"
#include "orvelagent/protocol.h"

namespace orvelagent {
namespace {

bool Absolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

constexpr size_t kMaxErrorBytes = 2000;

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
                       const std::vector<std::string>& args) const {
  if (Run) return Run(ctx, name, args);
  return RunProcess(ctx, name, args, EnvironWith("ORVELCTL_AGENT=1"));
}

response Agent::execute(const std::shared_ptr<Context>& ctx, const request& req) {
  MutexLock lock(mu);

  response resp;
  resp.Action = req.Action;
  resp.Scope = req.Scope;
  resp.Job = req.Job;

  const ActionSpec* action = FindAction(req.Action);
  if (action == nullptr) {
    resp.Error = "unsupported action";
    return resp;
  }
  if (action->scoped) {
    if (!ValidScope(req.Scope)) {
      resp.Error = "scope must be internal or external";
      return resp;
    }
    if (!req.Job.empty() && !jobPattern(req.Job)) {
      resp.Error = "invalid job id";
      return resp;
    }
  }
  std::vector<std::string> args = ActionArguments(*action, req);
  for (std::string& a : config_.declaration()) args.push_back(std::move(a));

  RunOutcome out;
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
    out = config_.run(bounded, config_.Binary, args);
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
    std::string_view trimmed = utf8::TrimSpace(out.output);
    if (!trimmed.empty() && trimmed.size() <= kMaxErrorBytes) {
      resp.Error = std::string(trimmed);
    } else {
      resp.Error = "operation failed";
    }
    return resp;
  }
  resp.OK = true;
  resp.Payload = json::IsSingleValue(out.output) ? std::move(out.output) : std::string("{}");
  return resp;
}

Status Agent::Serve(const std::shared_ptr<Context>& ctx) {
  // A socket the service manager passed is its own: used as it is, and its
  // file stays when serving ends.
  Result<Listening> listening =
      Activated() ? ListenActivated(config_.Socket) : ListenPrivate(config_.Socket);
  if (!listening.ok()) return listening.status();
  NotifyServiceManager("READY=1");  // the socket is there, with its final mode
  ReportIdle();
  // The listener closes and the socket file goes on every way out, when
  // listening does.
  return ServeConnections(shared_from_this(), ctx, listening.value());
}

void Agent::handle(Connection& conn) {
  if (!conn.deadline()) {
    if (Status peer = peerAllowed(conn.fd()); !peer.ok()) {
      conn.ReplyOnce(EncodeResponse(Refusal(peer.message())));
      return;
    }
    conn.SetDeadline(std::chrono::steady_clock::now() +
                     std::chrono::nanoseconds(config_.MaxDuration) + std::chrono::seconds(30));
  }
  // What has arrived so far, a few reads at most per turn so one client
  // streaming a large request cannot hold up the others; the loop comes
  // back while more is waiting.
  const RequestDecoder::State state = ReadAvailable(conn.fd(), conn.decoder(), 16);
  if (state == RequestDecoder::State::kNeedMore) return;
  if (state == RequestDecoder::State::kDone) {
    conn.Queue(conn.decoder()->result());
  } else {
    conn.Reply(EncodeResponse(Refusal("invalid request")));
  }
}

}  // namespace orvelagent
