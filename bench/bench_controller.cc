// The controller the benchmarks run in place of the real one. It ignores its
// arguments, reads its standard input to the end, and then, with
// ORVEL_BENCH_DOCUMENT=path in its environment, copies that file to standard
// output, or otherwise prints "{}". Either way it exits 0. With
// ORVEL_BENCH_SLEEP_MS=n it first sleeps n milliseconds, standing in for a
// controller whose operation takes that long.
//
// Reading the input first costs one read of the null device under the agent
// or when spawned directly. Under a wrapper that connects the input to the
// client, it takes the request, so the wrapper is neither left writing to a
// program that has gone (socat then drops the answer) nor resetting the
// client's connection over unread bytes.
//
// Only the C library is used, so starting it costs what starting the
// smallest dynamically linked program costs.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

bool WriteAll(const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(STDOUT_FILENO, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void DrainInput() {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

int CopyFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  static char buf[1 << 20];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 1;
    if (n == 0) return 0;
    if (!WriteAll(buf, static_cast<size_t>(n))) return 1;
  }
}

// Sleeps the whole time even when a signal interrupts it, so every run
// takes at least as long as asked.
void Sleep(const char* millis) {
  const long ms = std::strtol(millis, nullptr, 10);
  if (ms <= 0) return;
  timespec left{ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

int main() {
  DrainInput();
  if (const char* ms = std::getenv("ORVEL_BENCH_SLEEP_MS"); ms != nullptr) Sleep(ms);
  if (const char* doc = std::getenv("ORVEL_BENCH_DOCUMENT"); doc != nullptr && *doc != '\0') {
    return CopyFile(doc);
  }
  return WriteAll("{}\n", 3) ? 0 : 1;
}
