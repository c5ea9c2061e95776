// A stand-in for the archive controller, driven by its environment (the
// agent passes its own environment on, so tests steer it without touching
// the command line the agent builds). Every variable is optional; the steps
// run in this order:
//
//   STANDIN_LOG=path          append one line describing this run:
//                               {"argv0":"...","args":["...",...],
//                                "agent":["<value>",...],"agent_last":true,
//                                "env":<entry count>}
//                             "agent" lists the ORVELCTL_AGENT values in
//                             environ order; "agent_last" says whether the
//                             last environ entry is one of them. Strings are
//                             quoted as JSON, so no argument can be mistaken
//                             for a separator.
//   STANDIN_OVERLAP_DIR=dir   create dir/running exclusively; if it already
//                             exists, append "overlap\n" to dir/overlap. The
//                             file is removed again just before exiting
//                             (not after a kill), so two runs that overlap in
//                             time leave dir/overlap behind.
//   STANDIN_REPORT=path       write the state it was started in, one item a
//                             line: "fd <n> <link target> <r|w|rw>" for each
//                             open descriptor, the SigBlk:, SigIgn: and
//                             SigCgt: lines of /proc/self/status, and
//                             "nofile <soft RLIMIT_NOFILE>".
//   STANDIN_GRANDCHILD_MS=n   write "grandchild <pid>\n", then leave a child
//                             holding stdout and stderr that sleeps n ms,
//                             writes "grandchild done\n" and exits.
//   STANDIN_GRANDCHILD_PIDFILE=path
//                             write that first line to path instead, so
//                             stdout holds only what the other steps write.
//   STANDIN_STDOUT=text       write text to stdout,
//   STANDIN_STDERR=text       then text to stderr,
//   STANDIN_SCRIPT=items      then each ";"-separated item, one write each:
//                             "o:text" to stdout, "e:text" to stderr; "\n"
//                             in text stands for a line feed.
//   STANDIN_BYTES=n           then a JSON string exactly n bytes long (n>=2),
//   STANDIN_BYTES_CHAR=c        made of the character c (default x).
//   STANDIN_ENDLESS=1         then write to stdout until the writes fail.
//   STANDIN_CLOSE_OUTPUT=1    then close stdout and stderr.
//   STANDIN_SLEEP_MS=n        then sleep n ms.
//   STANDIN_HOLD=path         then wait while path exists (so only the runs
//                             that start before the test removes it wait).
//   STANDIN_KILL_SELF=sig     then die by signal number sig;
//   STANDIN_EXIT=n            otherwise exit with status n (default 0).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

long EnvNumber(const char* name, long otherwise) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : otherwise;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void AppendFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  WriteAll(fd, data);
  ::close(fd);
}

std::string Quote(std::string_view s) {
  std::string q = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      q += '\\';
      q += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      q += esc;
    } else {
      q += static_cast<char>(c);
    }
  }
  return q + "\"";
}

void Log(const std::string& path, int argc, char** argv) {
  std::string line = "{\"argv0\":" + Quote(argc > 0 ? argv[0] : "") + ",\"args\":[";
  // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict)
  // about "," + std::string, the string inserted in front of a literal.
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ',';
    line += Quote(argv[i]);
  }
  line += "],\"agent\":[";
  constexpr std::string_view kMarker = "ORVELCTL_AGENT=";
  int count = 0, agents = 0;
  bool last = false;
  for (char** e = environ; *e; ++e, ++count) {
    std::string_view entry = *e;
    last = entry.substr(0, kMarker.size()) == kMarker;
    if (!last) continue;
    if (agents++) line += ',';
    line += Quote(entry.substr(kMarker.size()));
  }
  line += "],\"agent_last\":";
  line += last ? "true" : "false";
  line += ",\"env\":" + std::to_string(count) + "}\n";
  AppendFile(path, line);
}

void Report(const std::string& path) {
  std::string out;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    std::vector<int> fds;
    while (dirent* ent = ::readdir(d)) {
      if (ent->d_name[0] == '.') continue;
      int fd = static_cast<int>(std::strtol(ent->d_name, nullptr, 10));
      if (fd != ::dirfd(d)) fds.push_back(fd);
    }
    ::closedir(d);
    std::sort(fds.begin(), fds.end());
    for (int fd : fds) {
      char target[256] = {};
      std::string link = "/proc/self/fd/" + std::to_string(fd);
      ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n < 0) n = 0;
      int mode = ::fcntl(fd, F_GETFL) & O_ACCMODE;
      out += "fd " + std::to_string(fd) + " " + std::string(target, n) + " " +
             (mode == O_RDONLY   ? "r"
              : mode == O_WRONLY ? "w"
                                 : "rw") +
             "\n";
    }
  }
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
      if (!std::strncmp(line, "SigBlk:", 7) || !std::strncmp(line, "SigIgn:", 7) ||
          !std::strncmp(line, "SigCgt:", 7)) {
        out += line;
      }
    }
    std::fclose(f);
  }
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  out += "nofile " + std::to_string(rl.rlim_cur) + "\n";
  AppendFile(path, out);
}

void SleepMs(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000};
  while (::nanosleep(&ts, &ts) < 0 && errno == EINTR) {
  }
}

void Script(const std::string& items) {
  size_t start = 0;
  while (start <= items.size()) {
    size_t end = items.find(';', start);
    if (end == std::string::npos) end = items.size();
    std::string item = items.substr(start, end - start);
    start = end + 1;
    if (item.size() < 2 || item[1] != ':') continue;
    std::string text;
    for (size_t i = 2; i < item.size(); ++i) {
      if (item[i] == '\\' && i + 1 < item.size() && item[i + 1] == 'n') {
        text += '\n';
        ++i;
      } else {
        text += item[i];
      }
    }
    WriteAll(item[0] == 'e' ? 2 : 1, text);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (std::string log = Env("STANDIN_LOG"); !log.empty()) Log(log, argc, argv);

  std::string running;
  if (std::string dir = Env("STANDIN_OVERLAP_DIR"); !dir.empty()) {
    int fd = ::open((dir + "/running").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      running = dir + "/running";
    } else {
      AppendFile(dir + "/overlap", "overlap\n");
    }
  }

  if (std::string report = Env("STANDIN_REPORT"); !report.empty()) Report(report);

  if (long ms = EnvNumber("STANDIN_GRANDCHILD_MS", -1); ms >= 0) {
    pid_t pid = ::fork();
    if (pid == 0) {
      SleepMs(ms);
      WriteAll(1, "grandchild done\n");
      ::_exit(0);
    }
    const std::string line = "grandchild " + std::to_string(pid) + "\n";
    if (std::string file = Env("STANDIN_GRANDCHILD_PIDFILE"); !file.empty()) {
      AppendFile(file, line);
    } else {
      WriteAll(1, line);
    }
  }

  WriteAll(1, Env("STANDIN_STDOUT"));
  WriteAll(2, Env("STANDIN_STDERR"));
  Script(Env("STANDIN_SCRIPT"));
  if (long n = EnvNumber("STANDIN_BYTES", 0); n >= 2) {
    const std::string fill = Env("STANDIN_BYTES_CHAR");
    WriteAll(1,
             "\"" + std::string(static_cast<size_t>(n) - 2, fill.empty() ? 'x' : fill[0]) + "\"");
  }
  if (Env("STANDIN_ENDLESS") == "1") {
    const std::string yes(size_t{64} * 1024, 'y');
    for (;;) {
      ssize_t n = ::write(1, yes.data(), yes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
  }
  if (Env("STANDIN_CLOSE_OUTPUT") == "1") {
    ::close(1);
    ::close(2);
  }
  if (long ms = EnvNumber("STANDIN_SLEEP_MS", 0); ms > 0) SleepMs(ms);
  if (const std::string hold = Env("STANDIN_HOLD"); !hold.empty()) {
    while (::access(hold.c_str(), F_OK) == 0) SleepMs(5);
  }

  if (!running.empty()) ::unlink(running.c_str());
  if (long sig = EnvNumber("STANDIN_KILL_SELF", 0); sig > 0) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, static_cast<int>(sig));
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::signal(static_cast<int>(sig), SIG_DFL);
    ::kill(::getpid(), static_cast<int>(sig));
  }
  return static_cast<int>(EnvNumber("STANDIN_EXIT", 0));
}
