// Text helpers shared by the configuration and the billing model.
#pragma once

#include <string>
#include <string_view>

namespace billing {

// Removes leading and trailing white space, where white space is the Unicode
// White_Space set in UTF-8: tab, line feed, vertical tab, form feed, carriage
// return, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000. Anything else (a byte-order mark, a zero-width
// space, bytes that are not valid UTF-8) stays.
std::string_view TrimSpace(std::string_view s);

// Lower-cases ASCII letters; other bytes are kept as they are.
std::string ToLowerAscii(std::string_view s);

}  // namespace billing
