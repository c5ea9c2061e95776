#include "orvelagent/listen.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <fstream>
#include <utility>

namespace orvelagent {
namespace {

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

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p: the missing ancestors first, each with mode 0700 less the
// umask. The error names the component that failed.
Status MkdirAll(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status();
    return Status::Errno("mkdir " + path, ENOTDIR);
  }
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) {
    std::string parent = path.substr(0, j - 1);
    if (Status s = MkdirAll(parent); !s.ok()) return s;
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    const int err = errno;
    if (IsDir(path)) return Status();  // somebody else made it meanwhile
    return Status::Errno("mkdir " + path, err);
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

Result<UniqueFd> ListenUnix(const std::string& path) {
  const std::string what = "listen unix " + path;
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return Status::Errno(what + ": bind", EINVAL);
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());

  // Non-blocking: accepting must never stall whoever serves the other
  // connections.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Status::Errno(what + ": socket", errno);
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    return Status::Errno(what + ": bind", errno);
  }
  if (::listen(fd.get(), ListenBacklog()) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return Status::Errno(what + ": listen", err);
  }
  return fd;
}

}  // namespace

SocketFile::SocketFile(SocketFile&& o) noexcept
    : path_(std::move(o.path_)), armed_(std::exchange(o.armed_, false)) {}

SocketFile& SocketFile::operator=(SocketFile&& o) noexcept {
  if (this != &o) {
    Remove();
    path_ = std::move(o.path_);
    armed_ = std::exchange(o.armed_, false);
  }
  return *this;
}

void SocketFile::Remove() {
  if (!std::exchange(armed_, false)) return;
  ::unlink(path_.c_str());
}

Result<Listening> ListenPrivate(const std::string& path) {
  const std::string dir = ParentDir(path);
  if (Status s = MkdirAll(dir); !s.ok()) return s;
  if (::chmod(dir.c_str(), 0700) != 0) return Status::Errno("chmod " + dir, errno);

  // Normally a socket left behind by an earlier run; if it stays, bind says
  // why.
  if (::unlink(path.c_str()) != 0) ::rmdir(path.c_str());

  Result<UniqueFd> fd = ListenUnix(path);
  if (!fd.ok()) return fd.status();
  Listening l{SocketFile(path), std::move(fd).value()};
  if (::chmod(path.c_str(), 0600) != 0) return Status::Errno("chmod " + path, errno);
  return l;
}

}  // namespace orvelagent
