#include "orvelagent/cmdline.h"

#include <string>
#include <utility>
#include <vector>

#include "orvelagent/flags.h"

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

std::string DefaultNonWriters() {
  std::string out;
  for (const char* entry : kNonWriters) {
    if (!out.empty()) out += ',';
    out += entry;
  }
  return out;
}

// The shortest lexically equivalent path: no empty or "." elements, ".."
// taking back the element before it (and nothing above the root), no
// trailing slash. Nothing is looked up on disk.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) return ".";
  return out;
}

// home joined with rel; with no home the result stays relative, so New
// turns it away rather than the agent guessing a place.
std::string UnderHome(std::string_view home, std::string_view rel) {
  if (home.empty()) return CleanPath(rel);
  return CleanPath(std::string(home) + "/" + std::string(rel));
}

}  // namespace

std::string DefaultSocket(std::string_view home) {
  return UnderHome(home, ".local/share/tarnwick/agent.sock");
}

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
  if (parsed.outcome == FlagParse::Outcome::kOk) outcome.command_line = std::move(cl);
  return outcome;
}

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
