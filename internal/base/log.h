// The one logger: every line goes to standard error as
// "YYYY/MM/DD HH:MM:SS message\n" in local time, in a single write so lines
// from different threads never interleave. There are no levels.
#ifndef ORVEL_BASE_LOG_H_
#define ORVEL_BASE_LOG_H_

#include <ctime>
#include <string>
#include <string_view>

namespace orvelagent {

// The line as it is written for message at time t (no trailing line feed
// is added when the message already ends with one).
std::string FormatLogLine(std::string_view message, std::time_t t);

void Log(std::string_view message);
// Writes the line, then ends the process with status 1 at once: no
// destructors, no atexit handlers, nothing that other threads still use.
[[noreturn]] void Fatal(std::string_view message);

// Writes all of data to fd, retrying short writes and EINTR; errors are
// dropped (there is nowhere left to report them).
void WriteAll(int fd, std::string_view data);

}  // namespace orvelagent

#endif  // ORVEL_BASE_LOG_H_
