#include "orvelagent/listen.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <fstream>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"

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

// The last name in path: "/a/b/c" and "/a/b/c/" give "c".
std::string BaseName(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const size_t slash = path.rfind('/', end - 1);
  const size_t from = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(from, end - from);
}

std::string Join(const std::string& dir, const std::string& name) {
  return dir == "/" ? dir + name : dir + "/" + name;
}

// The very file behind fd, for the calls that take only a path: the
// kernel resolves it to what fd holds, whatever has been renamed since.
std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Calls lookup with a buffer for the user and group databases, larger
// while it says the buffer is too small; true when it found its entry.
template <typename Lookup>
bool WithBuffer(Lookup lookup) {
  for (size_t size = 4096; size <= (size_t{1} << 22); size *= 4) {
    std::vector<char> buf(size);
    const int err = lookup(buf);
    if (err != ERANGE) return err == 0;
  }
  return false;
}

// Whether gid is the private group of user uid: that user's primary group,
// which no other account has as its primary group and which lists no
// other member, so that nobody but the user is ever in it. Anything the
// databases do not answer counts as shared.
bool PrivateGroup(gid_t gid, uid_t uid) {
  std::string user;
  if (!WithBuffer([&](std::vector<char>& buf) {
        passwd pw{};
        passwd* found = nullptr;
        const int err = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
        if (err == 0 && (found == nullptr || pw.pw_gid != gid)) return ENOENT;
        if (err == 0) user = pw.pw_name;
        return err;
      })) {
    return false;
  }
  bool alone = true;
  if (!WithBuffer([&](std::vector<char>& buf) {
        group gr{};
        group* found = nullptr;
        const int err = ::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found);
        if (err != 0 || found == nullptr) return err != 0 ? err : ENOENT;
        for (char** m = gr.gr_mem; *m != nullptr; ++m) alone = alone && user == *m;
        return 0;
      })) {
    return false;
  }
  // The accounts whose primary group it is; a group with a member of its
  // own nobody lists by name. The enumeration's position is the process's
  // own, but nothing else in the agent ever walks the user database, and
  // this runs once, at start-up.
  std::vector<char> buf(size_t{1} << 16);
  ::setpwent();  // NOLINT(concurrency-mt-unsafe): see above
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): see above
    const int err = ::getpwent_r(&pw, buf.data(), buf.size(), &found);
    if (err == ENOENT) break;
    if (err != 0 || found == nullptr) {
      alone = false;
      break;
    }
    if (pw.pw_gid == gid && pw.pw_uid != uid) alone = false;
  }
  ::endpwent();  // NOLINT(concurrency-mt-unsafe): see above
  return alone;
}

// Whether the directory's group bits are the mask of an access list, which
// may let named users and groups write whatever group owns it.
bool HasAccessList(int fd) {
  return ::getxattr(FdPath(fd).c_str(), "system.posix_acl_access", nullptr, 0) > 0;
}

// A directory above the socket's: whoever can rename or replace what is
// in it could move the socket directory away after it was checked and put
// one of their own in its place. Only root and this user may own it, and
// nobody else may write to it, unless the sticky bit keeps others from
// renaming what is not theirs (as in /tmp). A group may write to it when
// it is this user's private group.
Status CheckAncestor(int fd, const std::string& dir, uid_t euid) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Status::Errno("mkdir " + dir, errno);
  const std::string refusing = "chmod " + dir + ": refusing a directory ";
  if (st.st_uid != 0 && st.st_uid != euid) {
    return Status::Error(refusing + "of another user on the way (uid " + std::to_string(st.st_uid) +
                         ")");
  }
  if (st.st_mode & S_ISVTX) return Status();
  const std::string writable =
      refusing + "other users can write to on the way (mode " + ModeText(st.st_mode);
  if (st.st_mode & S_IWOTH) return Status::Error(writable + ")");
  if (st.st_mode & S_IWGRP) {
    if (HasAccessList(fd)) return Status::Error(writable + " with an access list)");
    if (!PrivateGroup(st.st_gid, euid)) {
      return Status::Error(writable + ", group " + std::to_string(st.st_gid) +
                           " is not this user's private group)");
    }
  }
  return Status();
}

// A directory reached by the walk: held open so that nothing renamed or
// replaced meanwhile changes what the next step looks at.
struct Step {
  UniqueFd fd;  // O_PATH
  std::string name;
  bool checked = false;  // passed CheckAncestor
};

// Walks dir from the root one component at a time, never letting the
// system follow a link: each link is checked (this user's or root's only),
// then read and its target walked the same way, and each directory looked
// into is checked as an ancestor. A missing directory is created with mode
// 0700. The result is the socket directory, open O_PATH.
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
    if (Step& from = walked.back(); !from.checked) {
      if (Status s = CheckAncestor(from.fd.get(), from.name, euid); !s.ok()) return s;
      from.checked = true;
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
    if (::chmod(FdPath(at).c_str(), 0700) != 0) return Status::Errno("chmod " + dir, errno);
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
// among agents of this user; released when the descriptor closes. False,
// without the lock, once stop has ended: a stop signal must not wait for
// another agent's start.
bool LockStart(int dir_fd, const Context* stop) {
  const auto give_up = std::chrono::steady_clock::now() + kLockPatience;
  for (;;) {
    if (stop != nullptr && stop->Done()) return false;
    if (::flock(dir_fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return true;  // a file system without locks
    if (std::chrono::steady_clock::now() >= give_up) return true;
    // The lock has no descriptor to wait on: it is tried again every few
    // milliseconds, while the end of stop wakes the wait at once (poll
    // ignores a negative descriptor).
    pollfd p{stop != nullptr ? stop->WakeFd() : -1, POLLIN, 0};
    (void)::poll(&p, 1, 5);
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

// Takes away what an earlier run left as name in dir: a socket nobody
// listens on, or an empty directory. Anything else stays, and bind then
// says the address is in use.
Status ClearStale(int dir, const std::string& name, const std::string& what,
                  const sockaddr_un& addr, socklen_t len) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Status();
  if (S_ISSOCK(st.st_mode)) {
    if (SomebodyListens(addr, len)) return Status::Errno(what + ": bind", EADDRINUSE);
    ::unlinkat(dir, name.c_str(), 0);
  } else if (S_ISDIR(st.st_mode)) {
    ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
  }
  return Status();
}

// Sets the mode of the socket file this agent bound as name in dir, and of
// nothing else: it is opened without following a link and checked to be
// that very file first (a socket file takes no fchmod of its own). 0 or
// the error number.
int ChmodSocket(int dir, const std::string& name, const struct stat& bound) {
  UniqueFd fd(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (st.st_dev != bound.st_dev || st.st_ino != bound.st_ino) return ENOENT;
  return ::chmod(FdPath(fd.get()).c_str(), 0600) == 0 ? 0 : errno;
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
      dir_(std::move(o.dir_)),
      name_(std::move(o.name_)),
      dev_(o.dev_),
      ino_(o.ino_),
      armed_(std::exchange(o.armed_, false)) {}

SocketFile& SocketFile::operator=(SocketFile&& o) noexcept {
  if (this != &o) {
    Remove();
    path_ = std::move(o.path_);
    dir_ = std::move(o.dir_);
    name_ = std::move(o.name_);
    dev_ = o.dev_;
    ino_ = o.ino_;
    armed_ = std::exchange(o.armed_, false);
  }
  return *this;
}

void SocketFile::Remove() {
  if (!std::exchange(armed_, false)) return;
  struct stat st;
  if (::fstatat(dir_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISSOCK(st.st_mode) || st.st_dev != dev_ || st.st_ino != ino_) return;
  ::unlinkat(dir_.get(), name_.c_str(), 0);
}

Result<Listening> ListenPrivate(const std::string& path, const Context* stop) {
  const std::string what = "listen unix " + path;
  // Checked before anything on disk is touched.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return Status::Errno(what + ": bind", EINVAL);

  Result<UniqueFd> dir = PrivateDir(ParentDir(path));
  if (!dir.ok()) return dir.status();
  const int at = dir.value().get();
  // Held until the socket listens: two agents starting at once on one path
  // must not both find it free.
  if (!LockStart(at, stop)) return Listening{};

  // From here on the socket directory is reached only through its
  // descriptor: whatever is renamed or put in its place under that name
  // since the walk gets neither the socket nor its removal. The kernel
  // resolves the descriptor's entry in /proc to the directory itself, and
  // that address is short enough whatever the directory's own path.
  const std::string name = BaseName(path);
  const std::string via = FdPath(at) + "/" + name;
  sockaddr_un addr{};
  if (via.size() >= sizeof addr.sun_path) return Status::Errno(what + ": bind", EINVAL);
  addr.sun_family = AF_UNIX;
  via.copy(addr.sun_path, via.size());
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + via.size() + 1);
  if (Status s = ClearStale(at, name, what, addr, len); !s.ok()) return s;

  // Non-blocking: accepting must never stall whoever serves the other
  // connections.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Status::Errno(what + ": socket", errno);
  // For the removal on the way out: a descriptor of its own, since the
  // lock goes with dir's and must not last as long.
  UniqueFd keep(::openat(at, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!keep) return Status::Errno(what + ": socket", errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    return Status::Errno(what + ": bind", errno);
  }
  struct stat st;
  if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Status::Errno(what + ": bind", errno);
  }
  Listening l{SocketFile(path, std::move(keep), name, st.st_dev, st.st_ino), std::move(fd)};
  if (::listen(l.fd.get(), ListenBacklog()) != 0) return Status::Errno(what + ": listen", errno);
  if (const int err = ChmodSocket(at, name, st); err != 0) {
    return Status::Errno("chmod " + path, err);
  }
  return l;
}

}  // namespace orvelagent
