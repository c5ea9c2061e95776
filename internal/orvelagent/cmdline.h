// The agent's command line: its options with their built-in defaults, turned
// into a Config.
#ifndef ORVELAGENT_CMDLINE_H_
#define ORVELAGENT_CMDLINE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvelagent/agent.h"

namespace orvelagent {

struct CommandLine {
  Config config;  // Run is never set here
  bool describe = false;
};

struct ParseOutcome {
  // Set when the program goes on; otherwise exit with exit_status.
  std::optional<CommandLine> command_line;
  int exit_status = 0;
  // What to write to standard error first (a message line and the usage
  // listing, or the usage listing alone for -h).
  std::string output;
};

// args are the arguments after the program name; program is argv[0] as
// invoked; home is $HOME ("" when unset).
ParseOutcome ParseCommandLine(const std::vector<std::string>& args, std::string_view program,
                              std::string_view home);

// "orvel agent config: map[k:v ...]" for describe mode.
std::string DescribeLine(const std::map<std::string, std::string>& described);

}  // namespace orvelagent

#endif  // ORVELAGENT_CMDLINE_H_
