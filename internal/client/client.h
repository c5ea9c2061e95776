// The client's side of one exchange with the agent: its command line, the
// request it sends, the one round trip over the socket, and the verdict it
// reads from the response line. The response line itself is relayed
// unchanged; the client never rewrites what the agent said.
#ifndef ORVEL_CLIENT_CLIENT_H_
#define ORVEL_CLIENT_CLIENT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/status.h"
#include "wire/protocol.h"

namespace orvelagent {

// Longer than the longest connection deadline any agent can have (its
// -max-duration, at most 30 minutes, plus 30 seconds), so a default client
// never gives up on an answer the agent is still allowed to send.
inline constexpr Duration kClientTimeout = 31 * kMinute;

// The client's exit statuses.
inline constexpr int kClientOK = 0;           // the response says "ok":true
inline constexpr int kClientRefused = 1;      // any other response
inline constexpr int kClientUsage = 2;        // the command line is wrong
inline constexpr int kClientUnreachable = 3;  // no response came
inline constexpr int kClientWrongAgent = 4;   // another user listens: nothing sent

// Names the agent's socket when -socket is not given.
inline constexpr std::string_view kSocketVariable = "ORVELAGENT_SOCKET";

struct ClientCommand {
  std::string socket;
  Duration timeout = 0;
  request req;  // Action, and Scope and Job for a capture
};

struct ClientParse {
  // Set when there is a request to send; otherwise exit with exit_status.
  std::optional<ClientCommand> command;
  int exit_status = kClientOK;  // kClientOK after help, kClientUsage after an error
  // For standard output: the usage listing for -h, the version line for
  // -version. Asked for, so not a diagnostic.
  std::string out;
  // For standard error: a message line, which says what to change, and the
  // usage listing.
  std::string err;
};

// Parses "[-socket PATH] [-timeout DURATION] status | capture -scope SCOPE
// [-job ID] | recover", or -h, or -version (args without the program
// name): a known action, a scope for a capture, nothing after the action's
// own options, and a scope and job that the agent's own rules accept.
// program is argv[0] as invoked; home is $HOME and socket_env is
// $ORVELAGENT_SOCKET ("" when unset), which names the socket when -socket
// is absent (the default under home otherwise); version is what -version
// prints after "orvelagent-client ".
ClientParse ParseClientCommandLine(const std::vector<std::string>& args, std::string_view program,
                                   std::string_view home, std::string_view socket_env,
                                   std::string_view version);

// The request as one compact JSON object without a line feed: "action"
// always, "scope" and "job" when not empty. Every value is quoted by the
// wire's JSON quoting, never pasted in.
std::string EncodeRequest(const request& r);

// True when line is a JSON object whose first member is "ok" with the value
// true, which is how the agent starts every successful response. White
// space between tokens is allowed; anything else reads as not ok.
bool ResponseOK(std::string_view line);

// True when line is the agent's "operation failed" answer: the controller
// failed without a message it could pass on, so the user needs to be told
// where to look.
bool OperationFailed(std::string_view line);

// Connects to socket, sends request followed by a line feed, and returns
// the response line without its line feed: the bytes up to the first line
// feed, or up to the end of the stream when none comes. Fails, with a
// message that names the socket, when the socket cannot be reached, the
// connection ends before any byte of a response, or timeout passes first.
// Before anything is sent, it asks the kernel who listens: a process of
// another user than this one's effective user id (or one whose user cannot
// be told) is refused, with a message that names both user ids, nothing
// sent, and *wrong_agent (when given) set to true.
Result<std::string> RoundTrip(const std::string& socket, std::string_view request, Duration timeout,
                              bool* wrong_agent = nullptr);

}  // namespace orvelagent

#endif  // ORVEL_CLIENT_CLIENT_H_
