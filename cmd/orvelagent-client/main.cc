// orvelagent-client: sends one request to the orvel agent and relays its
// response line on standard output; the exit status says how it went, so
// scripts need not parse the line to know.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.h"
#include "client/client.h"

using namespace orvelagent;

namespace {

// The agent passes on the controller's own message when there is one; this
// answer means there was none, and the causes are all on the agent's side.
constexpr char kOperationFailedHint[] =
    "orvelagent-client: the controller gave no message: see the agent's log "
    "(journalctl --user -u orvelagent) for a controller it cannot run, its -binary for which "
    "controller it runs, and its -max-duration for the time bound that stops it\n";

}  // namespace

int main(int argc, char** argv) {
  const char* home = std::getenv("HOME");
  const char* socket_env = std::getenv(std::string(kSocketVariable).c_str());
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ClientParse parsed =
      ParseClientCommandLine(args, argc > 0 ? argv[0] : "orvelagent-client", home ? home : "",
                             socket_env ? socket_env : "", ORVELAGENT_VERSION);
  WriteAll(STDOUT_FILENO, parsed.out);
  WriteAll(STDERR_FILENO, parsed.err);
  if (!parsed.command) return parsed.exit_status;
  const ClientCommand& cmd = *parsed.command;

  bool wrong_agent = false;
  Result<std::string> line =
      RoundTrip(cmd.socket, EncodeRequest(cmd.req), cmd.timeout, &wrong_agent);
  if (!line.ok()) {
    WriteAll(STDERR_FILENO, "orvelagent-client: " + line.status().message() + "\n");
    return wrong_agent ? kClientWrongAgent : kClientUnreachable;
  }
  WriteAll(STDOUT_FILENO, line.value() + "\n");
  if (OperationFailed(line.value())) WriteAll(STDERR_FILENO, kOperationFailedHint);
  return ResponseOK(line.value()) ? kClientOK : kClientRefused;
}
