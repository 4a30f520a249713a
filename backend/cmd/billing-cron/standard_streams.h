// Standard input, output and error as the process found them, and writing
// the one line of standard output so that a failure is known.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace billing::cmd {

// Which of descriptors 0, 1 and 2 were closed when the process started.
struct ClosedStreams {
  bool input = false;
  bool output = false;
  bool error = false;
};

// Opens each closed one of descriptors 0, 1 and 2 on /dev/null, so that no
// file or connection the process opens later takes its number (a log line
// must never land in a server's socket). Call first, before anything opens.
ClosedStreams OpenClosedStandardStreams();

// Writes text to standard output and flushes it; the reason when it did not
// get there: the stream was closed at start, or the write failed ("No space
// left on device", "Broken pipe").
std::expected<void, std::string> WriteStandardOutput(std::string_view text,
                                                     const ClosedStreams& closed);

}  // namespace billing::cmd
