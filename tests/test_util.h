// Helpers for tests that run the real agent binary with the stand-in
// controller: private short directories under /tmp, a started agent, and
// one-exchange clients.
#ifndef ORVELAGENT_TESTS_TEST_UTIL_H_
#define ORVELAGENT_TESTS_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "testing/temp_dir.h"

namespace testutil {

// The built-in non-writer declaration, written out here rather than taken
// from the code, so that any change to it is seen.
inline constexpr char kDefaultNonWriters[] =
    "frontend=UI only; no knowledge writes,"
    "mcp=read-only MCP server,"
    "pellam-target=alpine placeholder; no knowledge writes,"
    "docreader=parse RPC service; app persists parse output and settlement requires zero "
    "pending ops,"
    "elasticsearch=search store; not an initiator,"
    "postgres=database store; not an initiator,"
    "redis=queue/cache store; not an initiator,"
    "neo4j=graph store; not an initiator,"
    "langfuse-web=LLM observability UI,"
    "langfuse-worker=LLM observability worker; own storage,"
    "langfuse-clickhouse=observability store,"
    "langfuse-minio=observability object store,"
    "langfuse-db-init=one-shot init; exited,"
    "searxng=read-only search proxy,"
    "searxng-init=one-shot init; exited";

using orveltest::TempDir;

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

// The real agent binary, started with args and the test's environment plus
// env (entries "K=V"; an entry "K" alone removes K). Its standard error goes
// to a file that Stderr() reads.
class AgentProcess {
 public:
  // Signals in ignore start out ignored in the agent, as under nohup.
  AgentProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::string& stderr_path, const std::vector<int>& ignore = {});
  ~AgentProcess();  // kills the agent if it still runs
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }
  // True once the agent serves on socket: its readiness notice has come,
  // which it sends only once its loop and its operation worker exist, so
  // counts of its descriptors and threads taken then are final. When the
  // test gave the agent a NOTIFY_SOCKET of its own, the socket file's final
  // mode is the sign instead (seen without connecting to it). False if the
  // agent exited first (or a generous safety bound passed).
  bool WaitListening(const std::string& socket);
  // The exit status, or 128 + signal number; -1 if it did not end within a
  // generous safety bound.
  int Wait();
  void Signal(int sig);
  std::string Stderr() const;

 private:
  bool Exited();

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string stderr_path_;
  orvelagent::UniqueFd ready_;  // stands in for the service manager
};

// How a program run by RunProgram ended, and what it wrote.
struct ProgramResult {
  // The exit status, 128 + signal number, or -1 when it could not be run
  // or did not end within a generous safety bound (it is killed then).
  int status = -1;
  std::string out;
  std::string err;
};

// Runs argv (argv[0] a path) with the test's environment plus env, as for
// AgentProcess, and the null device as standard input; waits for it to end.
ProgramResult RunProgram(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env = {});

// Connects to a Unix socket; an invalid fd on failure.
orvelagent::UniqueFd Connect(const std::string& socket);
// Everything the peer sends until it closes.
std::string ReadToEnd(int fd);
// Sends request, half-closes, and returns the whole answer.
std::string Exchange(const std::string& socket, const std::string& request);

// A datagram socket bound to address: a path, or an abstract address
// written with a leading '@'. An invalid fd on failure.
orvelagent::UniqueFd BindDatagram(const std::string& address);
// The next datagram on fd; nullopt when none is queued yet (wait false) or
// none came within a generous safety bound (wait true).
std::optional<std::string> ReceiveDatagram(int fd, bool wait);

// Descriptors, threads and child processes of pid right now.
int CountFds(pid_t pid);
// Of its descriptors, the sockets only: an operation's own (pipes, timers)
// come and go as it runs, its connections do not.
int CountSockets(pid_t pid);
int CountThreads(pid_t pid);
std::vector<pid_t> Children(pid_t pid);

// Polls cond every few milliseconds for up to a generous safety bound.
bool Eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds bound = std::chrono::seconds(20));

// A test with a private directory of its own and an agent on dir/s/a.sock
// that runs the stand-in controller with a one-minute bound.
class StandinAgentTest : public ::testing::Test {
 protected:
  // Started with env added to the test's environment, and serving.
  std::unique_ptr<AgentProcess> StartListening(std::vector<std::string> env);
  // Sends all of bytes at once, or fails the test.
  static void Send(int fd, const std::string& bytes);

  TempDir dir_;
  std::string socket_ = dir_ / "s/a.sock";
};

}  // namespace testutil

#endif  // ORVELAGENT_TESTS_TEST_UTIL_H_
