#include "orvelagent/loop.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "base/context.h"
#include "test_util.h"
#include "wire/protocol.h"

namespace orvelagent {
namespace {

using testutil::Eventually;
using testutil::ReadToEnd;
using testutil::TempDir;

// Hands every turn to functions a test sets; records what only the loop's
// thread sees.
class TestHandler final : public ConnectionHandler {
 public:
  std::function<Verdict(Connection&)> ready;
  std::function<void()> woken;
  std::atomic<int> gone{0};

  Verdict Ready(Connection& conn) override { return ready(conn); }
  void Gone(Connection&) override { ++gone; }
  void Woken() override {
    if (woken) woken();
  }
};

// The bytes a connection has sent so far, kept between turns.
struct Received final : Exchange {
  std::string bytes;
};

std::string Line(const std::string& error) { return EncodeResponse(Refusal(error)); }

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<Listening> listening = ListenPrivate(dir_ / "s");
    ASSERT_TRUE(listening.ok()) << listening.status().message();
    listening_ = std::move(listening).value();
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    ASSERT_TRUE(wake_);
  }

  void TearDown() override {
    ctx_->Cancel();
    if (thread_.joinable()) thread_.join();
    EXPECT_TRUE(result_.ok()) << result_.message();
  }

  void Start() {
    loop_ = std::make_unique<Loop>(ctx_, listening_, handler_);
    ASSERT_TRUE(loop_->Init(wake_.get()).ok());
    thread_ = std::thread([this] { result_ = loop_->Run(); });
  }

  // A client whose reads give up after a while instead of hanging the test.
  UniqueFd Connect() {
    UniqueFd fd = testutil::Connect(dir_ / "s");
    const timeval bound{20, 0};
    EXPECT_EQ(::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound), 0);
    return fd;
  }

  static void Send(int fd, const std::string& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  void Wake() {
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(wake_.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
  }

  TempDir dir_;
  Listening listening_;
  UniqueFd wake_;
  std::shared_ptr<Context> ctx_ = Context::WithCancel(Context::Background());
  TestHandler handler_;
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
  Status result_;
  // What the handler's turns record for the test, kept until the loop has
  // stopped: a wake-up may still come after the test body has returned.
  std::atomic<size_t> kept_{0};
  std::atomic<std::uint64_t> held_{0};
  std::atomic<int> found_{-1};
};

// Each verdict given at the first turn, and everything the client then
// reads before the end of the stream. The client names its case in its one
// byte.
TEST_F(LoopTest, FirstTurnVerdicts) {
  static const struct {
    const char* name;
    Verdict (*verdict)();
    std::string read;
  } kCases[] = {
      {"reply", [] { return Verdict::Reply(Answer(Refusal("no"))); }, Line("no")},
      {"reply once", [] { return Verdict::ReplyOnce("once\n"); }, "once\n"},
      {"close", [] { return Verdict::Close(); }, ""},
  };
  handler_.ready = [](Connection& conn) {
    char i;
    if (::recv(conn.fd(), &i, 1, MSG_DONTWAIT) != 1) return Verdict::NeedMore();
    return kCases[static_cast<size_t>(i)].verdict();
  };
  Start();
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].name);
    UniqueFd client = Connect();
    Send(client.get(), std::string(1, static_cast<char>(i)));
    EXPECT_EQ(ReadToEnd(client.get()), kCases[i].read);
  }
}

// What the handler keeps of a connection lasts from turn to turn, and a
// connection that needs more is watched for it, also when its first turn
// came at the accept.
TEST_F(LoopTest, NeedMoreKeepsTheExchangeUntilTheLineIsWhole) {
  handler_.ready = [this](Connection& conn) {
    if (!conn.exchange()) conn.exchange() = std::make_unique<Received>();
    std::string& got = static_cast<Received&>(*conn.exchange()).bytes;
    char buf[64];
    ssize_t n;
    while ((n = ::recv(conn.fd(), buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      got.append(buf, static_cast<size_t>(n));
    }
    kept_ = got.size();
    const size_t end = got.find('\n');
    if (end == std::string::npos) return Verdict::NeedMore();
    return Verdict::Reply(Answer(Refusal(got.substr(0, end))));
  };
  Start();
  UniqueFd client = Connect();
  Send(client.get(), "ab");
  ASSERT_TRUE(Eventually([&] { return kept_.load() == 2; }));
  Send(client.get(), "c\n");
  EXPECT_EQ(ReadToEnd(client.get()), Line("abc"));
}

// A held connection waits for its reply, which comes outside any turn of
// its own: from a wake-up.
TEST_F(LoopTest, HeldConnectionGetsTheReplyCarriedLater) {
  handler_.ready = [this](Connection& conn) {
    held_ = conn.id();
    return Verdict::Hold();
  };
  handler_.woken = [this] {
    if (Connection* conn = loop_->Find(held_)) {
      loop_->Carry(*conn, Verdict::Reply(Answer(Refusal("late"))));
    }
  };
  Start();
  UniqueFd client = Connect();
  ASSERT_TRUE(Eventually([&] { return held_.load() != 0; }));
  Wake();
  EXPECT_EQ(ReadToEnd(client.get()), Line("late"));
  EXPECT_EQ(handler_.gone.load(), 0);
}

// A held connection is gone for its reply when its peer has gone, and
// when its deadline has passed; only the first tells the handler.
class HeldLostTest : public LoopTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HeldLostTest, ReplyFindsNothing) {
  const bool by_deadline = GetParam();
  handler_.ready = [this, by_deadline](Connection& conn) {
    if (by_deadline) conn.SetDeadline(Connection::Clock::now() + std::chrono::milliseconds(20));
    held_ = conn.id();
    return Verdict::Hold();
  };
  handler_.woken = [this] { found_ = loop_->Find(held_) != nullptr ? 1 : 0; };
  Start();
  UniqueFd client = Connect();
  ASSERT_TRUE(Eventually([&] { return held_.load() != 0; }));
  if (by_deadline) {
    EXPECT_EQ(ReadToEnd(client.get()), "");  // closed unanswered
  } else {
    client.reset();
    ASSERT_TRUE(Eventually([&] { return handler_.gone.load() == 1; }));
  }
  ASSERT_TRUE(Eventually([&] {
    Wake();
    return found_.load() == 0;
  }));
  EXPECT_EQ(handler_.gone.load(), by_deadline ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(ByPeerOrDeadline, HeldLostTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Deadline" : "PeerGone";
                         });

// A connection that never sends what it must is closed at its deadline.
TEST_F(LoopTest, DeadlineClosesAConnectionStillReading) {
  handler_.ready = [](Connection& conn) {
    if (!conn.deadline()) {
      conn.SetDeadline(Connection::Clock::now() + std::chrono::milliseconds(20));
    }
    return Verdict::NeedMore();
  };
  Start();
  UniqueFd client = Connect();
  EXPECT_EQ(ReadToEnd(client.get()), "");
}

}  // namespace
}  // namespace orvelagent
