/*
 * Turns a message, its level and its fields into one line of text or JSON and writes it to a
 * single stream. LogLine is the only way out: under one lock it runs the hook, renders with the
 * shared style at the current time, then writes and flushes. Rendering itself touches no shared
 * state. The setters take no lock, so call them before other threads start to log.
 */
#include "cmd/billing-cron/log.h"

#include <sys/stat.h>

#include <charconv>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace billing::cmd {
namespace {

void (*before_log)() = nullptr;
std::FILE* log_stream = nullptr;  // null: standard error

LogStyle& Style() {
  static LogStyle style;
  return style;
}

// "2026-12-15T00:30:03.250Z".
std::string UtcStamp(SysTime now) {
  const CivilTime t = UtcTime(now);
  // Flooring leaves a remainder from 0 to 999, even for instants before 1970: 03.250 s less 03 s
  // gives 250.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          now - std::chrono::floor<std::chrono::seconds>(now))
                          .count();
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.year, t.month, t.day,
                t.hour, t.minute, t.second, static_cast<int>(millis));
  return stamp;
}

template <class T>
bool ParseDecimal(std::string_view text, T& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be one number: "12345x" stops at the x, and a value too large for T sets
  // ec. from_chars skips no spaces and takes no "0x".
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return "error";
    case LogLevel::kWarning:
      return "warning";
    case LogLevel::kInfo:
      break;
  }
  return "info";
}

int SyslogPriority(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return 3;
    case LogLevel::kWarning:
      return 4;
    case LogLevel::kInfo:
      break;
  }
  return 6;
}

std::string FormatLogLine(const CivilTime& t, std::string_view message) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.year, t.month, t.day,
                t.hour, t.minute, t.second);
  std::string line = stamp;
  line += message;
  if (!line.ends_with('\n')) line.push_back('\n');
  return line;
}

std::string RenderLogLine(const LogStyle& style, SysTime now, LogLevel level,
                          std::string_view message, const LogFields& fields) {
  std::string line;
  // The priority must be the first bytes of the line, ahead of the stamp, for the journal to read
  // it.
  if (style.priorities) line = "<" + std::to_string(SyslogPriority(level)) + ">";
  if (style.format == LogFormat::kText) {
    // The prefix is joined before the cut, so it counts towards the message's limit.
    std::string text = style.prefix;
    text += message;
    return line + FormatLogLine(LocalTime(now), CutForLog(text, kMaxLoggedMessageBytes));
  }
  // Line feeds that end the message would otherwise show up as \n inside the JSON string.
  std::string_view words = message;
  while (words.ends_with('\n')) words.remove_suffix(1);
  // The ordered type keeps keys as inserted; plain json would sort them. A field whose key is
  // already there, such as "level", replaces that value in place.
  nlohmann::ordered_json object;
  object["time"] = UtcStamp(now);
  object["level"] = LogLevelName(level);
  object["message"] = CutForLog(words, kMaxLoggedMessageBytes);
  if (!style.org.empty()) object["org"] = CutForLog(style.org);
  if (!style.prefix.empty()) object["dry_run"] = true;
  for (const LogField& f : fields) {
    // Tests whether a number is present, not its value, so a count of 0 is still written as a
    // number.
    if (f.number) {
      object[f.key] = *f.number;
    } else {
      object[f.key] = CutForLog(f.text);
    }
  }
  // Never an exception for text that is not UTF-8: replacement characters.
  line += object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  line.push_back('\n');
  return line;
}

bool IsJournalStream(std::string_view journal_stream, dev_t device, ino_t inode) {
  const std::size_t colon = journal_stream.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long dev = 0, ino = 0;
  return ParseDecimal(journal_stream.substr(0, colon), dev) &&
         ParseDecimal(journal_stream.substr(colon + 1), ino) && dev == device && ino == inode;
}

bool StandardErrorIsJournal(std::string_view journal_stream) {
  if (journal_stream.empty()) return false;
  struct stat st {};
  // Looks at what descriptor 2 is now: an inherited JOURNAL_STREAM no longer matches once standard
  // error is redirected.
  if (::fstat(2, &st) != 0) return false;
  return IsJournalStream(journal_stream, st.st_dev, st.st_ino);
}

std::optional<LogFormat> ParseLogFormat(std::string_view value) {
  const std::string_view v = TrimSpace(value);
  if (v.empty() || v == "text") return LogFormat::kText;
  if (v == "json") return LogFormat::kJson;
  return std::nullopt;
}

void LogLine(LogLevel level, std::string_view message, const LogFields& fields) {
  // The sessions of a run log from threads of their own: one line at a time.
  static std::mutex one_at_a_time;
  std::lock_guard lock(one_at_a_time);
  // The hook runs with the lock held, so it must not log: the mutex is not recursive.
  if (before_log != nullptr) before_log();
  const std::string line = RenderLogLine(Style(), SystemClock().Now(), level, message, fields);
  std::FILE* out = log_stream != nullptr ? log_stream : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  // Flushed per line because the process may end by _Exit, which need not write out buffers.
  std::fflush(out);
}

void LogLine(const LogEntry& entry) { LogLine(entry.level, entry.message, entry.fields); }

void LogLine(std::string_view message) { LogLine(LogLevel::kInfo, message); }

void SetBeforeLogHook(void (*hook)()) { before_log = hook; }

const LogStyle& CurrentLogStyle() { return Style(); }

void SetLogStyle(LogStyle style) { Style() = std::move(style); }

void SetLogPrefix(std::string prefix) { Style().prefix = std::move(prefix); }

void SetLogOrg(std::string org) { Style().org = std::move(org); }

// The stream stays the caller's and must outlive its use here; null goes back to standard error.
void SetLogStream(std::FILE* stream) { log_stream = stream; }

}  // namespace billing::cmd
