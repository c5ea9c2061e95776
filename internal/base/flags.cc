/*
 * FlagSet's definers store each default into the caller's variable at once and register an Option,
 * with a typed pointer to that variable, in a map sorted by name. Parse walks the arguments left
 * to right, finds each name in that map and writes through the pointer via Set, so earlier options
 * stay set when a later one fails. Usage renders the same map, and a failed Parse embeds it in its
 * output with exit status 2. Options must be defined before Parse or Usage, as both read only the
 * map.
 */
#include "base/flags.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/duration.h"
#include "base/quote.h"

namespace orvelagent {
namespace {

// Duration and boolean values only ever say this, whatever was wrong: the
// value itself is already quoted in the message.
constexpr char kParseError[] = "parse error";

// Splits a back-quoted word out of help: the word names the option's value
// and stays in the text without its quotes. A lone back quote is plain text.
std::pair<std::string, std::string> UnquoteHelp(const std::string& help) {
  // Only the first pair of back quotes counts: "read from `path` instead" gives "path" and "read
  // from path instead"; without a closing quote the help is returned unchanged with no word.
  const size_t open = help.find('`');
  if (open != std::string::npos) {
    const size_t close = help.find('`', open + 1);
    if (close != std::string::npos) {
      std::string word = help.substr(open + 1, close - open - 1);
      return {word, help.substr(0, open) + word + help.substr(close + 1)};
    }
  }
  return {"", help};
}

}  // namespace

// Exact matches only, so "tRUE" or " true" are errors.
Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return Status::Error("invalid syntax");
}

// The default text stays unquoted here; Usage quotes string defaults when it prints them.
void FlagSet::String(std::string name, std::string* target, std::string def, std::string help) {
  *target = def;
  Define(std::move(name), Option{Kind::kString, target, std::move(help), std::move(def)});
}

void FlagSet::Duration(std::string name, std::int64_t* target, std::int64_t def, std::string help) {
  *target = def;
  // The default is formatted once, so Usage shows 90 seconds as "1m30s" and IsZeroDefault can
  // compare text against "0s".
  Define(std::move(name), Option{Kind::kDuration, target, std::move(help), FormatDuration(def)});
}

void FlagSet::Bool(std::string name, bool* target, bool def, std::string help) {
  *target = def;
  Define(std::move(name), Option{Kind::kBool, target, std::move(help), def ? "true" : "false"});
}

// Names Parse could never reach are refused: Parse rejects a name starting with '-' and splits at
// '=', so such an option would be dead.
void FlagSet::Define(std::string name, Option option) {
  if (name.empty() || name[0] == '-' || name.find('=') != std::string::npos ||
      options_.count(name) != 0) {
    std::fprintf(stderr, "option %s defined twice or badly named\n", Quote(name).c_str());
    std::abort();
  }
  options_.emplace(std::move(name), std::move(option));
}

// On a bad value the variable is left as it was; the reason is always kParseError because the
// callers already quote the value in their message.
Status FlagSet::Set(const Option& option, const std::string& value) {
  switch (option.kind) {
    case Kind::kString: *std::get<std::string*>(option.target) = value; return Status();
    case Kind::kDuration: {
      Result<std::int64_t> d = ParseDuration(value);
      if (!d.ok()) return Status::Error(kParseError);
      *std::get<std::int64_t*>(option.target) = d.value();
      return Status();
    }
    case Kind::kBool: {
      Result<bool> b = ParseBool(value);
      if (!b.ok()) return Status::Error(kParseError);
      *std::get<bool*>(option.target) = b.value();
      return Status();
    }
  }
  // Reached only for a kind outside the three enumerators.
  return Status::Error(kParseError);
}

// Decides whether the listing omits "(default ...)": the empty string, a zero duration and false.
bool FlagSet::IsZeroDefault(const Option& option) {
  switch (option.kind) {
    case Kind::kString: return option.def_text.empty();
    case Kind::kDuration: return option.def_text == "0s";
    case Kind::kBool: return option.def_text == "false";
  }
  return false;
}

FlagParse FlagSet::Parse(const std::vector<std::string>& args) {
  FlagParse result;
  // Each failure returns a copy of result with the message, its line feed and the usage listing;
  // nothing is printed here.
  const auto fail = [&](std::string message) {
    result.outcome = FlagParse::Outcome::kError;
    result.exit_status = 2;
    result.output = message + "\n" + Usage();
    result.error = std::move(message);
    return result;
  };

  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" and anything not starting with '-' are positional.
    if (arg.size() < 2 || arg[0] != '-') break;
    // One or two dashes mean the same; "--name=x" and "-name=x" set the same option.
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is dropped
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    // "---v" leaves "-v" and "-=x" leaves "=x", neither of which a defined name can match, so both
    // are syntax errors.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    // Advanced before any value is read, so i now indexes the argument that may serve as the
    // value.
    ++i;

    bool has_value = false;
    std::string value;
    // The search starts after the first character, which is known not to be '='; the split is at
    // the first '=', so "-name=a=b" gives the value "a=b".
    if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      has_value = true;
      name.resize(eq);
    }

    auto it = options_.find(name);
    if (it == options_.end()) {
      // Help is only a fallback for names not defined, so a program may define its own "help"
      // option; any "=value" after help is ignored.
      if (name == "help" || name == "h") {
        result.outcome = FlagParse::Outcome::kHelp;
        result.output = Usage();
        return result;
      }
      return fail("flag provided but not defined: -" + name);
    }
    const Option& option = it->second;

    // Without "=", a boolean becomes true and the next argument stays positional: "-v false"
    // leaves "false" in remaining.
    if (option.kind == Kind::kBool) {
      // A boolean never takes the next argument as its value.
      if (has_value) {
        if (Status s = Set(option, value); !s.ok()) {
          return fail("invalid boolean value " + Quote(value) + " for -" + name + ": " +
                      s.message());
        }
      } else if (Status s = Set(option, "true"); !s.ok()) {
        return fail("invalid boolean flag " + name + ": " + s.message());
      }
      continue;
    }
    // Non-boolean options take the next argument whatever it looks like, so "-name -v" sets name
    // to "-v".
    if (!has_value && i < args.size()) {
      value = args[i++];  // even when it starts with '-'
      has_value = true;
    }
    if (!has_value) return fail("flag needs an argument: -" + name);
    if (Status s = Set(option, value); !s.ok()) {
      return fail("invalid value " + Quote(value) + " for flag -" + name + ": " + s.message());
    }
  }
  // i stops at the first positional argument or just past a dropped "--".
  result.remaining.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, option] : options_) {
    // Without a back-quoted word, strings and durations get a generic word and booleans get none.
    auto [word, help] = UnquoteHelp(option.help);
    if (word.empty()) {
      if (option.kind == Kind::kString) word = "string";
      if (option.kind == Kind::kDuration) word = "duration";
    }
    std::string entry = "  -" + name;
    if (!word.empty()) entry += " " + word;
    // A one-letter boolean keeps its help on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    // Each line of multi-line help is indented like the first.
    for (char c : help) {
      entry += c;
      if (c == '\n') entry += "    \t";
    }
    if (!IsZeroDefault(option)) {
      entry += " (default ";
      // String defaults are quoted so that empty, blank or control characters stay visible, e.g. a
      // tab becomes \t.
      entry += option.kind == Kind::kString ? Quote(option.def_text) : option.def_text;
      entry += ")";
    }
    out += entry;
    out += "\n";
  }
  return out;
}

}  // namespace orvelagent
