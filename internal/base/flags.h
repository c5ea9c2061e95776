// A command-line option set: text, duration and boolean options bound to the
// caller's variables, parsed the conventional way ("-name value",
// "--name=value", "-flag", "-flag=false", "--" ends the options), with the
// conventional messages and usage listing. Parse returns what to print and
// the exit status instead of exiting, so the caller decides.
//
// Not thread-safe; a set is built and parsed by one thread, once.
#ifndef ORVEL_BASE_FLAGS_H_
#define ORVEL_BASE_FLAGS_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/status.h"

namespace orvelagent {

struct FlagParse {
  enum class Outcome {
    kOk,     // go on with the values and the remaining arguments
    kHelp,   // -h or -help asked for the usage listing
    kError,  // the arguments did not parse
  };
  Outcome outcome = Outcome::kOk;
  // 0 unless the arguments did not parse, then 2.
  int exit_status = 0;
  // The one-line message of a failed parse, without its line feed.
  std::string error;
  // For standard error: the message line and the usage listing after a
  // failed parse, the usage listing alone for help, nothing otherwise.
  std::string output;
  // The arguments after the options, when the parse succeeded.
  std::vector<std::string> remaining;
};

class FlagSet {
 public:
  // program is the name the usage listing shows, argv[0] as invoked.
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each of these stores def in *target at once and binds the option name
  // to *target, which must outlive the set. name must be new to the set,
  // must not be empty, start with '-' or contain '='; the process aborts
  // otherwise, as that is a programming error. In help, a word between
  // back quotes names the option's value in the listing.
  void String(std::string name, std::string* target, std::string def, std::string help);
  void Duration(std::string name, std::int64_t* target, std::int64_t def, std::string help);
  void Bool(std::string name, bool* target, bool def, std::string help);

  // Parses args (the arguments after the program name), storing values as
  // options are met: on failure, options before the faulty one are set.
  FlagParse Parse(const std::vector<std::string>& args);

  // "Usage of <program>:" and one entry per option, sorted by name.
  std::string Usage() const;

 private:
  enum class Kind { kString, kDuration, kBool };
  struct Option {
    Kind kind;
    std::variant<std::string*, std::int64_t*, bool*> target;
    std::string help;
    std::string def_text;  // the default as the listing prints it, unquoted
  };

  void Define(std::string name, Option option);
  // Stores value into option's variable; the error when it is not valid.
  static Status Set(const Option& option, const std::string& value);
  static bool IsZeroDefault(const Option& option);

  std::string program_;
  std::map<std::string, Option> options_;  // sorted by name, as listed
};

// "1", "t", "T", "TRUE", "true", "True" and their "0", "f", "F", "FALSE",
// "false", "False" counterparts; anything else is an error.
Result<bool> ParseBool(std::string_view s);

}  // namespace orvelagent

#endif  // ORVEL_BASE_FLAGS_H_
