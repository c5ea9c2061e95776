/*
 * Builds the agent's Config from command-line options through a FlagSet, binding each option to a
 * Config field with a built-in default, and renders the describe-mode line. The path defaults come
 * from the home directory, and the non-writer default is joined from a fixed table. The parse
 * result carries the CommandLine only when flag parsing succeeds. Help or an error leaves only the
 * exit status and the text to print.
 */
#include "orvelagent/cmdline.h"

#include <string>
#include <utility>
#include <vector>

#include "base/flags.h"
#include "base/path.h"
#include "wire/protocol.h"

namespace orvelagent {
namespace {

// Every other service of the default project, each with why it never
// writes knowledge; the controller checks this against the project.
constexpr const char* kNonWriters[] = {
    "frontend=UI only; no knowledge writes",
    "mcp=read-only MCP server",
    "pellam-target=alpine placeholder; no knowledge writes",
    ("docreader=parse RPC service; app persists parse output and settlement requires zero "
     "pending ops"),
    "elasticsearch=search store; not an initiator",
    "postgres=database store; not an initiator",
    "redis=queue/cache store; not an initiator",
    "neo4j=graph store; not an initiator",
    "langfuse-web=LLM observability UI",
    "langfuse-worker=LLM observability worker; own storage",
    "langfuse-clickhouse=observability store",
    "langfuse-minio=observability object store",
    "langfuse-db-init=one-shot init; exited",
    "searxng=read-only search proxy",
    "searxng-init=one-shot init; exited",
};

// Joins the table in order with bare commas. No entry contains a comma, though entries do contain
// spaces and semicolons, so the joined value stays a comma-separated list of service=reason pairs.
std::string DefaultNonWriters() {
  std::string out;
  for (const char* entry : kNonWriters) {
    if (!out.empty()) out += ',';
    out += entry;
  }
  return out;
}

}  // namespace

// Each option's default is written into c before parsing, and any value given on the command line
// overwrites it unchanged. Relative or empty results are left for New to refuse.
ParseOutcome ParseCommandLine(const std::vector<std::string>& args, std::string_view program,
                              std::string_view home) {
  CommandLine cl;
  Config& c = cl.config;
  FlagSet flags{std::string(program)};
  flags.String("socket", &c.Socket, DefaultSocket(home), "unix socket for capture requests");
  flags.String("binary", &c.Binary, ORVELAGENT_DEFAULT_BINARY,
               "orvelctl binary this agent executes");
  flags.String("archive", &c.ArchiveRoot, UnderHome(home, ".local/share/tarnwick/library"),
               "sealed artifact root");
  flags.String("journal", &c.JournalRoot, UnderHome(home, ".local/share/tarnwick/freeze"),
               "freeze journal root");
  flags.String("source-app", &c.SourceApp, "VORIrev-app", "source container describing the stack");
  flags.String("source-pg", &c.SourcePG, "VORIrev-postgres", "source PostgreSQL container");
  flags.String("source-es", &c.SourceES, "VORIrev-elasticsearch", "source Elasticsearch container");
  flags.String("governance-pg", &c.GovernancePG, "tarnwick-p1-postgres-1",
               "governance PostgreSQL container");
  flags.String("project", &c.Project, "rovaved071full", "Compose project owning the writers");
  flags.String("writers", &c.Writers, "app", "declared writer services");
  flags.String("non-writers", &c.NonWriters, DefaultNonWriters(),
               "service=reason for every other project service");
  flags.Duration("max-duration", &c.MaxDuration, 10 * kMinute, "upper bound for one operation");
  flags.Bool("describe", &cl.describe, false, "print the fixed configuration and exit");

  // Whatever follows the options is ignored.
  FlagParse parsed = flags.Parse(args);
  ParseOutcome outcome;
  outcome.exit_status = parsed.exit_status;
  outcome.output = std::move(parsed.output);
  // cl is handed out only on kOk. On help or an error, command_line stays empty and the caller
  // uses exit_status and output.
  if (parsed.outcome == FlagParse::Outcome::kOk) outcome.command_line = std::move(cl);
  return outcome;
}

// Keys come out in ascending std::map order as key:value, with one space between pairs and nothing
// escaped. For example, {a:"", b:"two words"} gives map[a: b:two words].
std::string DescribeLine(const std::map<std::string, std::string>& described) {
  std::string line = "orvel agent config: map[";
  bool first = true;
  for (const auto& [key, value] : described) {
    if (!first) line += ' ';
    first = false;
    line += key;
    line += ':';
    line += value;
  }
  line += ']';
  return line;
}

}  // namespace orvelagent
