#include "orvelagent/loop.h"

#include <dirent.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <unordered_map>
#include <utility>

#include "base/deadline.h"

namespace orvelagent {
namespace {

using Clock = std::chrono::steady_clock;

// epoll data: these three, or a connection's own number.
constexpr std::uint64_t kListenerId = 0;
constexpr std::uint64_t kStopId = 1;
constexpr std::uint64_t kWakeId = 2;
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

// Written to one connection per turn at most, as reading stops after 16
// reads of 4096 bytes: a large answer to a fast reader then cannot hold up
// the others for more than the few tens of microseconds this takes to copy.
// The pieces are the answer's plain runs and its staged escapes.
constexpr size_t kWriteTurn = size_t{256} << 10;
constexpr int kWritePieces = 256;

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

struct Entry;

// A connection's neighbours in one of the loop's orders.
struct Links {
  Entry* older = nullptr;
  Entry* newer = nullptr;
};

// Connections in the order they joined, through links of their own, so
// that keeping it needs no memory. Every connection gets the same bound, so
// arrival order is deadline order; the same holds for lingering.
struct Order {
  explicit Order(Links Entry::*links) : links(links) {}

  Links Entry::*const links;  // which of each connection's links this order uses
  Entry* oldest = nullptr;
  Entry* newest = nullptr;

  void Append(Entry& c);
  void Remove(Entry& c);
};

// A connection with what only the loop keeps of it.
struct Entry final : Connection {
  enum class State { kReading, kHeld, kWriting, kLingering };

  Entry(Order& deadlines, std::uint64_t id, UniqueFd fd)
      : Connection(id, std::move(fd)), deadlines(deadlines) {}

  void CloseFd() { fd_.reset(); }
  bool has_deadline() const { return deadline_.has_value(); }
  Clock::time_point due() const { return *deadline_; }

  Order& deadlines;  // the loop's, joined at the first deadline
  State state = State::kReading;
  bool watched = false;            // registered with epoll
  std::uint32_t events = 0;        // what for, when watched
  Clock::time_point linger_end{};  // while kLingering, in place of a deadline
  size_t discarded = 0;            // while kLingering
  Links by_time;                   // in the deadline order, or the lingering one
  Entry* next_closed = nullptr;    // the loop's list of connections to free
  // The response line, as far as it is not written yet; made only then, so
  // that a held connection does not carry it.
  std::unique_ptr<Answer> answer;
  size_t counted = 0;            // of the answer's bytes, in the loop's unread total
  Clock::time_point taken_at{};  // when the peer last took a byte, or the answer was ready
  bool taking = false;           // it has taken a byte since the answer was ready
  Links by_unread;               // among the answers waiting for their readers
};

void Order::Append(Entry& c) {
  c.*links = {newest, nullptr};
  (newest ? (newest->*links).newer : oldest) = &c;
  newest = &c;
}

void Order::Remove(Entry& c) {
  Links& l = c.*links;
  (l.older ? (l.older->*links).newer : oldest) = l.newer;
  (l.newer ? (l.newer->*links).older : newest) = l.older;
  l = {};
}

}  // namespace

void Connection::SetDeadline(Clock::time_point when) {
  const bool linked = deadline_.has_value();
  deadline_ = when;
  if (!linked) {
    auto& self = static_cast<Entry&>(*this);
    self.deadlines.Append(self);
  }
}

class Loop::Impl {
 public:
  Impl(std::shared_ptr<Context> ctx, const Listening& listening, ConnectionHandler& handler)
      : ctx_(std::move(ctx)), listening_(listening), handler_(handler) {}
  ~Impl() { FreeClosed(); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  Status Init(int wake);
  Status Run();
  Entry* Find(std::uint64_t id);
  void Carry(Entry& c, Verdict verdict);

 private:
  void Hold(Entry& c);
  void Reply(Entry& c, Answer answer);
  void ReplyOnce(Entry& c, const std::string& line);
  void StartReply(Entry& c);
  // by_reader: called because the peer made room, not as the line got ready.
  void Flush(Entry& c, bool by_reader);
  void Linger(Entry& c);
  void Discard(Entry& c);
  void Close(Entry& c);
  bool Watch(Entry& c, std::uint32_t events);
  // Whether one more connection leaves the operation its descriptors under
  // lim, the soft limit as it is now.
  bool RoomToAccept(const rlimit& lim) const;
  // The peer took bytes of c's answer this turn (reading) or not.
  void Taken(Entry& c, bool reading);
  void LinkUnread(Entry& c);
  void UnlinkUnread(Entry& c);
  void KeepUnreadWithinBudget(Clock::time_point now);
  void FreeClosed();
  void Dispatch(std::uint64_t id);
  bool Control(int op, int fd, std::uint32_t events, std::uint64_t id);
  void Accept();
  void PauseAccepting(Clock::time_point now);
  void ResumeAccepting(Clock::time_point now);
  void Woken();
  void Expire(Clock::time_point now);
  int Timeout(Clock::time_point now) const;

  const std::shared_ptr<Context> ctx_;
  const Listening& listening_;
  ConnectionHandler& handler_;

  UniqueFd epoll_;
  int wake_ = -1;
  std::uint64_t next_id_ = kFirstConnectionId;
  std::unordered_map<std::uint64_t, std::unique_ptr<Entry>> connections_;
  // Closed during the current round, freed after it, so no step ever runs
  // on a connection that is gone. A list through the connections
  // themselves: closing needs no memory.
  Entry* closed_ = nullptr;
  Order deadlines_{&Entry::by_time};
  Order lingering_{&Entry::by_time};  // the end of lingering, which has no deadline
  // Answers waiting for their readers, the one whose reader took a byte
  // longest ago first; and the bytes they hold.
  Order unread_{&Entry::by_unread};
  size_t unread_bytes_ = 0;
  int fixed_fds_ = 0;  // descriptors open before the first connection
  bool accepting_ = true;
  Clock::time_point resume_at_{};
  Status accept_error_;
};

void Loop::Impl::FreeClosed() {
  while (Entry* c = closed_) {
    closed_ = c->next_closed;
    delete c;
  }
}

Status Loop::Impl::Init(int wake) {
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_) return Status::Errno("epoll_create1", errno);
  if (!Control(EPOLL_CTL_ADD, listening_.fd.get(), EPOLLIN, kListenerId) ||
      !Control(EPOLL_CTL_ADD, wake, EPOLLIN, kWakeId)) {
    return Status::Errno("epoll_ctl", errno);
  }
  if (ctx_->WakeFd() >= 0 && !Control(EPOLL_CTL_ADD, ctx_->WakeFd(), EPOLLIN, kStopId)) {
    return Status::Errno("epoll_ctl", errno);
  }
  wake_ = wake;
  fixed_fds_ = OpenDescriptors();
  return Status();
}

bool Loop::Impl::Control(int op, int fd, std::uint32_t events, std::uint64_t id) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = id;
  return ::epoll_ctl(epoll_.get(), op, fd, &ev) == 0;
}

bool Loop::Impl::Watch(Entry& c, std::uint32_t events) {
  if (c.watched && c.events == events) return true;
  if (!Control(c.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd(), events, c.id())) return false;
  c.watched = true;
  c.events = events;
  return true;
}

Entry* Loop::Impl::Find(std::uint64_t id) {
  auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : it->second.get();
}

void Loop::Impl::Carry(Entry& c, Verdict verdict) {
  switch (verdict.kind) {
    case Verdict::Kind::kNeedMore: break;
    case Verdict::Kind::kReply: Reply(c, std::move(verdict.answer)); break;
    case Verdict::Kind::kReplyOnce: ReplyOnce(c, verdict.line); break;
    case Verdict::Kind::kHold: Hold(c); break;
    case Verdict::Kind::kClose: Close(c); break;
  }
}

void Loop::Impl::Close(Entry& c) {
  if (c.watched) (void)Control(EPOLL_CTL_DEL, c.fd(), 0, c.id());
  if (c.has_deadline()) {
    deadlines_.Remove(c);
  } else if (c.state == Entry::State::kLingering) {
    lingering_.Remove(c);
  }
  if (c.state == Entry::State::kWriting) UnlinkUnread(c);
  c.CloseFd();
  auto it = connections_.find(c.id());
  if (it != connections_.end()) {
    Entry* owned = it->second.release();
    connections_.erase(it);
    owned->next_closed = closed_;
    closed_ = owned;
  }
  // A descriptor came free: whoever waits in the backlog may have it.
  if (!accepting_) ResumeAccepting(Clock::now());
}

void Loop::Impl::Hold(Entry& c) {
  // Watched with no events, so that only a peer that has gone altogether
  // (not one that merely stopped sending) is seen.
  if (!Watch(c, 0)) {
    (void)Control(EPOLL_CTL_DEL, c.fd(), 0, c.id());
    c.watched = false;
  }
  c.state = Entry::State::kHeld;
}

void Loop::Impl::Reply(Entry& c, Answer answer) {
  c.answer.reset(new (std::nothrow) Answer(std::move(answer)));
  if (!c.answer) {
    Close(c);  // no memory to hold it: the client gets nothing
    return;
  }
  StartReply(c);
}

void Loop::Impl::ReplyOnce(Entry& c, const std::string& line) {
  (void)RetryEintr(
      [&] { return ::send(c.fd(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT); });
  Linger(c);
}

void Loop::Impl::StartReply(Entry& c) {
  c.state = Entry::State::kWriting;
  c.exchange().reset();
  c.taken_at = Clock::now();
  c.taking = false;
  LinkUnread(c);
  Flush(c, false);
  if (unread_bytes_ > kUnreadAnswerBudget) KeepUnreadWithinBudget(Clock::now());
}

void Loop::Impl::Flush(Entry& c, bool by_reader) {
  iovec pieces[kWritePieces];
  size_t left = kWriteTurn;
  Answer& answer = *c.answer;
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

void Loop::Impl::Taken(Entry& c, bool reading) {
  // Written pages may have gone back to the system.
  unread_bytes_ -= c.counted;
  c.counted = c.answer->held_bytes();
  unread_bytes_ += c.counted;
  if (!reading) return;
  c.taken_at = Clock::now();
  c.taking = true;
  unread_.Remove(c);
  unread_.Append(c);
}

void Loop::Impl::LinkUnread(Entry& c) {
  unread_.Append(c);
  c.counted = c.answer->held_bytes();
  unread_bytes_ += c.counted;
}

void Loop::Impl::UnlinkUnread(Entry& c) {
  unread_.Remove(c);
  unread_bytes_ -= c.counted;
  c.counted = 0;
}

void Loop::Impl::KeepUnreadWithinBudget(Clock::time_point now) {
  // The newest answer always stays: it has had no time to be read, and
  // one answer alone may be larger than the budget.
  Entry* c = unread_.oldest;
  while (c != nullptr && c != unread_.newest && unread_bytes_ > kUnreadAnswerBudget) {
    Entry* next = c->by_unread.newer;
    if (!c->taking || now - c->taken_at >= kStillReading) Close(*c);
    c = next;
  }
}

bool Loop::Impl::RoomToAccept(const rlimit& lim) const {
  if (fixed_fds_ < 0 || lim.rlim_cur == RLIM_INFINITY) return true;
  const auto wanted = static_cast<rlim_t>(fixed_fds_) + connections_.size() + 1 + kOperationFds;
  return wanted <= lim.rlim_cur;
}

void Loop::Impl::Linger(Entry& c) {
  // The lingering list has the deadline list's links: a connection with a
  // deadline simply closes.
  if (c.has_deadline()) {
    Close(c);
    return;
  }
  // The peer reads what it was sent, then the end of the stream.
  (void)::shutdown(c.fd(), SHUT_WR);
  c.state = Entry::State::kLingering;
  c.linger_end = Clock::now() + kLingerTime;
  lingering_.Append(c);
  if (!Watch(c, EPOLLIN)) {
    Close(c);
    return;
  }
  Discard(c);
}

void Loop::Impl::Discard(Entry& c) {
  // A few reads per turn, as for a request, so a peer that keeps sending
  // cannot hold up the others; the loop comes back while more is waiting.
  char buf[16384];
  for (int i = 0; i < 16; ++i) {
    const ssize_t n = RetryEintr([&] { return ::recv(c.fd(), buf, sizeof buf, MSG_DONTWAIT); });
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // The end of what it sends, a peer gone, or enough.
    if (n <= 0 || (c.discarded += static_cast<size_t>(n)) > kLingerBytes) {
      Close(c);
      return;
    }
  }
}

void Loop::Impl::Accept() {
  // Read once per turn rather than per connection: a limit lowered from
  // outside counts from the next turn on.
  rlimit lim{RLIM_INFINITY, RLIM_INFINITY};
  (void)::getrlimit(RLIMIT_NOFILE, &lim);
  for (int i = 0; i < kAcceptBatch; ++i) {
    // Checked before each accept: a connection once taken must be served.
    if (!RoomToAccept(lim)) {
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
    std::unique_ptr<Entry> owned(new (std::nothrow) Entry(deadlines_, id, std::move(fd)));
    if (!owned) {
      PauseAccepting(Clock::now());
      return;
    }
    Entry& c = *owned;
    try {
      connections_.emplace(id, std::move(owned));
    } catch (const std::bad_alloc&) {
      PauseAccepting(Clock::now());
      return;  // owned still holds it, and closes it unanswered
    }
    // Most clients have sent their request by the time they are accepted:
    // try it before watching, which is then needed only for the rest.
    try {
      Carry(c, handler_.Ready(c));
    } catch (const std::bad_alloc&) {
      // The one connection that needed the memory goes, rather than being
      // left unwatched until serving ends.
      if (connections_.count(id) != 0) Close(c);
      PauseAccepting(Clock::now());
      return;
    }
    if (connections_.count(id) == 0 || c.state != Entry::State::kReading || c.watched) continue;
    if (!Watch(c, EPOLLIN)) {
      // No room to wait on it (the watch limit or memory): it gets no
      // answer, and those behind it wait until there is room.
      Close(c);
      PauseAccepting(Clock::now());
      return;
    }
  }
}

void Loop::Impl::PauseAccepting(Clock::time_point now) {
  if (accepting_) (void)Control(EPOLL_CTL_DEL, listening_.fd.get(), 0, kListenerId);
  accepting_ = false;
  resume_at_ = now + kAcceptBackoff;
}

void Loop::Impl::ResumeAccepting(Clock::time_point now) {
  if (Control(EPOLL_CTL_ADD, listening_.fd.get(), EPOLLIN, kListenerId)) {
    accepting_ = true;
  } else {
    resume_at_ = now + kAcceptBackoff;
  }
}

void Loop::Impl::Woken() {
  std::uint64_t count;
  (void)RetryEintr([&] { return ::read(wake_, &count, sizeof count); });
  handler_.Woken();
}

void Loop::Impl::Expire(Clock::time_point now) {
  // Past the deadline nothing more is read or written: whatever was still
  // due cannot reach the client any more. A held connection's reply, when
  // it comes, finds it gone.
  while (deadlines_.oldest != nullptr && deadlines_.oldest->due() <= now) {
    Close(*deadlines_.oldest);
  }
  while (lingering_.oldest != nullptr && lingering_.oldest->linger_end <= now) {
    Close(*lingering_.oldest);
  }
}

int Loop::Impl::Timeout(Clock::time_point now) const {
  int ms = -1;
  if (deadlines_.oldest != nullptr) ms = MillisUntil(deadlines_.oldest->due(), now);
  if (lingering_.oldest != nullptr) {
    const int linger = MillisUntil(lingering_.oldest->linger_end, now);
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

Status Loop::Impl::Run() {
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
        } else if (Entry* c = Find(id)) {
          Close(*c);
        }
      }
      if (id == kListenerId && !accept_error_.ok()) {
        return ctx_->Done() ? Status() : accept_error_;
      }
    }
  }
}

void Loop::Impl::Dispatch(std::uint64_t id) {
  if (id == kWakeId) {
    Woken();
    return;
  }
  if (id == kListenerId) {
    Accept();
    return;
  }
  Entry* c = Find(id);
  if (c == nullptr) return;  // closed earlier in this round
  switch (c->state) {
    case Entry::State::kReading: Carry(*c, handler_.Ready(*c)); break;
    case Entry::State::kWriting: Flush(*c, true); break;
    case Entry::State::kLingering: Discard(*c); break;
    case Entry::State::kHeld:
      handler_.Gone(*c);
      Close(*c);
      break;
  }
}

Loop::Loop(std::shared_ptr<Context> ctx, const Listening& listening, ConnectionHandler& handler)
    : impl_(std::make_unique<Impl>(std::move(ctx), listening, handler)) {}

Loop::~Loop() = default;

Status Loop::Init(int wake) { return impl_->Init(wake); }

Status Loop::Run() { return impl_->Run(); }

Connection* Loop::Find(std::uint64_t id) { return impl_->Find(id); }

void Loop::Carry(Connection& conn, Verdict verdict) {
  impl_->Carry(static_cast<Entry&>(conn), std::move(verdict));
}

}  // namespace orvelagent
