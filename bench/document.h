// The large controller output the pass-through benchmarks use.
#ifndef ORVELAGENT_BENCH_DOCUMENT_H_
#define ORVELAGENT_BENCH_DOCUMENT_H_

#include <cstddef>
#include <string>

namespace bench {

// One valid JSON document of exactly size bytes (more only when size is tiny),
// laid out as a controller would pretty-print it: two-space indentation,
// records of nested objects and arrays, numbers of every form, long strings
// of text with escapes (\" \\ \n \t \u00e9, surrogate pairs), raw UTF-8,
// and the characters the agent must escape on the way out ("<", ">", "&",
// U+2028). The same size always gives the same bytes.
std::string MakeDocument(size_t size);

}  // namespace bench

#endif  // ORVELAGENT_BENCH_DOCUMENT_H_
