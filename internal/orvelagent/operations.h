// The queue in front of the one operation worker: requests run one at a
// time, in the order they were queued, on a thread of their own, and come
// back as answers ready to write.
#ifndef ORVELAGENT_OPERATIONS_H_
#define ORVELAGENT_OPERATIONS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/status.h"
#include "wire/answer.h"
#include "wire/protocol.h"

namespace orvelagent {

// One request on its way through the worker. Moves between the queue's
// owner and the worker by pointer, in lists that need no memory of their
// own, so that handing it over cannot fail.
struct Job {
  std::uint64_t id = 0;  // the owner's name for whom it answers
  request req;
  bool waiting = true;           // still in the queue (guarded by the queue's lock)
  std::optional<Answer> answer;  // none if not even a failure could be written
  Job* next = nullptr;
};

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

// What the queue and its worker share; either may be the last to hold it.
struct QueueState;

// Thread-safe. The worker may outlive this object: it is told to stop when
// this object goes, and an operation it is running then finishes unseen.
class OperationQueue {
 public:
  // Turns one request into its response; may throw std::bad_alloc, never
  // anything else.
  using Execute = std::function<response(const request&)>;
  // Cuts a waiting request whose answer nobody will see down to what its
  // run still needs.
  using Cut = void (*)(request&);

  OperationQueue();
  ~OperationQueue();
  OperationQueue(const OperationQueue&) = delete;
  OperationQueue& operator=(const OperationQueue&) = delete;

  // Starts the worker.
  Status Start(Execute execute, Cut cut);
  // An eventfd counted up when answers are ready after none were: read it
  // back, then TakeAnswered.
  int wake_fd() const;

  // Queues req for id; null, and nothing queued, when there is no memory
  // to hold it. The job stays valid until TakeAnswered hands it back.
  Job* Submit(std::uint64_t id, request req);
  // The answer to job will never be read: if it still waits, it keeps only
  // what its run needs.
  void Forget(Job& job);
  // No operation is running or waiting, so nothing queued earlier is still
  // unanswered.
  bool Idle() const;
  // The jobs answered since the last call, in the order they ran; the
  // caller deletes them.
  JobList TakeAnswered();

 private:
  std::shared_ptr<QueueState> shared_;
  Cut cut_ = nullptr;
};

}  // namespace orvelagent

#endif  // ORVELAGENT_OPERATIONS_H_
