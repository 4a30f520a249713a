// The command's log lines on standard error: "YYYY/MM/DD HH:MM:SS message",
// in local time, one line each.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"

namespace billing::cmd {

// The line as written: the stamp, a space, the message, and a line feed
// unless the message ends with one.
std::string FormatLogLine(const CivilTime& local, std::string_view message);

// Writes one line to standard error, stamped with the current local time.
// A hook, when set, runs first (the progress line clears itself there).
void LogLine(std::string_view message);
void SetBeforeLogHook(void (*hook)());
// Words every later line starts with, after the stamp ("dry run: ").
void SetLogPrefix(std::string prefix);

}  // namespace billing::cmd
