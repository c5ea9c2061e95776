/*
 * Stamps each message with local time and writes it to standard error through WriteAll; Fatal logs
 * the same way, then exits.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace orvelagent {

std::string FormatLogLine(std::string_view message, std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line(stamp);
  line += message;
  // A message already ending in a line feed keeps only that one.
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // An interrupted write is retried; any other error drops the rest of data.
      if (errno == EINTR) continue;
      return;
    }
    // After a short write, only the remaining bytes are sent again.
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void Log(std::string_view message) {
  WriteAll(STDERR_FILENO, FormatLogLine(message, std::time(nullptr)));
}

void Fatal(std::string_view message) {
  Log(message);
  ::_exit(1);
}

}  // namespace orvelagent
