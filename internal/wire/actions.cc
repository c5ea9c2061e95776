/*
 * Keeps the fixed table of actions, finds one by exact name with a linear scan, checks a scoped
 * request's scope and job, and builds the controller's argument list from a request.
 */
#include "wire/actions.h"

namespace orvelagent {
namespace {

constexpr ActionSpec kActions[] = {
    {"status", false},
    {"capture", true},
    {"recover", false},
};

}  // namespace

std::span<const ActionSpec> Actions() { return kActions; }

const ActionSpec* FindAction(std::string_view name) {
  for (const ActionSpec& a : kActions) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

bool ValidScope(std::string_view scope) { return scope == "internal" || scope == "external"; }

bool jobPattern(std::string_view job) {
  // Length is checked first, so an empty or overlong job fails before any character is examined.
  if (job.empty() || job.size() > 64) return false;
  for (char c : job) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string> ActionArguments(const ActionSpec& action, const request& req) {
  std::vector<std::string> args{std::string(action.name)};
  if (action.scoped) {
    args.insert(args.end(), {"-scope", req.Scope});
    // The scope is always passed for a scoped action, but an empty job adds nothing.
    if (!req.Job.empty()) args.insert(args.end(), {"-job", req.Job});
  }
  return args;
}

}  // namespace orvelagent
