// The agent service: configuration checks, the controller invocation, one
// operation at a time, and the socket service with one thread per
// connection.
#include "orvelagent/agent.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "orvelagent/json.h"
#include "orvelagent/listen.h"
#include "orvelagent/notify.h"
#include "orvelagent/peer_linux.h"
#include "orvelagent/process.h"
#include "orvelagent/protocol.h"
#include "orvelagent/utf8.h"

namespace orvelagent {
namespace {

bool Absolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

// Letters, digits, underscore and hyphen, 1 to 64 of them, nothing else:
// the whole text, so a trailing line feed or NUL fails.
bool jobPattern(const std::string& job) {
  if (job.empty() || job.size() > 64) return false;
  for (char c : job) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

constexpr size_t kMaxErrorBytes = 2000;

}  // namespace

Result<std::shared_ptr<Agent>> New(const Config& config) {
  if (!Absolute(config.Socket) || !Absolute(config.ArchiveRoot) || !Absolute(config.JournalRoot)) {
    return Status::Error("orvel agent paths must be absolute");
  }
  if (config.Binary.empty() || config.Project.empty() || config.Writers.empty() ||
      config.NonWriters.find('=') == std::string::npos) {
    return Status::Error(
        "orvel agent needs a binary, project, writers and a non-writer declaration");
  }
  // One unsigned comparison rejects zero, negatives and anything past 30m.
  if (static_cast<std::uint64_t>(config.MaxDuration) - 1 > 1'799'999'999'999ULL) {
    return Status::Error("orvel agent duration bound is invalid");
  }
  return std::shared_ptr<Agent>(new Agent(config));
}

std::vector<std::string> Config::declaration() const {
  return {
      "-source-app",    SourceApp,    "-source-pg", SourcePG,    "-source-es", SourceES,
      "-governance-pg", GovernancePG, "-project",   Project,     "-writers",   Writers,
      "-non-writers",   NonWriters,   "-archive",   ArchiveRoot, "-journal",   JournalRoot,
  };
}

std::map<std::string, std::string> Agent::Describe() const {
  return {
      {"socket", config_.Socket},
      {"archive_root", config_.ArchiveRoot},
      {"journal_root", config_.JournalRoot},
      {"project", config_.Project},
      {"writers", config_.Writers},
      {"scope_choice", "request may select internal or external only"},
  };
}

RunOutcome Config::run(const std::shared_ptr<Context>& ctx, const std::string& name,
                       const std::vector<std::string>& args) const {
  if (Run) return Run(ctx, name, args);
  ProcessResult r = RunProcess(ctx, name, args, EnvironWith("ORVELCTL_AGENT=1"));
  return {std::move(r.output), std::move(r.err)};
}

response Agent::execute(const std::shared_ptr<Context>& ctx, const request& req) {
  std::lock_guard<std::mutex> lock(mu);

  response resp;
  resp.Action = req.Action;
  resp.Scope = req.Scope;
  resp.Job = req.Job;

  std::vector<std::string> args;
  if (req.Action == "status") {
    args = {"status"};
  } else if (req.Action == "capture") {
    if (req.Scope != "internal" && req.Scope != "external") {
      resp.Error = "scope must be internal or external";
      return resp;
    }
    if (!req.Job.empty() && !jobPattern(req.Job)) {
      resp.Error = "invalid job id";
      return resp;
    }
    args = {"capture", "-scope", req.Scope};
    if (!req.Job.empty()) {
      args.push_back("-job");
      args.push_back(req.Job);
    }
  } else if (req.Action == "recover") {
    args = {"recover"};
  } else {
    resp.Error = "unsupported action";
    return resp;
  }
  for (std::string& a : config_.declaration()) args.push_back(std::move(a));

  RunOutcome out;
  {
    // Counted from the moment the lock was obtained, not from the request.
    auto bounded = Context::WithTimeout(ctx, std::chrono::nanoseconds(config_.MaxDuration));
    out = config_.run(bounded, config_.Binary, args);
    bounded->Cancel();  // releases its timer before the lock goes
  }

  if (!out.err.ok()) {
    std::string_view trimmed = utf8::TrimSpace(out.output);
    if (!trimmed.empty() && trimmed.size() <= kMaxErrorBytes) {
      resp.Error = std::string(trimmed);
    } else {
      resp.Error = "operation failed";
    }
    return resp;
  }
  resp.OK = true;
  resp.Payload = json::IsSingleValue(out.output) ? std::move(out.output) : std::string("{}");
  return resp;
}

}  // namespace orvelagent

namespace orvelagent {
namespace {

// Connection threads run the decoder and execute only; neither recurses.
constexpr size_t kConnectionStack = size_t{128} * 1024;

// Owns what Serve set up: on every way out the listener is closed and the
// socket file removed, once. Connection threads share it to take waiting
// connections; Close withdraws the descriptor under the lock first, so none
// of them ever accepts on a closed descriptor or on a number reused since.
//
// Thread-safe: TryAccept from any thread; fd and Close from Serve's thread.
class Listener {
 public:
  explicit Listener(Listening l) : file_(std::move(l.file)), fd_(std::move(l.fd)) {}
  ~Listener() { Close(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int fd() const { return fd_.get(); }

  // A connection that is already waiting, made close-on-exec and
  // non-blocking; none when nobody waits or serving is over.
  UniqueFd TryAccept() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!fd_) return UniqueFd();
    return UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  }

  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!fd_) return;
    fd_.reset();
    file_.Remove();
  }

 private:
  std::mutex mu_;
  SocketFile file_;  // guarded by mu_
  UniqueFd fd_;      // guarded by mu_ (read without it on Serve's thread only)
};

// Closes the shared listener when Serve leaves, whoever still holds it.
struct CloseOnReturn {
  ~CloseOnReturn() { listener->Close(); }
  std::shared_ptr<Listener> listener;
};

struct Connection {
  std::shared_ptr<Agent> agent;
  std::shared_ptr<Context> ctx;
  std::shared_ptr<Listener> listener;
  UniqueFd conn;
};

// Starting a thread costs far more than a short exchange, so a thread that
// has finished its connection serves the next one already waiting before it
// leaves. Nothing waits for it: a thread never idles, and a connection is
// taken only by a thread free to serve it at once.
void* RunConnection(void* arg) {
  std::unique_ptr<Connection> c(static_cast<Connection*>(arg));
  UniqueFd conn = std::move(c->conn);
  do {
    c->agent->handle(c->ctx, std::move(conn));
    conn = c->listener->TryAccept();
  } while (conn);
  return nullptr;
}

// Starts a detached thread for the connection; on failure the connection
// is closed and serving goes on.
void StartConnection(std::unique_ptr<Connection> c) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kConnectionStack);
  pthread_t thread;
  // Once started, the thread owns the connection.
  if (pthread_create(&thread, &attr, RunConnection, c.get()) == 0) (void)c.release();
  pthread_attr_destroy(&attr);
}

}  // namespace

Status Agent::Serve(const std::shared_ptr<Context>& ctx) {
  const std::string& path = config_.Socket;
  Result<Listening> listening = ListenPrivate(path);
  if (!listening.ok()) return listening.status();
  NotifyServiceManager("READY=1");  // the socket is there, with its final mode
  const CloseOnReturn closer{std::make_shared<Listener>(std::move(listening).value())};
  Listener& listener = *closer.listener;

  // Closing a descriptor does not wake a thread blocked in accept, so the
  // loop sleeps in poll on the listener and the context together.
  pollfd fds[2] = {{listener.fd(), POLLIN, 0}, {ctx->WakeFd(), POLLIN, 0}};
  const nfds_t nfds = ctx->WakeFd() >= 0 ? 2 : 1;
  for (;;) {
    if (ctx->Done()) return Status();
    if (::poll(fds, nfds, -1) < 0) {
      if (errno == EINTR) continue;
      return Status::Errno("accept unix " + path + ": poll", errno);
    }
    if (nfds == 2 && fds[1].revents != 0) return Status();
    if (fds[0].revents == 0) continue;
    // EAGAIN: a finished connection thread took it first.
    int c = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      const int err = errno;
      if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED) continue;
      if (ctx->Done()) return Status();
      return Status::Errno("accept unix " + path + ": accept4", err);
    }
    StartConnection(std::unique_ptr<Connection>(
        new Connection{shared_from_this(), ctx, closer.listener, UniqueFd(c)}));
  }
}

void Agent::handle(const std::shared_ptr<Context>& ctx, UniqueFd conn) {
  if (Status peer = peerAllowed(conn.get()); !peer.ok()) {
    (void)WriteLine(conn.get(), EncodeResponse(Refusal(peer.message())), std::nullopt);
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::nanoseconds(config_.MaxDuration) + std::chrono::seconds(30);
  Result<request> req = ReadRequest(conn.get(), deadline);
  if (!req.ok()) {
    (void)WriteLine(conn.get(), EncodeResponse(Refusal("invalid request")), deadline);
    return;
  }
  (void)WriteLine(conn.get(), EncodeResponse(execute(ctx, req.value())), deadline);
}

}  // namespace orvelagent
