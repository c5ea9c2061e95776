#include "orvelagent/listen.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <deque>
#include <fstream>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace orvelagent {
namespace {

// The kernel's own bound on links met in one lookup; it also ends a walk
// that somebody keeps changing under the agent.
constexpr int kMaxDetours = 40;

// How long the start waits for another agent of this user to finish its own
// start in the same directory. Agents hold the lock for a few system calls;
// whoever holds it longer opened the directory before it was private and
// must not keep the agent from starting, so past this the start goes on
// without the lock.
constexpr std::chrono::seconds kLockPatience(10);

// The parent directory as a lexical operation: "/a/b/c" gives "/a/b",
// "/c" gives "/", trailing and doubled separators ignored.
std::string ParentDir(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;  // "/a/b/" names b
  size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return ".";
  while (slash > 0 && path[slash - 1] == '/') --slash;
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The names in path, without empty ones and ".".
std::deque<std::string> Components(std::string_view path) {
  std::deque<std::string> out;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    std::string_view name = path.substr(0, slash);
    if (!name.empty() && name != ".") out.emplace_back(name);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::string Join(const std::string& dir, const std::string& name) {
  return dir == "/" ? dir + name : dir + "/" + name;
}

// A directory reached by the walk: held open so that nothing renamed or
// replaced meanwhile changes what the next step looks at.
struct Step {
  UniqueFd fd;  // O_PATH
  std::string name;
};

// Walks dir from the root one component at a time, never letting the
// system follow a link: each link is checked (this user's or root's only),
// then read and its target walked the same way. A missing directory is
// created with mode 0700. The result is the socket directory, open O_PATH.
Result<Step> WalkToSocketDir(const std::string& dir, uid_t euid) {
  std::vector<Step> walked;
  walked.push_back({UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), "/"});
  if (!walked.back().fd) return Status::Errno("mkdir /", errno);
  std::deque<std::string> todo = Components(dir);
  int detours = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == "..") {
      if (walked.size() > 1) walked.pop_back();
      continue;
    }
    const int at = walked.back().fd.get();
    const std::string here = Join(walked.back().name, name);
    struct stat st;
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      if (err != ENOENT) return Status::Errno("mkdir " + here, err);
      if (::mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST) {
        return Status::Errno("mkdir " + here, errno);
      }
      // Looked at again: whoever made it, it must pass like any other.
      if (++detours > kMaxDetours) return Status::Errno("mkdir " + here, ELOOP);
      todo.push_front(std::move(name));
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      // Another user's link could lead an agent to make a directory of its
      // own user private, or to remove a file in it.
      if (st.st_uid != euid && st.st_uid != 0) {
        return Status::Error("chmod " + here + ": refusing a symbolic link of another user");
      }
      if (++detours > kMaxDetours) return Status::Errno("mkdir " + here, ELOOP);
      char target[PATH_MAX];
      const ssize_t n = ::readlinkat(at, name.c_str(), target, sizeof target);
      if (n < 0) return Status::Errno("mkdir " + here, errno);
      if (static_cast<size_t>(n) == sizeof target) {
        return Status::Errno("mkdir " + here, ENAMETOOLONG);
      }
      const std::string_view link(target, static_cast<size_t>(n));
      std::deque<std::string> rest = Components(link);
      todo.insert(todo.begin(), rest.begin(), rest.end());
      if (!link.empty() && link[0] == '/') walked.resize(1);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return Status::Errno("mkdir " + here, ENOTDIR);
    UniqueFd next(::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      const int err = errno;
      // Replaced since it was looked at: look again.
      if ((err == ELOOP || err == ENOTDIR || err == ENOENT) && ++detours <= kMaxDetours) {
        todo.push_front(std::move(name));
        continue;
      }
      return Status::Errno("mkdir " + here, err);
    }
    walked.push_back({std::move(next), here});
  }
  return std::move(walked.back());
}

// A socket directory must be this user's own and not shared: its mode is
// about to be forced, and whoever owns it could swap the socket.
Status CheckOwnDir(const struct stat& st, const std::string& dir, uid_t euid) {
  if (st.st_mode & S_ISVTX) {
    return Status::Error("chmod " + dir + ": refusing a shared directory (sticky bit set)");
  }
  if (st.st_uid != euid) return Status::Errno("chmod " + dir, EPERM);
  return Status();
}

// The socket directory, checked, mode 0700, open for reading so that it can
// be locked.
Result<UniqueFd> PrivateDir(const std::string& dir) {
  const uid_t euid = ::geteuid();
  Result<Step> walked = WalkToSocketDir(dir, euid);
  if (!walked.ok()) return walked.status();
  const int at = walked.value().fd.get();
  struct stat st;
  if (::fstat(at, &st) != 0) return Status::Errno("chmod " + dir, errno);
  if (Status s = CheckOwnDir(st, dir, euid); !s.ok()) return s;

  UniqueFd fd(::openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd && errno == EACCES && walked.value().name != "/") {
    // A directory of this user without read permission: the mode is set
    // through /proc (an O_PATH descriptor takes no fchmod); what is opened
    // then is checked again below.
    const std::string self = "/proc/self/fd/" + std::to_string(at);
    if (::chmod(self.c_str(), 0700) != 0) return Status::Errno("chmod " + dir, errno);
    fd.reset(::openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!fd) return Status::Errno("chmod " + dir, errno);
  if (::fstat(fd.get(), &st) != 0) return Status::Errno("chmod " + dir, errno);
  if (Status s = CheckOwnDir(st, dir, euid); !s.ok()) return s;
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    return Status::Errno("chmod " + dir, errno);
  }
  return fd;
}

// Holds the lock on the socket directory that makes one start at a time
// among agents of this user; released when the descriptor closes.
void LockStart(int dir_fd) {
  const auto give_up = std::chrono::steady_clock::now() + kLockPatience;
  while (::flock(dir_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return;  // a file system without locks
    if (std::chrono::steady_clock::now() >= give_up) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Whether an agent (or anything else) accepts connections at path. Only a
// refusal or a vanished file says nobody does; any other answer leaves the
// file alone.
bool SomebodyListens(const sockaddr_un& addr, socklen_t len) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return true;
  if (RetryEintr([&] {
        return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len);
      }) == 0) {
    return true;
  }
  return errno != ECONNREFUSED && errno != ENOENT;
}

// Takes away what an earlier run left at path: a socket nobody listens on,
// or an empty directory. Anything else stays, and bind then says the
// address is in use.
Status ClearStale(const std::string& path, const std::string& what, const sockaddr_un& addr,
                  socklen_t len) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Status();
  if (S_ISSOCK(st.st_mode)) {
    if (SomebodyListens(addr, len)) return Status::Errno(what + ": bind", EADDRINUSE);
    ::unlink(path.c_str());
  } else if (S_ISDIR(st.st_mode)) {
    ::rmdir(path.c_str());
  }
  return Status();
}

// The first number in somaxconn, as the kernel would cap it anyway.
int ListenBacklog() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  long long n = 0;
  if (in >> n && n > 0) return n > INT_MAX ? INT_MAX : static_cast<int>(n);
  return 128;
}

}  // namespace

SocketFile::SocketFile(SocketFile&& o) noexcept
    : path_(std::move(o.path_)),
      dev_(o.dev_),
      ino_(o.ino_),
      armed_(std::exchange(o.armed_, false)) {}

SocketFile& SocketFile::operator=(SocketFile&& o) noexcept {
  if (this != &o) {
    Remove();
    path_ = std::move(o.path_);
    dev_ = o.dev_;
    ino_ = o.ino_;
    armed_ = std::exchange(o.armed_, false);
  }
  return *this;
}

void SocketFile::Remove() {
  if (!std::exchange(armed_, false)) return;
  struct stat st;
  if (::lstat(path_.c_str(), &st) != 0) return;
  if (!S_ISSOCK(st.st_mode) || st.st_dev != dev_ || st.st_ino != ino_) return;
  ::unlink(path_.c_str());
}

Result<Listening> ListenPrivate(const std::string& path) {
  const std::string what = "listen unix " + path;
  sockaddr_un addr{};
  // Checked before anything on disk is touched.
  if (path.size() >= sizeof addr.sun_path) return Status::Errno(what + ": bind", EINVAL);
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);

  Result<UniqueFd> dir = PrivateDir(ParentDir(path));
  if (!dir.ok()) return dir.status();
  // Held until the socket listens: two agents starting at once on one path
  // must not both find it free.
  LockStart(dir.value().get());
  if (Status s = ClearStale(path, what, addr, len); !s.ok()) return s;

  // Non-blocking: accepting must never stall whoever serves the other
  // connections.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Status::Errno(what + ": socket", errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    return Status::Errno(what + ": bind", errno);
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Status::Errno(what + ": bind", errno);
  Listening l{SocketFile(path, st.st_dev, st.st_ino), std::move(fd)};
  if (::listen(l.fd.get(), ListenBacklog()) != 0) return Status::Errno(what + ": listen", errno);
  if (::chmod(path.c_str(), 0600) != 0) return Status::Errno("chmod " + path, errno);
  return l;
}

}  // namespace orvelagent
