/*
 * Collects every figure a run produces. Check, Info and Skip each build a Figure with its verdict
 * and pass it to Add, which prints it as a line at once and keeps it. Note does the same for free
 * text. Print, called once at the end, prints all kept figures again as one aligned table grouped
 * by section, then the notes, then the count of missed targets. Each print is flushed so that
 * progress shows immediately even when stdout goes to a pipe or file.
 */
#include "summary.h"

#include <algorithm>
#include <cstdio>

namespace bench {
namespace {

// kInfo gives an empty string, so rows that are only reported leave the verdict column blank. The
// return after the switch covers values outside the enum.
const char* VerdictText(Verdict v) {
  switch (v) {
    case Verdict::kMet: return "met";
    case Verdict::kMissed: return "MISSED";
    case Verdict::kSkipped: return "skipped";
    case Verdict::kInfo: return "";
  }
  return "";
}

}  // namespace

void Heading(const std::string& title) {
  std::printf("\n== %s ==\n", title.c_str());
  std::fflush(stdout);
}

void Summary::Add(Figure f) {
  std::printf("  %-54s %s", f.name.c_str(), f.value.c_str());
  // Only figures from Check have a target. Skipped figures show "(skipped)" instead, and their
  // reason sits in the value column.
  if (!f.target.empty())
    std::printf("   (target %s: %s)", f.target.c_str(), VerdictText(f.verdict));
  if (f.verdict == Verdict::kSkipped) std::printf("   (skipped)");
  std::printf("\n");
  std::fflush(stdout);
  figures_.push_back(std::move(f));
}

void Summary::Check(std::string section, std::string name, std::string value, std::string target,
                    bool holds) {
  Add({std::move(section), std::move(name), std::move(value), std::move(target),
       holds ? Verdict::kMet : Verdict::kMissed});
}

void Summary::Info(std::string section, std::string name, std::string value) {
  Add({std::move(section), std::move(name), std::move(value), "", Verdict::kInfo});
}

void Summary::Skip(std::string section, std::string name, std::string why) {
  Add({std::move(section), std::move(name), std::move(why), "", Verdict::kSkipped});
}

void Summary::Note(std::string text) {
  std::printf("  note: %s\n", text.c_str());
  std::fflush(stdout);
  notes_.push_back(std::move(text));
}

// Only kMissed counts: a skipped figure is not a missed target.
int Summary::missed() const {
  return static_cast<int>(std::count_if(figures_.begin(), figures_.end(), [](const Figure& f) {
    return f.verdict == Verdict::kMissed;
  }));
}

void Summary::Print() const {
  // The starting widths are the lengths of the header words "figure", "value" and "target", so the
  // header stays aligned even when every figure is shorter.
  size_t name_w = 6, value_w = 5, target_w = 6;
  for (const Figure& f : figures_) {
    name_w = std::max(name_w, f.name.size());
    value_w = std::max(value_w, f.value.size());
    target_w = std::max(target_w, f.target.size());
  }
  const int nw = static_cast<int>(name_w), vw = static_cast<int>(value_w),
            tw = static_cast<int>(target_w);
  std::printf("\n== Summary ==\n");
  std::string last_section;
  std::printf("%-*s  %-*s  %-*s  %s\n", nw, "figure", vw, "value", tw, "target", "verdict");
  for (const Figure& f : figures_) {
    // A section's heading is printed whenever the section differs from the previous figure's.
    // Figures are grouped only by the order they were added, so a section that recurred after
    // another would get a second heading.
    if (f.section != last_section) {
      std::printf("[%s]\n", f.section.c_str());
      last_section = f.section;
    }
    std::printf("%-*s  %-*s  %-*s  %s\n", nw, f.name.c_str(), vw, f.value.c_str(), tw,
                f.target.c_str(), VerdictText(f.verdict));
  }
  for (const std::string& n : notes_) std::printf("note: %s\n", n.c_str());
  const int m = missed();
  std::printf("%d target%s missed\n", m, m == 1 ? "" : "s");
  std::fflush(stdout);
}

}  // namespace bench
