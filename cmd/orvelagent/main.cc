// orvelagent: serves the archive controller's status, capture and recover
// actions to local clients of the same user over a private Unix socket.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "orvelagent/agent.h"
#include "orvelagent/cmdline.h"
#include "orvelagent/log.h"
#include "orvelagent/process.h"

using namespace orvelagent;

int main(int argc, char** argv) {
  RememberStartState();

  const char* home = std::getenv("HOME");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParseOutcome parsed =
      ParseCommandLine(args, argc > 0 ? argv[0] : "orvelagent", home ? home : "");
  WriteAll(STDERR_FILENO, parsed.output);
  if (!parsed.command_line) return parsed.exit_status;
  const CommandLine& cl = *parsed.command_line;

  auto agent = New(cl.config);
  if (!agent.ok()) Fatal(agent.status().message());

  if (cl.describe) {
    Log(DescribeLine(agent.value()->Describe()));
    return 0;
  }
  Fatal("serving is not built yet");
}
