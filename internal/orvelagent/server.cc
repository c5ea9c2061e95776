#include "orvelagent/server.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <new>
#include <optional>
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

// A refused peer may finish sending for this long, and this much, before
// its connection closes; what it sends is thrown away.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 1 << 20;

// Connections accepted per wake-up before the others get their turn.
constexpr int kAcceptBatch = 64;
constexpr int kEventBatch = 256;

// Descriptors kept free for the one operation at a time, so that a request
// once accepted never fails for a descriptor the loop took: while a
// controller starts the operation holds the bound's timer, /dev/null and
// two pipes (output and exec report) at once, one more while a descriptor
// is moved above the standard ones, and a notice to the service manager
// may need a socket of its own. The loop itself needs none beyond each
// connection's.
constexpr int kOperationFds = 8;

// Bytes of answers held for readers that have not taken them yet. Past
// this, the answer that has waited longest without its reader taking a
// byte goes. Room for two of the largest answers at once.
constexpr size_t kUnreadAnswerBudget = size_t{192} << 20;
// A reader that took a byte this recently is still reading, and keeps its
// answer whatever the total.
constexpr auto kStillReading = std::chrono::seconds(1);

}  // namespace

// One request on its way through the worker. Moves between the loop and the
// worker by pointer, in lists that need no memory of their own, so that
// handing it over cannot fail.
struct Job {
  std::uint64_t id = 0;  // the connection's
  request req;
  bool waiting = true;           // still in the queue (guarded by Operations::mu)
  std::optional<Answer> answer;  // none if not even a failure could be written
  Job* next = nullptr;
};

namespace {

// First in, first out, through Job::next.
struct JobList {
  Job* head = nullptr;
  Job* tail = nullptr;

  bool empty() const { return head == nullptr; }
  void Push(Job* j) {
    j->next = nullptr;
    (tail ? tail->next : head) = j;
    tail = j;
  }
  Job* Pop() {
    Job* j = head;
    if (j != nullptr) {
      head = j->next;
      if (head == nullptr) tail = nullptr;
    }
    return j;
  }
  void DeleteAll() {
    while (Job* j = Pop()) delete j;
  }
};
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
  ~Operations() {
    waiting.DeleteAll();
    answered.DeleteAll();
  }
  Mutex mu;
  CondVar cv;  // the worker waits on it for waiting or stopping
  JobList waiting GUARDED_BY(mu);
  JobList answered GUARDED_BY(mu);
  bool running GUARDED_BY(mu) = false;  // the worker has taken a request
  bool stopping GUARDED_BY(mu) = false;
  UniqueFd wake;  // eventfd, counted up once per answer
};

struct WorkerStart {
  std::shared_ptr<Operations> ops;
  std::shared_ptr<Agent> agent;
  std::shared_ptr<Context> ctx;
};

// The answer to job: the operation's, or "operation failed" when memory ran
// short on the way, or nothing at all when not even that could be made.
std::optional<Answer> AnswerFor(Agent& agent, const std::shared_ptr<Context>& ctx,
                                const request& req) {
  try {
    return Answer(agent.execute(ctx, req));
  } catch (const std::bad_alloc&) {
  }
  try {
    response failed;
    failed.Action = req.Action;
    failed.Scope = req.Scope;
    failed.Job = req.Job;
    failed.Error = "operation failed";
    return Answer(std::move(failed));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

// The operation worker: takes requests first come, first served, and
// hands back each response as an answer ready to write; the payload has
// been compacted while the controller wrote it.
void* Work(void* arg) {
  const std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(arg));
  Operations& ops = *start->ops;
  for (;;) {
    Job* job;
    {
      MutexLock lock(ops.mu);
      while (!ops.stopping && ops.waiting.empty()) ops.cv.Wait(ops.mu);
      if (ops.stopping) return nullptr;
      job = ops.waiting.Pop();
      job->waiting = false;
      ops.running = true;
    }
    job->answer = AnswerFor(*start->agent, start->ctx, job->req);
    bool first;
    {
      MutexLock lock(ops.mu);
      ops.running = false;
      if (ops.stopping) {
        delete job;
        return nullptr;
      }
      first = ops.answered.empty();
      ops.answered.Push(job);
    }
    // The loop takes every answer waiting when it wakes, so only the first
    // of a batch needs to wake it. Can only fail when the counter is about
    // to overflow, which a reader that drains it never lets happen.
    const std::uint64_t one = 1;
    if (first) (void)RetryEintr([&] { return ::write(ops.wake.get(), &one, sizeof one); });
  }
}

// Descriptors open in this process now, /proc's own excepted; -1 if they
// cannot be counted.
int OpenDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;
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
  void StartReply(Connection& c);
  // by_reader: called because the peer made room, not as the line got ready.
  void Flush(Connection& c, bool by_reader);
  void Linger(Connection& c);
  void Discard(Connection& c);
  void Close(Connection& c);
  bool Idle() const;

 private:
  bool Watch(Connection& c, std::uint32_t events);
  bool RoomToAccept();
  void ClientGone(Connection& c);
  // The peer took bytes of c's answer this turn (reading) or not.
  void Taken(Connection& c, bool reading);
  void LinkUnread(Connection& c);
  void UnlinkUnread(Connection& c);
  void KeepUnreadWithinBudget(Clock::time_point now);
  void FreeClosed();
  void Dispatch(std::uint64_t id);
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
  // on a connection that is gone. A list through the connections
  // themselves: closing needs no memory.
  Connection* closed_ = nullptr;
  Connection* oldest_ = nullptr;  // deadline order: every connection gets the
  Connection* newest_ = nullptr;  // same bound, so arrival order is deadline order
  // Answers waiting for their readers, the one whose reader took a byte
  // longest ago first; and the bytes they hold.
  Connection* unread_oldest_ = nullptr;
  Connection* unread_newest_ = nullptr;
  size_t unread_bytes_ = 0;
  int fixed_fds_ = 0;                       // descriptors open before the first connection
  Connection* oldest_lingering_ = nullptr;  // the same for the end of lingering,
  Connection* newest_lingering_ = nullptr;  // by its own list
  bool accepting_ = true;
  Clock::time_point resume_at_{};
  Status accept_error_;
};

Server::~Server() {
  FreeClosed();
  if (!ops_) return;
  {
    MutexLock lock(ops_->mu);
    ops_->stopping = true;
    ops_->waiting.DeleteAll();
    ops_->answered.DeleteAll();
  }
  ops_->cv.SignalAll();
}

void Server::FreeClosed() {
  while (Connection* c = closed_) {
    closed_ = c->next_closed_;
    delete c;
  }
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
  fixed_fds_ = OpenDescriptors();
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
  } else if (c.state_ == Connection::State::kLingering) {
    (c.older_ ? c.older_->newer_ : oldest_lingering_) = c.newer_;
    (c.newer_ ? c.newer_->older_ : newest_lingering_) = c.older_;
  }
  if (c.state_ == Connection::State::kWriting) UnlinkUnread(c);
  c.fd_.reset();
  auto it = connections_.find(c.id_);
  if (it != connections_.end()) {
    Connection* owned = it->second.release();
    connections_.erase(it);
    owned->next_closed_ = closed_;
    closed_ = owned;
  }
  // A descriptor came free: whoever waits in the backlog may have it.
  if (!accepting_) ResumeAccepting(Clock::now());
}

void Server::Enqueue(Connection& c, request req) {
  Job* job = new (std::nothrow) Job;
  if (job != nullptr) {
    job->id = c.id_;
    job->req = std::move(req);
  }
  if (job == nullptr) {
    Close(c);  // no memory to hold the request: nor to answer it
    return;
  }
  // Nothing more is read; the answer is written once it is ready. Watched
  // with no events, so that only a peer that has gone altogether (not one
  // that merely stopped sending) is seen.
  if (!Watch(c, 0)) {
    (void)Control(EPOLL_CTL_DEL, c.fd(), 0, c.id_);
    c.watched_ = false;
  }
  c.state_ = Connection::State::kQueued;
  c.decoder_.reset();
  c.job_ = job;
  {
    MutexLock lock(ops_->mu);
    ops_->waiting.Push(job);
  }
  ops_->cv.Signal();
}

void Server::ClientGone(Connection& c) {
  {
    MutexLock lock(ops_->mu);
    // Its turn still comes, holding only what its run needs.
    if (c.job_->waiting) Agent::forgetClient(c.job_->req);
  }
  Close(c);
}

bool Server::Idle() const {
  MutexLock lock(ops_->mu);
  return !ops_->running && ops_->waiting.empty();
}

void Server::StartReply(Connection& c) {
  c.state_ = Connection::State::kWriting;
  c.decoder_.reset();
  c.job_ = nullptr;
  c.taken_at_ = Clock::now();
  c.taking_ = false;
  LinkUnread(c);
  Flush(c, false);
  if (unread_bytes_ > kUnreadAnswerBudget) KeepUnreadWithinBudget(Clock::now());
}

void Server::Flush(Connection& c, bool by_reader) {
  iovec pieces[kWritePieces];
  size_t left = kWriteTurn;
  Answer& answer = *c.answer_;
  bool took = false;
  while (!answer.done()) {
    if (left == 0) {
      // This turn's share is written; the rest when the loop comes back.
      Taken(c, by_reader && took);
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
      took = took || n > 0;
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      Taken(c, by_reader && took);
      if (Watch(c, EPOLLOUT)) return;
    }
    break;  // the peer is gone, or the loop cannot wait for it: ignored
  }
  Close(c);
}

void Server::Taken(Connection& c, bool reading) {
  // Written pages may have gone back to the system.
  UnlinkUnread(c);
  if (reading) {
    c.taken_at_ = Clock::now();
    c.taking_ = true;
  }
  LinkUnread(c);
}

void Server::LinkUnread(Connection& c) {
  c.unread_older_ = unread_newest_;
  c.unread_newer_ = nullptr;
  (unread_newest_ ? unread_newest_->unread_newer_ : unread_oldest_) = &c;
  unread_newest_ = &c;
  c.counted_ = c.answer_->held_bytes();
  unread_bytes_ += c.counted_;
}

void Server::UnlinkUnread(Connection& c) {
  (c.unread_older_ ? c.unread_older_->unread_newer_ : unread_oldest_) = c.unread_newer_;
  (c.unread_newer_ ? c.unread_newer_->unread_older_ : unread_newest_) = c.unread_older_;
  c.unread_older_ = c.unread_newer_ = nullptr;
  unread_bytes_ -= c.counted_;
  c.counted_ = 0;
}

void Server::KeepUnreadWithinBudget(Clock::time_point now) {
  // The newest answer always stays: it has had no time to be read, and
  // one answer alone may be larger than the budget.
  Connection* c = unread_oldest_;
  while (c != nullptr && c != unread_newest_ && unread_bytes_ > kUnreadAnswerBudget) {
    Connection* next = c->unread_newer_;
    if (!c->taking_ || now - c->taken_at_ >= kStillReading) Close(*c);
    c = next;
  }
}

bool Server::RoomToAccept() {
  rlimit lim{};
  if (fixed_fds_ < 0 || ::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) {
    return true;
  }
  const auto wanted = static_cast<rlim_t>(fixed_fds_) + connections_.size() + 1 + kOperationFds;
  return wanted <= lim.rlim_cur;
}

void Server::Linger(Connection& c) {
  // The lingering list has the deadline list's links: a connection with a
  // deadline simply closes.
  if (c.deadline_) {
    Close(c);
    return;
  }
  // The peer reads what it was sent, then the end of the stream.
  (void)::shutdown(c.fd(), SHUT_WR);
  c.state_ = Connection::State::kLingering;
  c.linger_end_ = Clock::now() + kLingerTime;
  c.older_ = newest_lingering_;
  c.newer_ = nullptr;
  (newest_lingering_ ? newest_lingering_->newer_ : oldest_lingering_) = &c;
  newest_lingering_ = &c;
  if (!Watch(c, EPOLLIN)) {
    Close(c);
    return;
  }
  Discard(c);
}

void Server::Discard(Connection& c) {
  // A few reads per turn, as for a request, so a peer that keeps sending
  // cannot hold up the others; the loop comes back while more is waiting.
  char buf[16384];
  for (int i = 0; i < 16; ++i) {
    const ssize_t n = RetryEintr([&] { return ::recv(c.fd(), buf, sizeof buf, MSG_DONTWAIT); });
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // The end of what it sends, a peer gone, or enough.
    if (n <= 0 || (c.discarded_ += static_cast<size_t>(n)) > kLingerBytes) {
      Close(c);
      return;
    }
  }
}

void Server::Accept() {
  for (int i = 0; i < kAcceptBatch; ++i) {
    // Checked before each accept: a connection once taken must be served.
    if (!RoomToAccept()) {
      PauseAccepting(Clock::now());
      return;
    }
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
    try {
      connections_.emplace(id, std::move(owned));
    } catch (const std::bad_alloc&) {
      PauseAccepting(Clock::now());
      return;  // owned still holds it, and closes it unanswered
    }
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
  JobList answered;
  {
    MutexLock lock(ops_->mu);
    std::swap(answered, ops_->answered);
  }
  // Connections past their deadline were closed when this round began.
  while (Job* job = answered.Pop()) {
    const std::unique_ptr<Job> done(job);
    auto it = connections_.find(job->id);
    if (it == connections_.end()) continue;
    Connection& c = *it->second;
    c.job_ = nullptr;
    if (!job->answer) {
      Close(c);  // no memory was left even to say that it failed
    } else {
      c.Reply(std::move(*job->answer));
    }
  }
}

void Server::Expire(Clock::time_point now) {
  // Past the deadline nothing more is read or written: whatever was still
  // due cannot reach the client any more. A queued request still runs in
  // its turn; its answer is dropped.
  while (oldest_ != nullptr && *oldest_->deadline_ <= now) Close(*oldest_);
  while (oldest_lingering_ != nullptr && oldest_lingering_->linger_end_ <= now) {
    Close(*oldest_lingering_);
  }
}

int Server::Timeout(Clock::time_point now) const {
  int ms = -1;
  if (oldest_ != nullptr) ms = MillisUntil(*oldest_->deadline_, now);
  if (oldest_lingering_ != nullptr) {
    const int linger = MillisUntil(oldest_lingering_->linger_end_, now);
    ms = ms < 0 ? linger : std::min(ms, linger);
  }
  if (!accepting_) {
    const int resume = MillisUntil(resume_at_, now);
    ms = ms < 0 ? resume : std::min(ms, resume);
  }
  if (unread_bytes_ > kUnreadAnswerBudget) {
    // Readers still reading now may stop; look again then.
    const int again = MillisUntil(now + kStillReading, now);
    ms = ms < 0 ? again : std::min(ms, again);
  }
  return ms;
}

Status Server::Run() {
  epoll_event events[kEventBatch];
  for (;;) {
    if (ctx_->Done()) return Status();
    FreeClosed();
    const auto now = Clock::now();
    Expire(now);
    if (unread_bytes_ > kUnreadAnswerBudget) KeepUnreadWithinBudget(now);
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
      if (id == kListenerId && !accepting_) continue;  // paused earlier in this round
      // Memory running out is the problem of the one connection that
      // needed it, never the loop's.
      try {
        Dispatch(id);
      } catch (const std::bad_alloc&) {
        if (id == kListenerId) {
          PauseAccepting(Clock::now());
        } else if (auto it = connections_.find(id); it != connections_.end()) {
          Close(*it->second);
        }
      }
      if (id == kListenerId && !accept_error_.ok()) {
        return ctx_->Done() ? Status() : accept_error_;
      }
    }
  }
}

void Server::Dispatch(std::uint64_t id) {
  if (id == kAnsweredId) {
    Answered();
    return;
  }
  if (id == kListenerId) {
    Accept();
    return;
  }
  auto it = connections_.find(id);
  if (it == connections_.end()) return;  // closed earlier in this round
  Connection& c = *it->second;
  switch (c.state_) {
    case Connection::State::kReading: agent_->handle(c); break;
    case Connection::State::kWriting: Flush(c, true); break;
    case Connection::State::kLingering: Discard(c); break;
    case Connection::State::kQueued: ClientGone(c); break;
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
  answer_.reset(new (std::nothrow) Answer(std::move(answer)));
  if (!answer_) {
    server_.Close(*this);  // no memory to hold it: the client gets nothing
    return;
  }
  server_.StartReply(*this);
}

void Connection::ReplyOnce(const std::string& line) {
  (void)RetryEintr(
      [&] { return ::send(fd(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT); });
  server_.Linger(*this);
}

Status ServeConnections(const std::shared_ptr<Agent>& agent, const std::shared_ptr<Context>& ctx,
                        const Listening& listening, const std::function<void()>& ready) {
  Server server(agent, ctx, listening);
  if (Status s = server.Init(); !s.ok()) return s;
  if (ready) ready();
  return server.Run();
}

}  // namespace orvelagent
