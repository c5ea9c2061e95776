// The listening socket: a private directory, a socket file of mode 0600,
// one agent per socket, and on every way out the listener closed and its
// file removed, once, if it is still the one this agent bound.
#ifndef ORVELAGENT_LISTEN_H_
#define ORVELAGENT_LISTEN_H_

#include <sys/types.h>

#include <string>

#include "base/fd.h"
#include "base/status.h"

namespace orvelagent {

class Context;

// The socket file this agent bound, known by its device and inode, and
// reached through the directory it was bound in (dir, open O_PATH), never
// by its path again. Remove takes it away once, and only while name in
// that directory is still that very file: a socket put there since by
// somebody else stays. The destructor does so too, so every way out
// leaves nothing of this agent behind. path is for messages.
class SocketFile {
 public:
  SocketFile() = default;
  SocketFile(std::string path, UniqueFd dir, std::string name, dev_t dev, ino_t ino)
      : path_(std::move(path)),
        dir_(std::move(dir)),
        name_(std::move(name)),
        dev_(dev),
        ino_(ino),
        armed_(true) {}
  // Names path without ever removing it: a file somebody else owns.
  static SocketFile Unowned(std::string path) {
    SocketFile f;
    f.path_ = std::move(path);
    return f;
  }
  SocketFile(SocketFile&& o) noexcept;
  SocketFile& operator=(SocketFile&& o) noexcept;
  SocketFile(const SocketFile&) = delete;
  SocketFile& operator=(const SocketFile&) = delete;
  ~SocketFile() { Remove(); }

  const std::string& path() const { return path_; }
  void Remove();

 private:
  std::string path_;
  UniqueFd dir_;
  std::string name_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool armed_ = false;
};

// A listening socket and the file it is bound to. The descriptor closes
// before the file is removed (members go in reverse order). Without a
// descriptor (and file) when the start was stopped before it listened.
struct Listening {
  SocketFile file;
  UniqueFd fd;  // non-blocking and close-on-exec
};

// Prepares the socket's directory: reached one component at a time, missing
// ones created with mode 0700, refusing a symbolic link of another user
// (neither this user nor root) on the way. Every directory above it must
// belong to root or this user, and nobody else may write to it unless it
// has the sticky bit (a group only when it is this user's private group).
// The socket directory itself must be this user's and not shared (sticky);
// it is set to mode 0700. Among agents of this user, what follows happens
// one at a time (an advisory lock on the directory); if stop (may be null)
// ends while another start holds the lock, nothing more is done and the
// result is a Listening without a descriptor. From then on the directory
// is reached only through the descriptor the walk ended with: a live agent
// already listening at path fails the start as an address in use; a stale
// socket (and an empty directory) at path is removed, anything else stays
// and makes bind fail. Then it binds and listens with the system's largest
// backlog, and sets the file's mode to 0600. Errors carry the platform's
// text: "mkdir D: ...", "chmod D: ...", "listen unix P: bind: ...".
Result<Listening> ListenPrivate(const std::string& path, const Context* stop = nullptr);

}  // namespace orvelagent

#endif  // ORVELAGENT_LISTEN_H_
