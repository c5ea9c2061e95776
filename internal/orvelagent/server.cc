#include "orvelagent/server.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/deadline.h"
#include "base/mutex.h"
#include "orvelagent/agent.h"

namespace orvelagent {
namespace {

using Clock = std::chrono::steady_clock;

// epoll data: these three, or a connection's own number.
constexpr std::uint64_t kListenerId = 0;
constexpr std::uint64_t kStopId = 1;
constexpr std::uint64_t kAnsweredId = 2;
constexpr std::uint64_t kFirstConnectionId = 3;

// After running out of descriptors or memory, accepting waits this long
// unless a connection closes first. Short, because a shortage can also
// pass outside the agent.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

// Connections accepted per wake-up before the others get their turn.
constexpr int kAcceptBatch = 64;
constexpr int kEventBatch = 256;

// Written to one connection per turn at most, as reading stops after 16
// reads of 4096 bytes: a large answer to a fast reader then cannot hold up
// the others for more than the few tens of microseconds this takes to copy.
// The pieces are the answer's plain runs and its staged escapes.
constexpr size_t kWriteTurn = size_t{256} << 10;
constexpr int kWritePieces = 256;

// What the loop and the operation worker share. Either may be the last to
// hold it: the worker can still be finishing an operation when the loop
// has returned.
struct Operations {
  Mutex mu;
  CondVar cv;  // the worker waits on it for waiting or stopping
  std::deque<std::pair<std::uint64_t, request>> waiting GUARDED_BY(mu);
  std::vector<std::pair<std::uint64_t, Answer>> answered GUARDED_BY(mu);
  bool running GUARDED_BY(mu) = false;  // the worker has taken a request
  bool stopping GUARDED_BY(mu) = false;
  UniqueFd wake;  // eventfd, counted up once per answer
};

struct WorkerStart {
  std::shared_ptr<Operations> ops;
  std::shared_ptr<Agent> agent;
  std::shared_ptr<Context> ctx;
};

// The operation worker: takes requests first come, first served, and
// hands back each response as an answer ready to write; the payload has
// been compacted while the controller wrote it.
void* Work(void* arg) {
  const std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(arg));
  Operations& ops = *start->ops;
  for (;;) {
    std::pair<std::uint64_t, request> job;
    {
      MutexLock lock(ops.mu);
      while (!ops.stopping && ops.waiting.empty()) ops.cv.Wait(ops.mu);
      if (ops.stopping) return nullptr;
      job = std::move(ops.waiting.front());
      ops.waiting.pop_front();
      ops.running = true;
    }
    Answer answer(start->agent->execute(start->ctx, job.second));
    bool first;
    {
      MutexLock lock(ops.mu);
      ops.running = false;
      if (ops.stopping) return nullptr;
      first = ops.answered.empty();
      ops.answered.emplace_back(job.first, std::move(answer));
    }
    // The loop takes every answer waiting when it wakes, so only the first
    // of a batch needs to wake it. Can only fail when the counter is about
    // to overflow, which a reader that drains it never lets happen.
    const std::uint64_t one = 1;
    if (first) (void)RetryEintr([&] { return ::write(ops.wake.get(), &one, sizeof one); });
  }
}

}  // namespace

// Thread-compatible: everything but ops_ belongs to the loop's thread.
class Server {
 public:
  Server(std::shared_ptr<Agent> agent, std::shared_ptr<Context> ctx, const Listening& listening)
      : agent_(std::move(agent)), ctx_(std::move(ctx)), listening_(listening) {}
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Status Init();
  Status Run();

  // For Connection.
  void Link(Connection& c);
  void Enqueue(Connection& c, request req);
  void Flush(Connection& c);
  void Close(Connection& c);
  bool Idle() const;

 private:
  bool Watch(Connection& c, std::uint32_t events);
  bool Control(int op, int fd, std::uint32_t events, std::uint64_t id);
  void Accept();
  void PauseAccepting(Clock::time_point now);
  void ResumeAccepting(Clock::time_point now);
  void Answered();
  void Expire(Clock::time_point now);
  int Timeout(Clock::time_point now) const;

  const std::shared_ptr<Agent> agent_;
  const std::shared_ptr<Context> ctx_;
  const Listening& listening_;

  UniqueFd epoll_;
  std::shared_ptr<Operations> ops_;
  std::uint64_t next_id_ = kFirstConnectionId;
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections_;
  // Closed during the current round, freed after it, so no step ever runs
  // on a connection that is gone.
  std::vector<std::unique_ptr<Connection>> closed_;
  Connection* oldest_ = nullptr;  // deadline order: every connection gets the
  Connection* newest_ = nullptr;  // same bound, so arrival order is deadline order
  bool accepting_ = true;
  Clock::time_point resume_at_{};
  Status accept_error_;
};

Server::~Server() {
  if (!ops_) return;
  {
    MutexLock lock(ops_->mu);
    ops_->stopping = true;
    ops_->waiting.clear();
  }
  ops_->cv.SignalAll();
}

Status Server::Init() {
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_) return Status::Errno("epoll_create1", errno);
  auto ops = std::make_shared<Operations>();
  ops->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!ops->wake) return Status::Errno("eventfd", errno);
  if (!Control(EPOLL_CTL_ADD, listening_.fd.get(), EPOLLIN, kListenerId) ||
      !Control(EPOLL_CTL_ADD, ops->wake.get(), EPOLLIN, kAnsweredId)) {
    return Status::Errno("epoll_ctl", errno);
  }
  if (ctx_->WakeFd() >= 0 && !Control(EPOLL_CTL_ADD, ctx_->WakeFd(), EPOLLIN, kStopId)) {
    return Status::Errno("epoll_ctl", errno);
  }

  auto* start = new WorkerStart{ops, agent_, ctx_};
  pthread_attr_t attr;
  int err = pthread_attr_init(&attr);
  if (err == 0) {
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    err = pthread_create(&thread, &attr, Work, start);
    pthread_attr_destroy(&attr);
  }
  if (err != 0) {
    delete start;
    return Status::Errno("pthread_create", err);
  }
  ops_ = std::move(ops);
  return Status();
}

bool Server::Control(int op, int fd, std::uint32_t events, std::uint64_t id) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = id;
  return ::epoll_ctl(epoll_.get(), op, fd, &ev) == 0;
}

bool Server::Watch(Connection& c, std::uint32_t events) {
  if (c.watched_ && c.events_ == events) return true;
  if (!Control(c.watched_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd(), events, c.id_)) return false;
  c.watched_ = true;
  c.events_ = events;
  return true;
}

void Server::Link(Connection& c) {
  c.older_ = newest_;
  c.newer_ = nullptr;
  (newest_ ? newest_->newer_ : oldest_) = &c;
  newest_ = &c;
}

void Server::Close(Connection& c) {
  if (c.watched_) (void)Control(EPOLL_CTL_DEL, c.fd(), 0, c.id_);
  if (c.deadline_) {
    (c.older_ ? c.older_->newer_ : oldest_) = c.newer_;
    (c.newer_ ? c.newer_->older_ : newest_) = c.older_;
  }
  c.fd_.reset();
  auto it = connections_.find(c.id_);
  if (it != connections_.end()) {
    closed_.push_back(std::move(it->second));
    connections_.erase(it);
  }
  // A descriptor came free: whoever waits in the backlog may have it.
  if (!accepting_) ResumeAccepting(Clock::now());
}

void Server::Enqueue(Connection& c, request req) {
  if (c.watched_) {
    // Nothing more is read; a request's answer is written once it is ready.
    (void)Control(EPOLL_CTL_DEL, c.fd(), 0, c.id_);
    c.watched_ = false;
  }
  c.state_ = Connection::State::kQueued;
  c.decoder_.reset();
  {
    MutexLock lock(ops_->mu);
    ops_->waiting.emplace_back(c.id_, std::move(req));
  }
  ops_->cv.Signal();
}

bool Server::Idle() const {
  MutexLock lock(ops_->mu);
  return !ops_->running && ops_->waiting.empty();
}

void Server::Flush(Connection& c) {
  iovec pieces[kWritePieces];
  size_t left = kWriteTurn;
  Answer& answer = *c.answer_;
  while (!answer.done()) {
    if (left == 0) {
      // This turn's share is written; the rest when the loop comes back.
      if (Watch(c, EPOLLOUT)) return;
      break;
    }
    msghdr msg{};
    msg.msg_iov = pieces;
    msg.msg_iovlen = static_cast<size_t>(answer.Next(pieces, kWritePieces, left));
    const ssize_t n =
        RetryEintr([&] { return ::sendmsg(c.fd(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT); });
    if (n >= 0) {
      answer.Advance(static_cast<size_t>(n));
      left -= std::min(left, static_cast<size_t>(n));
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Watch(c, EPOLLOUT)) return;
    }
    break;  // the peer is gone, or the loop cannot wait for it: ignored
  }
  Close(c);
}

void Server::Accept() {
  for (int i = 0; i < kAcceptBatch; ++i) {
    UniqueFd fd(::accept4(listening_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) {
      const int err = errno;
      switch (err) {
        case EINTR:
        case ECONNABORTED: continue;
        case EAGAIN: return;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM: PauseAccepting(Clock::now()); return;
        default:
          accept_error_ = Status::Errno("accept unix " + listening_.file.path() + ": accept4", err);
          return;
      }
    }
    const std::uint64_t id = next_id_++;
    std::unique_ptr<Connection> owned(new (std::nothrow) Connection(*this, id, std::move(fd)));
    if (!owned) {
      PauseAccepting(Clock::now());
      return;
    }
    Connection& c = *owned;
    connections_.emplace(id, std::move(owned));
    // Most clients have sent their request by the time they are accepted:
    // try it before watching, which is then needed only for the rest.
    agent_->handle(c);
    if (connections_.count(id) == 0 || c.state_ != Connection::State::kReading || c.watched_) {
      continue;
    }
    if (!Watch(c, EPOLLIN)) {
      // No room to wait on it (the watch limit or memory): it gets no
      // answer, and those behind it wait until there is room.
      Close(c);
      PauseAccepting(Clock::now());
      return;
    }
  }
}

void Server::PauseAccepting(Clock::time_point now) {
  if (accepting_) (void)Control(EPOLL_CTL_DEL, listening_.fd.get(), 0, kListenerId);
  accepting_ = false;
  resume_at_ = now + kAcceptBackoff;
}

void Server::ResumeAccepting(Clock::time_point now) {
  if (Control(EPOLL_CTL_ADD, listening_.fd.get(), EPOLLIN, kListenerId)) {
    accepting_ = true;
  } else {
    resume_at_ = now + kAcceptBackoff;
  }
}

void Server::Answered() {
  std::uint64_t count;
  (void)RetryEintr([&] { return ::read(ops_->wake.get(), &count, sizeof count); });
  std::vector<std::pair<std::uint64_t, Answer>> answered;
  {
    MutexLock lock(ops_->mu);
    answered.swap(ops_->answered);
  }
  // Connections past their deadline were closed when this round began.
  for (auto& [id, answer] : answered) {
    auto it = connections_.find(id);
    if (it != connections_.end()) it->second->Reply(std::move(answer));
  }
}

void Server::Expire(Clock::time_point now) {
  // Past the deadline nothing more is read or written: whatever was still
  // due cannot reach the client any more. A queued request still runs in
  // its turn; its answer is dropped.
  while (oldest_ != nullptr && *oldest_->deadline_ <= now) Close(*oldest_);
}

int Server::Timeout(Clock::time_point now) const {
  int ms = -1;
  if (oldest_ != nullptr) ms = MillisUntil(*oldest_->deadline_, now);
  if (!accepting_) {
    const int resume = MillisUntil(resume_at_, now);
    ms = ms < 0 ? resume : std::min(ms, resume);
  }
  return ms;
}

Status Server::Run() {
  epoll_event events[kEventBatch];
  for (;;) {
    if (ctx_->Done()) return Status();
    closed_.clear();
    const auto now = Clock::now();
    Expire(now);
    if (!accepting_ && now >= resume_at_) ResumeAccepting(now);

    const int n = ::epoll_wait(epoll_.get(), events, kEventBatch, Timeout(now));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::Errno("epoll_wait", errno);
    }
    // Deadlines that passed while waiting come before any late input.
    Expire(Clock::now());
    for (int i = 0; i < n; ++i) {
      const std::uint64_t id = events[i].data.u64;
      if (id == kStopId) return Status();
      if (id == kAnsweredId) {
        Answered();
        continue;
      }
      if (id == kListenerId) {
        if (!accepting_) continue;  // paused earlier in this round
        Accept();
        if (!accept_error_.ok()) return ctx_->Done() ? Status() : accept_error_;
        continue;
      }
      auto it = connections_.find(id);
      if (it == connections_.end()) continue;  // closed earlier in this round
      Connection& c = *it->second;
      switch (c.state_) {
        case Connection::State::kReading: agent_->handle(c); break;
        case Connection::State::kWriting: Flush(c); break;
        case Connection::State::kQueued: break;
      }
    }
  }
}

void Connection::SetDeadline(Clock::time_point when) {
  const bool linked = deadline_.has_value();
  deadline_ = when;
  if (!linked) server_.Link(*this);
}

void Connection::Queue(request req) { server_.Enqueue(*this, std::move(req)); }

bool Connection::Idle() const { return server_.Idle(); }

void Connection::Reply(Answer answer) {
  state_ = State::kWriting;
  decoder_.reset();
  answer_.reset(new (std::nothrow) Answer(std::move(answer)));
  if (!answer_) {
    server_.Close(*this);  // no memory to hold it: the client gets nothing
    return;
  }
  server_.Flush(*this);
}

void Connection::ReplyOnce(const std::string& line) {
  (void)RetryEintr(
      [&] { return ::send(fd(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT); });
  server_.Close(*this);
}

Status ServeConnections(const std::shared_ptr<Agent>& agent, const std::shared_ptr<Context>& ctx,
                        const Listening& listening) {
  Server server(agent, ctx, listening);
  if (Status s = server.Init(); !s.ok()) return s;
  return server.Run();
}

}  // namespace orvelagent
