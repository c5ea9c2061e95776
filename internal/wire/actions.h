// The actions a client may ask for: the one list that the agent's execute
// and the client both follow, so an action is added or changed here only.
#ifndef ORVEL_WIRE_ACTIONS_H_
#define ORVEL_WIRE_ACTIONS_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wire/protocol.h"

namespace orvelagent {

struct ActionSpec {
  std::string_view name;  // as on the wire and on the controller's command line
  // Takes a scope ("internal" or "external", required) and an optional job
  // identifier; an action that does not ignores both.
  bool scoped;
};

// status, capture, recover.
std::span<const ActionSpec> Actions();

// The action named exactly name (compared with case), or null.
const ActionSpec* FindAction(std::string_view name);

// The rules execute holds a scoped action's scope and job to, for the
// client to apply before it sends anything. A scope is "internal" or
// "external"; a job is 1 to 64 ASCII letters, digits, "_" and "-", the whole
// text, so a trailing line feed or NUL fails.
inline constexpr std::string_view kScopeRule = "internal or external";
inline constexpr std::string_view kJobRule = "1 to 64 ASCII letters, digits, _ and -";
bool ValidScope(std::string_view scope);
bool jobPattern(std::string_view job);

// The controller's arguments for req, which names action: the action's
// name, then for a scoped one "-scope" and the scope, and "-job" and the
// job when one is given. Checking scope and job is the caller's business.
std::vector<std::string> ActionArguments(const ActionSpec& action, const request& req);

}  // namespace orvelagent

#endif  // ORVEL_WIRE_ACTIONS_H_
