#include "base/status.h"

#include <cstring>

namespace orvelagent {

const std::string& Status::message() const {
  static const std::string kEmpty;
  return message_ ? *message_ : kEmpty;
}

Status Status::Errno(std::string_view what, int err) {
  std::string m(what);
  m += ": ";
  m += ErrnoText(err);
  return Status(std::move(m));
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  // glibc capitalises the first word ("Not a directory"); keep acronyms
  // such as "RPC" as they are.
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace orvelagent
