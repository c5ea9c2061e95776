// Text in double quotes for messages meant for people: the usual escapes for
// control bytes, \xNN for anything that is not valid UTF-8, \u or \U for
// characters that would not show, and every printable character as it is.
#ifndef ORVEL_BASE_QUOTE_H_
#define ORVEL_BASE_QUOTE_H_

#include <string>
#include <string_view>

namespace orvelagent {

// s between double quotes, with \" and \\, the letter escapes \a \b \f \n \r
// \t \v, \xNN for other bytes below 0x20, for DEL and for each byte of an
// invalid sequence, \uNNNN or \UNNNNNNNN for other characters that are not
// printable, and printable characters kept as UTF-8.
std::string Quote(std::string_view s);

// Letters, marks, numbers, punctuation and symbols (Unicode 15.0 general
// categories L, M, N, P, S), and the ASCII space.
bool IsPrintable(char32_t r);

}  // namespace orvelagent

#endif  // ORVEL_BASE_QUOTE_H_
