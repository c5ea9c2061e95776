#include "base/notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/fd.h"
#include "test_util.h"

namespace orvelagent {
namespace {

using testutil::BindDatagram;

// A send on a local datagram socket has delivered once it returns, so what
// the notice sent is already queued: nothing needs waiting for.
std::optional<std::string> Queued(int fd) { return testutil::ReceiveDatagram(fd, false); }

class NotifyTest : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("NOTIFY_SOCKET"); }

  testutil::TempDir tmp_;
  const std::string& dir_ = tmp_.path();
  // Abstract names are machine-wide; the process id keeps parallel runs apart.
  std::string unique_ = std::to_string(getpid());
};

TEST_F(NotifyTest, StateReachesTheManagerAtEitherAddressForm) {
  for (const std::string& address : {dir_ + "/m", "@oa-notify-test-" + unique_}) {
    SCOPED_TRACE(address);
    UniqueFd manager = BindDatagram(address);
    ASSERT_TRUE(manager) << std::strerror(errno);
    setenv("NOTIFY_SOCKET", address.c_str(), 1);
    for (const char* state : {"READY=1", "STOPPING=1"}) {
      NotifyServiceManager(state);
      EXPECT_EQ(Queued(manager.get()), state);
    }
    EXPECT_EQ(Queued(manager.get()), std::nullopt) << "one datagram per notice";
  }
}

TEST_F(NotifyTest, UnusableSettingsSendNothingAndDoNoHarm) {
  const std::string bound = dir_ + "/m";
  UniqueFd manager = BindDatagram(bound);
  ASSERT_TRUE(manager) << std::strerror(errno);
  const struct {
    const char* name;
    std::optional<std::string> value;
  } cases[] = {
      {"unset", std::nullopt},
      {"empty", ""},
      {"relative path", bound.substr(1)},
      {"vsock address", "vsock:2:1234"},
      {"bare @", "@"},
      {"path with nobody bound", dir_ + "/nobody"},
      {"path too long for an address", "/" + std::string(sizeof(sockaddr_un{}.sun_path), 'x')},
      {"abstract name with nobody bound", "@oa-notify-nobody-" + unique_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.value) {
      setenv("NOTIFY_SOCKET", c.value->c_str(), 1);
    } else {
      unsetenv("NOTIFY_SOCKET");
    }
    NotifyServiceManager("READY=1");
    EXPECT_EQ(Queued(manager.get()), std::nullopt);
  }
}

TEST_F(NotifyTest, FullQueueIsNotWaitedFor) {
  const std::string address = dir_ + "/m";
  UniqueFd manager = BindDatagram(address);
  ASSERT_TRUE(manager) << std::strerror(errno);
  // A manager that reads nothing: its queue fills up.
  UniqueFd filler(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  address.copy(addr.sun_path, address.size());
  while (::sendto(filler.get(), "x", 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&addr),
                  sizeof addr) == 1) {
  }
  ASSERT_EQ(errno, EAGAIN);
  setenv("NOTIFY_SOCKET", address.c_str(), 1);
  // Shared with the thread, which may outlive the test when the send hangs.
  auto sent = std::make_shared<std::promise<void>>();
  std::future<void> done = sent->get_future();
  std::thread([sent] {
    NotifyServiceManager("STOPPING=1");
    sent->set_value();
  }).detach();
  // A notice that waited for room would keep a stopping agent from stopping.
  EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

}  // namespace
}  // namespace orvelagent
