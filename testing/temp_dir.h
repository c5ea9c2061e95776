// Support shared by the tests and the benchmarks, built only with them.
#ifndef ORVELAGENT_TESTING_TEMP_DIR_H_
#define ORVELAGENT_TESTING_TEMP_DIR_H_

#include <string>
#include <string_view>

namespace orveltest {

// A fresh directory /tmp/<prefix>-XXXXXX, removed with everything in it.
// Kept short, so that socket paths inside it stay well under the 108 bytes
// a Unix socket address holds. The prefix tells whose leftovers a crash
// left behind: "oa" for the tests, "ob" for the benchmark.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "oa");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace orveltest

#endif  // ORVELAGENT_TESTING_TEMP_DIR_H_
