#include "orvelagent/agent.h"

#include <utility>

#include "orvelagent/json.h"
#include "orvelagent/process.h"
#include "orvelagent/utf8.h"

namespace orvelagent {
namespace {

bool Absolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

// Letters, digits, underscore and hyphen, 1 to 64 of them, nothing else:
// the whole text, so a trailing line feed or NUL fails.
bool jobPattern(const std::string& job) {
  if (job.empty() || job.size() > 64) return false;
  for (char c : job) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                    (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

constexpr size_t kMaxErrorBytes = 2000;

}  // namespace

Result<std::shared_ptr<Agent>> New(const Config& config) {
  if (!Absolute(config.Socket) || !Absolute(config.ArchiveRoot) ||
      !Absolute(config.JournalRoot)) {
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
      "-source-app", SourceApp,   "-source-pg",     SourcePG,
      "-source-es",  SourceES,    "-governance-pg", GovernancePG,
      "-project",    Project,     "-writers",       Writers,
      "-non-writers", NonWriters, "-archive",       ArchiveRoot,
      "-journal",    JournalRoot,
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
  ProcessResult r = RunProcess(ctx, name, args, EnvironWith("ORVELCTL_AGENT=1"));
  return {std::move(r.output), std::move(r.err)};
}

response Agent::execute(const std::shared_ptr<Context>& ctx, const request& req) {
  std::lock_guard<std::mutex> lock(mu);

  response resp;
  resp.Action = req.Action;
  resp.Scope = req.Scope;
  resp.Job = req.Job;

  std::vector<std::string> args;
  if (req.Action == "status") {
    args = {"status"};
  } else if (req.Action == "capture") {
    if (req.Scope != "internal" && req.Scope != "external") {
      resp.Error = "scope must be internal or external";
      return resp;
    }
    if (!req.Job.empty() && !jobPattern(req.Job)) {
      resp.Error = "invalid job id";
      return resp;
    }
    args = {"capture", "-scope", req.Scope};
    if (!req.Job.empty()) {
      args.push_back("-job");
      args.push_back(req.Job);
    }
  } else if (req.Action == "recover") {
    args = {"recover"};
  } else {
    resp.Error = "unsupported action";
    return resp;
  }
  for (std::string& a : config_.declaration()) args.push_back(std::move(a));

  RunOutcome out;
  {
    // Counted from the moment the lock was obtained, not from the request.
    auto bounded = Context::WithTimeout(ctx, std::chrono::nanoseconds(config_.MaxDuration));
    out = config_.run(bounded, config_.Binary, args);
    bounded->Cancel();  // releases its timer before the lock goes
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

}  // namespace orvelagent

namespace orvelagent {

Status Agent::Serve(const std::shared_ptr<Context>&) {
  return Status::Error("serving is not built yet");
}

void Agent::handle(const std::shared_ptr<Context>&, UniqueFd) {}

}  // namespace orvelagent
