// The figures a run produced, printed again together at the end with the
// targets they are held against. A missed target is reported, never fatal.
#ifndef ORVELAGENT_BENCH_SUMMARY_H_
#define ORVELAGENT_BENCH_SUMMARY_H_

#include <string>
#include <vector>

namespace bench {

enum class Verdict { kMet, kMissed, kInfo, kSkipped };

struct Figure {
  std::string section;  // "1 round trip"
  std::string name;
  std::string value;
  std::string target;  // empty when the figure is only reported
  Verdict verdict = Verdict::kInfo;
};

// Not thread-safe: sections add figures from the main thread only.
class Summary {
 public:
  // Records the figure and prints it as one line at once.
  void Add(Figure f);
  // A figure held against a target: met when holds.
  void Check(std::string section, std::string name, std::string value, std::string target,
             bool holds);
  void Info(std::string section, std::string name, std::string value);
  void Skip(std::string section, std::string name, std::string why);
  // Notes printed under the table (machine limits, scaled-down runs).
  void Note(std::string text);

  void Print() const;
  int missed() const;

 private:
  std::vector<Figure> figures_;
  std::vector<std::string> notes_;
};

// Prints a section heading.
void Heading(const std::string& title);

}  // namespace bench

#endif  // ORVELAGENT_BENCH_SUMMARY_H_
