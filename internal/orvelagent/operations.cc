#include "orvelagent/operations.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <utility>

#include "base/fd.h"
#include "base/mutex.h"

namespace orvelagent {

// The worker can still be finishing an operation when the queue's owner
// has gone.
struct QueueState {
  ~QueueState() {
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

namespace {

struct WorkerStart {
  std::shared_ptr<QueueState> shared;
  OperationQueue::Execute execute;
};

// The answer to req: the operation's, or "operation failed" when memory
// ran short on the way, or nothing at all when not even that could be
// made.
std::optional<Answer> AnswerFor(const OperationQueue::Execute& execute, const request& req) {
  try {
    return Answer(execute(req));
  } catch (const std::bad_alloc&) {
  }
  try {
    response failed = EchoOf(req);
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
  QueueState& ops = *start->shared;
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
    job->answer = AnswerFor(start->execute, job->req);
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
    // The owner takes every answer waiting when it wakes, so only the first
    // of a batch needs to wake it. Can only fail when the counter is about
    // to overflow, which a reader that drains it never lets happen.
    const std::uint64_t one = 1;
    if (first) (void)RetryEintr([&] { return ::write(ops.wake.get(), &one, sizeof one); });
  }
}

}  // namespace

OperationQueue::OperationQueue() = default;

OperationQueue::~OperationQueue() {
  if (!shared_) return;
  {
    MutexLock lock(shared_->mu);
    shared_->stopping = true;
    shared_->waiting.DeleteAll();
    shared_->answered.DeleteAll();
  }
  shared_->cv.SignalAll();
}

Status OperationQueue::Start(Execute execute, Cut cut) {
  auto shared = std::make_shared<QueueState>();
  shared->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!shared->wake) return Status::Errno("eventfd", errno);

  auto* start = new WorkerStart{shared, std::move(execute)};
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
  shared_ = std::move(shared);
  cut_ = cut;
  return Status();
}

int OperationQueue::wake_fd() const { return shared_->wake.get(); }

Job* OperationQueue::Submit(std::uint64_t id, request req) {
  Job* job = new (std::nothrow) Job;
  if (job == nullptr) return nullptr;
  job->id = id;
  job->req = std::move(req);
  {
    MutexLock lock(shared_->mu);
    shared_->waiting.Push(job);
  }
  shared_->cv.Signal();
  return job;
}

void OperationQueue::Forget(Job& job) {
  MutexLock lock(shared_->mu);
  // Its turn still comes, holding only what its run needs.
  if (job.waiting) cut_(job.req);
}

bool OperationQueue::Idle() const {
  MutexLock lock(shared_->mu);
  return !shared_->running && shared_->waiting.empty();
}

JobList OperationQueue::TakeAnswered() {
  JobList answered;
  {
    MutexLock lock(shared_->mu);
    std::swap(answered, shared_->answered);
  }
  return answered;
}

}  // namespace orvelagent
