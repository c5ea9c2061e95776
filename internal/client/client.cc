#include "client/client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <utility>

#include "base/deadline.h"
#include "base/duration.h"
#include "base/fd.h"
#include "base/flags.h"
#include "base/json.h"
#include "base/quote.h"
#include "wire/actions.h"

namespace orvelagent {
namespace {

using Clock = std::chrono::steady_clock;

// "Actions, one per call:" and one line per action, from the agent's own
// table.
std::string ActionsListing() {
  std::string out = "Actions, one per call:\n";
  for (const ActionSpec& a : Actions()) {
    out += "  " + std::string(a.name);
    if (a.scoped) out += " -scope internal|external [-job ID]";
    out += '\n';
  }
  return out;
}

// "status, capture or recover".
std::string ActionNames() {
  std::string out;
  const auto actions = Actions();
  for (size_t i = 0; i < actions.size(); ++i) {
    if (i > 0) out += i + 1 == actions.size() ? " or " : ", ";
    out += actions[i].name;
  }
  return out;
}

// "usage: oc [-socket PATH] [-timeout DURATION] status | capture ... | recover".
std::string Synopsis(std::string_view program) {
  std::string out = "usage: " + std::string(program) + " [-socket PATH] [-timeout DURATION] ";
  const auto actions = Actions();
  for (size_t i = 0; i < actions.size(); ++i) {
    if (i > 0) out += " | ";
    out += actions[i].name;
    if (actions[i].scoped) out += " -scope internal|external [-job ID]";
  }
  return out + "\n";
}

// The action that takes -scope and -job.
std::string_view ScopedAction() {
  for (const ActionSpec& a : Actions()) {
    if (a.scoped) return a.name;
  }
  return "";
}

// now + timeout, saturating: a huge -timeout means waiting for ever, not an
// overflow into the past.
Clock::time_point DeadlineAfter(Duration timeout) {
  const Clock::time_point now = Clock::now();
  const auto room = Clock::time_point::max() - now;
  const std::chrono::nanoseconds wanted(timeout);
  if (wanted >= room) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(wanted);
}

// Waits until fd is ready for events; false once deadline has passed first.
// A poll failure other than EINTR counts as ready, so the next call on fd
// reports the real error.
bool WaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const int ms = MillisUntil(deadline);
    if (ms == 0) return false;
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, ms);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;
  }
}

timeval TimevalUntil(Clock::time_point deadline) {
  const int ms = MillisUntil(deadline);
  // Zero would mean no limit at all; a deadline already due gets the
  // smallest wait instead.
  if (ms == 0) return timeval{0, 1};
  return timeval{ms / 1000, static_cast<suseconds_t>(ms % 1000) * 1000};
}

// The option named by the flag parser's "not defined" message; "" for any
// other message.
std::string_view UndefinedOption(std::string_view error) {
  constexpr std::string_view kUndefined = "flag provided but not defined: -";
  return error.starts_with(kUndefined) ? error.substr(kUndefined.size()) : std::string_view();
}

// What to write instead when a known option is in the wrong place: the
// parser's message says only what it met. action is "" before the action.
std::string Advice(std::string_view option, std::string_view action, std::string_view program) {
  if (option == "socket" || option == "timeout" || option == "version") {
    return "; options come before the action, as in " + std::string(program) + " -" +
           std::string(option) + " ... " + std::string(action.empty() ? "status" : action);
  }
  if (option == "scope" || option == "job") {
    const std::string scoped(ScopedAction());
    return "; -scope and -job come after " + scoped + ", as in " + std::string(program) + " " +
           scoped + " -scope internal -job ID";
  }
  return "";
}

}  // namespace

ClientParse ParseClientCommandLine(const std::vector<std::string>& args, std::string_view program,
                                   std::string_view home, std::string_view socket_env,
                                   std::string_view version) {
  ClientCommand cmd;
  bool show_version = false;
  FlagSet flags{std::string(program)};
  // The listing shows the default that applies now, the variable's value
  // when it is set.
  flags.String("socket", &cmd.socket,
               socket_env.empty() ? DefaultSocket(home) : std::string(socket_env),
               "connect to the agent's socket at `PATH`; without -socket, $" +
                   std::string(kSocketVariable) + " when set, else the default");
  flags.Duration("timeout", &cmd.timeout, kClientTimeout,
                 "wait at most `DURATION` for the response");
  flags.Bool("version", &show_version, false, "print the version and exit");

  std::string scope;
  std::string job;
  FlagSet capture{std::string(program) + " " + std::string(ScopedAction())};
  capture.String("scope", &scope, "", "`SCOPE` of the capture: internal or external");
  capture.String("job", &job, "", "optional job `ID`: " + std::string(kJobRule));

  const std::string usage = Synopsis(program) + flags.Usage() + ActionsListing() + capture.Usage();
  ClientParse out;
  auto help = [&] {
    out.out = usage;
    return out;
  };
  auto fail = [&](const std::string& message) {
    out.exit_status = kClientUsage;
    out.err = message + "\n" + usage;
    return out;
  };
  FlagParse parsed = flags.Parse(args);
  if (parsed.outcome == FlagParse::Outcome::kHelp) return help();
  if (parsed.outcome == FlagParse::Outcome::kError) {
    if (parsed.error.starts_with("invalid value ") &&
        parsed.error.find(" for flag -timeout: ") != std::string::npos) {
      return fail(parsed.error + "; a duration needs a unit, such as 30s, 5m or 1h30m");
    }
    return fail(parsed.error + Advice(UndefinedOption(parsed.error), "", program));
  }
  if (show_version) {
    out.out = "orvelagent-client " + std::string(version) + "\n";
    return out;
  }
  if (cmd.timeout <= 0) return fail("-timeout must be greater than zero");
  if (parsed.remaining.empty()) return fail("missing action: " + ActionNames());

  const std::string& action = parsed.remaining[0];
  std::vector<std::string> rest(parsed.remaining.begin() + 1, parsed.remaining.end());
  const ActionSpec* spec = FindAction(action);
  if (spec == nullptr) {
    return fail("unknown action " + Quote(action) + ": want " + ActionNames());
  }
  if (spec->scoped) {
    FlagParse capture_parsed = capture.Parse(rest);
    if (capture_parsed.outcome == FlagParse::Outcome::kHelp) return help();
    if (capture_parsed.outcome == FlagParse::Outcome::kError) {
      return fail(capture_parsed.error +
                  Advice(UndefinedOption(capture_parsed.error), action, program));
    }
    rest = std::move(capture_parsed.remaining);
    if (scope.empty()) return fail(action + " needs -scope internal or external");
    // Refused here as the agent would refuse it, without a connection.
    if (!ValidScope(scope)) {
      return fail("invalid -scope " + Quote(scope) + ": want " + std::string(kScopeRule));
    }
    if (!job.empty() && !jobPattern(job)) {
      return fail("invalid -job " + Quote(job) + ": want " + std::string(kJobRule));
    }
  }
  if (!rest.empty()) {
    const std::string unexpected = "unexpected argument " + Quote(rest[0]) + " after " + action;
    std::string_view option = rest[0];
    if (!option.starts_with("-")) return fail(unexpected);
    option.remove_prefix(option.starts_with("--") ? 2 : 1);
    return fail(unexpected + Advice(option.substr(0, option.find('=')), action, program));
  }

  cmd.req.Action = action;
  cmd.req.Scope = std::move(scope);
  cmd.req.Job = std::move(job);
  out.command = std::move(cmd);
  return out;
}

std::string EncodeRequest(const request& r) {
  std::string out = "{\"action\":";
  json::AppendQuoted(out, r.Action);
  if (!r.Scope.empty()) {
    out += ",\"scope\":";
    json::AppendQuoted(out, r.Scope);
  }
  if (!r.Job.empty()) {
    out += ",\"job\":";
    json::AppendQuoted(out, r.Job);
  }
  out += '}';
  return out;
}

bool OperationFailed(std::string_view line) {
  return !ResponseOK(line) && line.ends_with(",\"error\":\"operation failed\"}");
}

bool ResponseOK(std::string_view line) {
  size_t i = 0;
  auto skip_space = [&] {
    while (i < line.size() &&
           (line[i] == ' ' || line[i] == '\t' || line[i] == '\n' || line[i] == '\r')) {
      ++i;
    }
  };
  auto take = [&](std::string_view token) {
    skip_space();
    if (line.substr(i, token.size()) != token) return false;
    i += token.size();
    return true;
  };
  if (!take("{") || !take("\"ok\"") || !take(":") || !take("true")) return false;
  skip_space();
  return i < line.size() && (line[i] == ',' || line[i] == '}');
}

namespace {

// Whoever listens at the path gets the request, and the user believes its
// answer: only an agent of this very user may. The kernel recorded the
// listener's credentials when it began to listen, so a socket put in the
// agent's place by anybody else shows their user id.
Status CheckAgentUser(int fd, const std::string& agent) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    return Status::Error("refusing " + agent + ": its user id cannot be read: " + ErrnoText(errno));
  }
  const uid_t me = geteuid();
  if (cred.uid != me) {
    return Status::Error("refusing " + agent + ": it runs as uid " + std::to_string(cred.uid) +
                         ", not as this user (uid " + std::to_string(me) + ")");
  }
  return Status();
}

}  // namespace

Result<std::string> RoundTrip(const std::string& socket, std::string_view request, Duration timeout,
                              bool* wrong_agent) {
  const Clock::time_point deadline = DeadlineAfter(timeout);
  const std::string agent = "the agent at " + socket;
  const std::string no_response =
      "no response from " + agent + " within " + FormatDuration(timeout);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket.empty()) return Status::Error("cannot reach the agent: the socket path is empty");
  if (socket.size() >= sizeof addr.sun_path) {
    return Status::Error("cannot reach " + agent + ": the path is " +
                         std::to_string(socket.size()) + " bytes long, and a unix socket " +
                         "path can have at most " + std::to_string(sizeof addr.sun_path - 1));
  }
  std::memcpy(addr.sun_path, socket.data(), socket.size());

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Status::Errno("socket", errno);
  // With the agent's backlog full, connect waits for room; the time bound
  // covers that wait as well.
  const timeval tv = TimevalUntil(deadline);
  (void)setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (RetryEintr([&] {
        return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
      }) != 0) {
    if (errno == EAGAIN || errno == EINPROGRESS) return Status::Error(no_response);
    return Status::Error("cannot reach " + agent + ": " + ErrnoText(errno));
  }
  if (Status s = CheckAgentUser(fd.get(), agent); !s.ok()) {
    if (wrong_agent != nullptr) *wrong_agent = true;
    return s;
  }
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return Status::Errno("fcntl " + socket, errno);
  }

  // A send failure is kept, not returned at once: an agent that refuses a
  // peer answers and closes without reading, and that answer is still
  // waiting to be read.
  std::string line(request);
  line += '\n';
  Status send_error;
  for (size_t sent = 0; sent < line.size();) {
    const ssize_t n = RetryEintr(
        [&] { return ::send(fd.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL); });
    if (n >= 0) {
      sent += static_cast<size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitReady(fd.get(), POLLOUT, deadline)) return Status::Error(no_response);
    } else {
      send_error = Status::Error("sending to " + agent + ": " + ErrnoText(errno));
      break;
    }
  }
  if (send_error.ok()) (void)::shutdown(fd.get(), SHUT_WR);

  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = RetryEintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n > 0) {
      const size_t from = got.size();
      got.append(buf, static_cast<size_t>(n));
      const size_t lf = got.find('\n', from);
      if (lf != std::string::npos) {
        got.resize(lf);
        return got;
      }
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitReady(fd.get(), POLLIN, deadline)) return Status::Error(no_response);
      continue;
    }
    // The end of the stream. A reset counts as one: the agent closes with
    // part of a request unread when it has refused it.
    if (n < 0 && errno != ECONNRESET) {
      return Status::Error("reading from " + agent + ": " + ErrnoText(errno));
    }
    break;
  }
  if (!got.empty()) return got;
  if (!send_error.ok()) return send_error;
  return Status::Error(agent + " closed the connection without a response");
}

}  // namespace orvelagent
