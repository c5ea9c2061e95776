// The agent binary's command line as a user meets it: options, describe
// mode, usage listing, log lines and exit statuses. Every case here ends
// before the agent would start serving.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/quote.h"
#include "test_util.h"

namespace orvelagent {
namespace {

// What one agent run produced; out and err hold whatever arrived even when status stays -1 because
// the run could not be started or waited for.
struct Exit {
  int status = -1;  // the exit status, or -1 when the process did not exit
  std::string out;
  std::string err;
};

// Runs the agent with exactly args and env, standard input from the null
// device, and collects both output streams until it exits.
Exit RunAgent(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // Starts with status -1, so every early return after ADD_FAILURE reads as a process that did not
  // exit.
  Exit result;
  int out_fds[2], err_fds[2];
  // O_CLOEXEC keeps the unused pipe ends out of the agent; dup2 clears the flag on the copies
  // placed at 0, 1 and 2, so only those survive exec.
  if (pipe2(out_fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << errno;
    return result;
  }
  UniqueFd out_r(out_fds[0]), out_w(out_fds[1]);
  if (pipe2(err_fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << errno;
    return result;
  }
  UniqueFd err_r(err_fds[0]), err_w(err_fds[1]);
  UniqueFd null_fd(RetryEintr([] { return open("/dev/null", O_RDONLY | O_CLOEXEC); }));
  if (!null_fd) {
    ADD_FAILURE() << "open /dev/null: " << errno;
    return result;
  }

  // argv[0] is both the program's name and the path execve runs.
  std::vector<std::string> argv_s = {ORVELAGENT_BIN};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The copy gives writable strings for the char* array; the child gets exactly this environment
  // and inherits no variable from the test's own.
  std::vector<std::string> env_s = env;
  for (std::string& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << errno;
    return result;
  }
  if (pid == 0) {
    if (dup2(null_fd.get(), 0) < 0 || dup2(out_w.get(), 1) < 0 || dup2(err_w.get(), 2) < 0) {
      _exit(126);
    }
    alarm(60);  // a case that went on to serve would otherwise hang the suite
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent drops its write ends so that read returns end of file once the child closes its
  // copies; without this the loop below would never end.
  out_w.reset();
  err_w.reset();

  struct Stream {
    UniqueFd* fd;
    std::string* text;
  };
  Stream streams[] = {{&out_r, &result.out}, {&err_r, &result.err}};
  // Both pipes are polled together so the child cannot block on a full pipe while the parent waits
  // on the other one. A stream leaves the poll set once its read returns end of file or an error,
  // and the loop ends when both have left.
  for (;;) {
    pollfd pfds[2];
    nfds_t n = 0;
    Stream* open_streams[2];
    for (Stream& s : streams) {
      if (!s.fd->valid()) continue;
      pfds[n] = {s.fd->get(), POLLIN, 0};
      open_streams[n++] = &s;
    }
    if (n == 0) break;
    if (RetryEintr([&] { return poll(pfds, n, -1); }) < 0) {
      ADD_FAILURE() << "poll: " << errno;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      // POLLHUP or POLLERR also sets revents; the read that follows then returns 0 or -1 and
      // closes that stream.
      if (pfds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t got =
          RetryEintr([&] { return read(open_streams[i]->fd->get(), buf, sizeof buf); });
      if (got <= 0) {
        open_streams[i]->fd->reset();
      } else {
        open_streams[i]->text->append(buf, static_cast<size_t>(got));
      }
    }
  }

  // Waits only after both streams have closed; a child killed by the alarm counts as not exited
  // and fails the test.
  int wstatus = 0;
  if (RetryEintr([&] { return waitpid(pid, &wstatus, 0); }) != pid) {
    ADD_FAILURE() << "waitpid: " << errno;
  } else if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else {
    ADD_FAILURE() << "agent did not exit; wait status " << wstatus;
  }
  return result;
}

// The HOME given here is the base of the defaults expected in Usage and kDescribed, for example
// the socket default /home/tester/.local/share/tarnwick/agent.sock.
const std::vector<std::string> kEnv = {"HOME=/home/tester", "PATH=/usr/bin:/bin"};

// The one log line in err, without its date and time.
std::string LogMessage(const std::string& err) {
  // regex_match needs the whole of err to be one stamped line, so a second line or a missing final
  // line feed fails. Static, so it is compiled only once.
  static const std::regex stamped(
      "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ([^\n]*)\n");
  std::smatch m;
  if (!std::regex_match(err, m, stamped)) {
    ADD_FAILURE() << "not one log line: " << err;
    return "";
  }
  return m[1].str();
}

// Must match the agent's output byte for byte: options in alphabetical order, each description on
// its own tab-indented line, and home-based defaults following kEnv.
std::string Usage() {
  return std::string("Usage of ") + ORVELAGENT_BIN + ":\n" +
         "  -archive string\n"
         "    \tsealed artifact root (default \"/home/tester/.local/share/tarnwick/library\")\n"
         "  -binary string\n"
         "    \torvelctl binary this agent executes (default " +
         Quote(ORVELAGENT_DEFAULT_BINARY) + ")\n" +
         "  -describe\n"
         "    \tprint the fixed configuration and exit\n"
         "  -governance-pg string\n"
         "    \tgovernance PostgreSQL container (default \"tarnwick-p1-postgres-1\")\n"
         "  -journal string\n"
         "    \tfreeze journal root (default \"/home/tester/.local/share/tarnwick/freeze\")\n"
         "  -max-duration duration\n"
         "    \tupper bound for one operation (default 10m0s)\n"
         "  -non-writers string\n"
         "    \tservice=reason for every other project service (default \"" +
         std::string(testutil::kDefaultNonWriters) +
         "\")\n"
         "  -project string\n"
         "    \tCompose project owning the writers (default \"rovaved071full\")\n"
         "  -socket string\n"
         "    \tunix socket for capture requests (default "
         "\"/home/tester/.local/share/tarnwick/agent.sock\")\n"
         "  -source-app string\n"
         "    \tsource container describing the stack (default \"VORIrev-app\")\n"
         "  -source-es string\n"
         "    \tsource Elasticsearch container (default \"VORIrev-elasticsearch\")\n"
         "  -source-pg string\n"
         "    \tsource PostgreSQL container (default \"VORIrev-postgres\")\n"
         "  -writers string\n"
         "    \tdeclared writer services (default \"app\")\n";
}

// The keys appear in alphabetical order, with the defaults that kEnv's HOME yields.
constexpr char kDescribed[] =
    "orvel agent config: map["
    "archive_root:/home/tester/.local/share/tarnwick/library "
    "journal_root:/home/tester/.local/share/tarnwick/freeze "
    "project:rovaved071full "
    "scope_choice:request may select internal or external only "
    "socket:/home/tester/.local/share/tarnwick/agent.sock "
    "writers:app]";

// Each spelling must exit 0, print nothing on standard output and log exactly the configuration
// line.
TEST(CliTest, DescribePrintsTheConfiguration) {
  // A separate "false" ends the options instead of turning describe off.
  for (const auto& args :
       {std::vector<std::string>{"-describe"}, std::vector<std::string>{"-describe", "false"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    Exit e = RunAgent(args, kEnv);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.out, "");
    EXPECT_EQ(LogMessage(e.err), kDescribed);
  }
}

// Status 1 with one log line and no usage text; a missing or empty HOME fails the same
// absolute-path check as an explicit relative -socket.
TEST(CliTest, RejectedConfigurationIsFatal) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string message;
  };
  const Case cases[] = {
      {{"-max-duration=31m"}, kEnv, "orvel agent duration bound is invalid"},
      // Validation comes before describe mode prints anything.
      {{"-socket", "agent.sock", "-describe"}, kEnv, "orvel agent paths must be absolute"},
      {{"-describe"}, {"PATH=/usr/bin:/bin"}, "orvel agent paths must be absolute"},
      {{"-describe"}, {"HOME=", "PATH=/usr/bin:/bin"}, "orvel agent paths must be absolute"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + " " + testing::PrintToString(c.env));
    Exit e = RunAgent(c.args, c.env);
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.out, "");
    EXPECT_EQ(LogMessage(e.err), c.message);
  }
}

// An unparsable value exits 2, with the error message followed by the full usage text, all on
// standard error.
TEST(CliTest, BadValuePrintsMessageAndUsage) {
  Exit e = RunAgent({"-max-duration=10x"}, kEnv);
  EXPECT_EQ(e.status, 2);
  EXPECT_EQ(e.out, "");
  EXPECT_EQ(e.err, "invalid value \"10x\" for flag -max-duration: parse error\n" + Usage());
}

// Both spellings exit 0 with the usage text on standard error and nothing on standard output.
TEST(CliTest, HelpPrintsUsageOnly) {
  for (const char* help : {"-h", "--help"}) {
    Exit e = RunAgent({help}, kEnv);
    EXPECT_EQ(e.status, 0) << help;
    EXPECT_EQ(e.out, "") << help;
    EXPECT_EQ(e.err, Usage()) << help;
  }
}

}  // namespace
}  // namespace orvelagent
