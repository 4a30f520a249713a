// The command's log lines on standard error. By default one line each,
// "YYYY/MM/DD HH:MM:SS message", in local time. Two things can change how a
// line is written, never what it says:
// - when standard error is the systemd journal, each line starts with its
//   syslog priority ("<3>", "<4>" or "<6>"), so that the journal files it at
//   the right level;
// - BILLING_CRON_LOG_FORMAT=json writes one JSON object per line, with the
//   time, the level, the message and the fields the line is about.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace billing::cmd {

// How much a line matters: kError for what fails a run (fatal lines, a file
// that cannot be written), kWarning for refused items and what an operator
// should look at, kInfo for the rest.
enum class LogLevel { kError, kWarning, kInfo };

// "error", "warning" or "info": the JSON level.
std::string_view LogLevelName(LogLevel level);
// The syslog priority the journal reads: 3 (err), 4 (warning) or 6 (info).
int SyslogPriority(LogLevel level);

// One thing a line is about ("job", "sqlstate", "count"...), for the JSON
// format; the text format shows only the message, which names it already.
struct LogField {
  LogField(std::string_view k, std::string_view v) : key(k), text(v) {}
  LogField(std::string_view k, const std::string& v) : key(k), text(v) {}
  LogField(std::string_view k, const char* v) : key(k), text(v) {}
  LogField(std::string_view k, std::int64_t n) : key(k), number(n) {}
  LogField(std::string_view k, int n) : key(k), number(n) {}
  std::string key;
  std::string text;                    // a text value, cut like every echoed value
  std::optional<std::int64_t> number;  // or a number
};
using LogFields = std::vector<LogField>;

// A line to be logged later (closing lines are gathered before they go out).
struct LogEntry {
  LogLevel level = LogLevel::kInfo;
  std::string message;
  LogFields fields;
};

enum class LogFormat { kText, kJson };

// Everything that shapes a line besides its own words.
struct LogStyle {
  LogFormat format = LogFormat::kText;
  bool priorities = false;  // start with "<N>" for the journal
  std::string prefix;       // words every line starts with, after the stamp ("dry run: ")
  std::string org;          // the organisation, canonical: a field of every JSON line
};

// The text line as written: the stamp, a space, the message, and a line feed
// unless the message ends with one.
std::string FormatLogLine(const CivilTime& local, std::string_view message);

// The line as the style writes it at the instant given. The message is cut
// to kMaxLoggedMessageBytes and every text field to kMaxEchoedBytes. A JSON
// line is {"time": RFC 3339 in UTC with milliseconds, "level", "message",
// "org" (when known), "dry_run": true (in a dry run), then the fields}; text
// that is not UTF-8 is written with replacement characters.
std::string RenderLogLine(const LogStyle& style, SysTime now, LogLevel level,
                          std::string_view message, const LogFields& fields = {});

// Whether JOURNAL_STREAM ("device:inode", as systemd sets it) names the file
// that standard error is: the device and inode of descriptor 2.
bool IsJournalStream(std::string_view journal_stream, dev_t device, ino_t inode);
// The same for the process's own descriptor 2.
bool StandardErrorIsJournal(std::string_view journal_stream);

// BILLING_CRON_LOG_FORMAT's value, trimmed: empty or "text" is text, "json"
// JSON; nullopt for anything else.
std::optional<LogFormat> ParseLogFormat(std::string_view value);

// Writes one line to standard error (or the stream SetLogStream chose),
// stamped with the current time. A hook, when set, runs first (the progress
// line clears itself there). The message alone is logged at kInfo.
void LogLine(LogLevel level, std::string_view message, const LogFields& fields = {});
void LogLine(const LogEntry& entry);
void LogLine(std::string_view message);
void SetBeforeLogHook(void (*hook)());

// The style of every later line: SetLogStyle replaces all of it, the others
// one part.
const LogStyle& CurrentLogStyle();
void SetLogStyle(LogStyle style);
void SetLogPrefix(std::string prefix);
void SetLogOrg(std::string org);
// Where lines go (standard error unless set; tests give a memory stream).
void SetLogStream(std::FILE* stream);

}  // namespace billing::cmd
