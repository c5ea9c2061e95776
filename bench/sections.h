// The seven measurements. Each starts what it measures (agent, peers,
// clients), prints its figures into the summary, and leaves nothing
// running behind it.
#ifndef ORVELAGENT_BENCH_SECTIONS_H_
#define ORVELAGENT_BENCH_SECTIONS_H_

#include <cstddef>

#include "harness.h"
#include "summary.h"

namespace bench {

struct Options {
  int round_trip_samples = 400;  // per way, interleaved
  double answers_seconds = 2.0;  // per concurrency level
  int held_connections = 0;      // 0: as many as the descriptor limit allows
  size_t document_bytes = size_t{64} << 20;
  int pass_through_samples = 5;  // per way, interleaved
  int start_samples = 20;
  int stop_samples = 5;
  int stop_connections = 1000;
  double fairness_seconds = 3.0;
  int fairness_clients = 16;
  int fairness_controller_ms = 20;
  size_t unread_document_bytes = size_t{60} << 20;
  int unread_clients = 8;
};

struct Run {
  const Options& options;
  const TempDir& dir;
  Summary& summary;
};

// 1: status through the agent, spawned directly, through the bare loop,
// socat and unixserver.
void RoundTrip(const Run& run);
// 2: answers that start no controller, per second, at several concurrencies.
void Answers(const Run& run);
// 3: many idle connections held, then all answered.
void Held(const Run& run);
// 4: a large payload validated and compacted, in memory and end to end.
void PassThrough(const Run& run);
// 5: start-up to a listening socket, and stop with idle connections open.
void Lifecycle(const Run& run);
// 6: many clients in closed loops against a slow controller: how long the
// unluckiest request waits.
void Fairness(const Run& run);
// 7: large answers whose clients never read them: the agent's peak memory,
// and a reader after them.
void Unread(const Run& run);

}  // namespace bench

#endif  // ORVELAGENT_BENCH_SECTIONS_H_
