#include "orvelagent/operations.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvelagent {
namespace {

// The line an answer writes.
std::string Drain(Answer& a) {
  std::string out;
  iovec iov[16];
  while (!a.done()) {
    const int n = a.Next(iov, 16, 1 << 20);
    size_t bytes = 0;
    for (int i = 0; i < n; ++i) {
      out.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
      bytes += iov[i].iov_len;
    }
    a.Advance(bytes);
  }
  return out;
}

response Echo(const request& req, std::string error) {
  response r;
  r.Action = req.Action;
  r.Scope = req.Scope;
  r.Job = req.Job;
  r.Error = std::move(error);
  return r;
}

// An execute that holds each request until the test lets one go, and
// records what it was given and how many ran at once.
class Gate {
 public:
  // Lets a request a failed test left held finish before the gate goes.
  ~Gate() {
    std::unique_lock<std::mutex> lock(mu_);
    released_ += 1000;
    cv_.notify_all();
    cv_.wait(lock, [&] { return running_ == 0; });
  }

  OperationQueue::Execute Execute() {
    return [this](const request& req) {
      std::unique_lock<std::mutex> lock(mu_);
      seen_.push_back(req);
      if (++running_ > most_) most_ = running_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_ > 0; });
      --released_;
      --running_;
      cv_.notify_all();
      if (req.Action == "oom") throw std::bad_alloc();
      return Echo(req, "ran");
    };
  }
  // Waits until n requests have started.
  void AwaitStarted(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return seen_.size() >= n; });
  }
  void Release(int n) {
    std::lock_guard<std::mutex> lock(mu_);
    released_ += n;
    cv_.notify_all();
  }
  std::vector<request> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  int most() {
    std::lock_guard<std::mutex> lock(mu_);
    return most_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<request> seen_;
  int released_ = 0;
  int running_ = 0;
  int most_ = 0;
};

void CutJob(request& req) { req.Job.clear(); }

request Req(std::string action, std::string job) {
  request r;
  r.Action = std::move(action);
  r.Job = std::move(job);
  return r;
}

// Takes answers until n have come, waiting on the wake-up descriptor.
std::vector<std::unique_ptr<Job>> TakeAnswers(OperationQueue& q, size_t n) {
  std::vector<std::unique_ptr<Job>> got;
  while (got.size() < n) {
    pollfd p{q.wake_fd(), POLLIN, 0};
    if (::poll(&p, 1, 20'000) != 1) break;
    std::uint64_t count;
    if (::read(q.wake_fd(), &count, sizeof count) != sizeof count) break;
    JobList answered = q.TakeAnswered();
    while (Job* j = answered.Pop()) got.emplace_back(j);
  }
  return got;
}

// One at a time, in the order queued, each answer under its own id; idle
// only once nothing runs or waits.
TEST(OperationQueueTest, RunsOneAtATimeInOrder) {
  Gate gate;
  OperationQueue q;
  ASSERT_TRUE(q.Start(gate.Execute(), CutJob).ok());
  EXPECT_TRUE(q.Idle());
  for (std::uint64_t id = 10; id < 13; ++id) {
    ASSERT_NE(q.Submit(id, Req("status", std::to_string(id))), nullptr);
  }
  gate.AwaitStarted(1);
  EXPECT_FALSE(q.Idle());
  gate.Release(3);
  const auto answers = TakeAnswers(q, 3);
  ASSERT_EQ(answers.size(), 3u);
  for (std::uint64_t i = 0; i < 3; ++i) {
    const Job& job = *answers[i];
    EXPECT_EQ(job.id, 10 + i);
    ASSERT_TRUE(answers[i]->answer);
    EXPECT_EQ(Drain(*answers[i]->answer), EncodeResponse(Echo(job.req, "ran")));
  }
  EXPECT_EQ(gate.most(), 1);
  EXPECT_TRUE(q.Idle());
}

// A request whose answer nobody will read is cut while it waits; once
// its run has begun it is left as it is.
TEST(OperationQueueTest, ForgetCutsOnlyAWaitingRequest) {
  Gate gate;
  OperationQueue q;
  ASSERT_TRUE(q.Start(gate.Execute(), CutJob).ok());
  Job* running = q.Submit(1, Req("capture", "first"));
  Job* waiting = q.Submit(2, Req("capture", "second"));
  ASSERT_NE(running, nullptr);
  ASSERT_NE(waiting, nullptr);
  gate.AwaitStarted(1);
  q.Forget(*running);
  q.Forget(*waiting);
  gate.Release(2);
  ASSERT_EQ(TakeAnswers(q, 2).size(), 2u);
  const std::vector<request> seen = gate.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Job, "first");
  EXPECT_EQ(seen[1].Job, "");
}

// Memory running out inside an operation fails that request, not the
// worker: it still answers, and goes on to the next.
TEST(OperationQueueTest, OutOfMemoryAnswersOperationFailed) {
  Gate gate;
  OperationQueue q;
  ASSERT_TRUE(q.Start(gate.Execute(), CutJob).ok());
  ASSERT_NE(q.Submit(1, Req("oom", "j")), nullptr);
  ASSERT_NE(q.Submit(2, Req("status", "")), nullptr);
  gate.Release(2);
  const auto answers = TakeAnswers(q, 2);
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_TRUE(answers[0]->answer && answers[1]->answer);
  EXPECT_EQ(Drain(*answers[0]->answer), EncodeResponse(Echo(Req("oom", "j"), "operation failed")));
  EXPECT_EQ(Drain(*answers[1]->answer), EncodeResponse(Echo(Req("status", ""), "ran")));
}

}  // namespace
}  // namespace orvelagent
