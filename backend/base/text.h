// Text helpers shared by the configuration and the billing model.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace billing {

// Removes leading and trailing white space, where white space is the Unicode
// White_Space set in UTF-8: tab, line feed, vertical tab, form feed, carriage
// return, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000. Anything else (a byte-order mark, a zero-width
// space, bytes that are not valid UTF-8) stays.
std::string_view TrimSpace(std::string_view s);

// Lower-cases ASCII letters; other bytes are kept as they are.
std::string ToLowerAscii(std::string_view s);

// How much of a value from outside (a setting, a row, a server's message) a
// log line echoes at most.
inline constexpr std::size_t kMaxEchoedBytes = 256;
// How much of a message built elsewhere (words of ours around values already
// cut) a log line holds at most.
inline constexpr std::size_t kMaxLoggedMessageBytes = 1024;
// What marks a value as cut.
inline constexpr std::string_view kCutMark = "\xE2\x80\xA6(cut)";

// The value as it stands when it has at most max_bytes bytes; else its first
// max_bytes bytes or fewer, ending on a UTF-8 character boundary, followed by
// kCutMark.
std::string CutForLog(std::string_view value, std::size_t max_bytes = kMaxEchoedBytes);

// The value in double quotes, with `"`, `\` and control characters escaped
// (\" \\ \xNN), so that a line that shows it stays one line.
std::string QuoteEscaped(std::string_view value);
// The same for a value from outside that a log line echoes: cut first
// (CutForLog), the mark inside the quotes.
std::string QuoteForLog(std::string_view value);

// The parts, with the separator between each two.
std::string JoinWith(const std::vector<std::string>& parts, std::string_view separator);

}  // namespace billing
