/*
 * Makes a fresh, uniquely named directory under /tmp, aborting the process if mkdtemp fails, and
 * removes it with everything in it on destruction.
 */
#include "testing/temp_dir.h"

#include <ftw.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

namespace orveltest {

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = "/tmp/" + std::string(prefix) + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = std::move(tmpl);
}

// FTW_DEPTH visits entries before their directory, so remove finds each directory already empty;
// FTW_PHYS removes symbolic links themselves rather than following them.
TempDir::~TempDir() {
  ::nftw(
      path_.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::operator/(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

}  // namespace orveltest
