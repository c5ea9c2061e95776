// The listening socket: a private directory, a socket file of mode 0600,
// and on every way out the listener closed and its file removed, once.
#ifndef ORVELAGENT_LISTEN_H_
#define ORVELAGENT_LISTEN_H_

#include <string>

#include "orvelagent/fd.h"
#include "orvelagent/status.h"

namespace orvelagent {

// The socket file this agent bound. Remove takes it away once; the
// destructor does so too, so every way out leaves nothing behind.
class SocketFile {
 public:
  SocketFile() = default;
  explicit SocketFile(std::string path) : path_(std::move(path)), armed_(true) {}
  SocketFile(SocketFile&& o) noexcept;
  SocketFile& operator=(SocketFile&& o) noexcept;
  SocketFile(const SocketFile&) = delete;
  SocketFile& operator=(const SocketFile&) = delete;
  ~SocketFile() { Remove(); }

  const std::string& path() const { return path_; }
  void Remove();

 private:
  std::string path_;
  bool armed_ = false;
};

// A listening socket and the file it is bound to. The descriptor closes
// before the file is removed (members go in reverse order).
struct Listening {
  SocketFile file;
  UniqueFd fd;  // non-blocking and close-on-exec
};

// Prepares the socket's directory (created if missing, then mode 0700),
// removes a stale entry at path, binds and listens with the system's
// largest backlog, and sets the file's mode to 0600. Errors carry the
// platform's text: "mkdir D: ...", "chmod D: ...", "listen unix P: bind: ...".
Result<Listening> ListenPrivate(const std::string& path);

}  // namespace orvelagent

#endif  // ORVELAGENT_LISTEN_H_
