#include "cmd/billing-cron/log.h"

#include <cstdio>

namespace billing::cmd {
namespace {

void (*before_log)() = nullptr;
std::string& Prefix() {
  static std::string prefix;
  return prefix;
}

}  // namespace

std::string FormatLogLine(const CivilTime& t, std::string_view message) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.year, t.month, t.day,
                t.hour, t.minute, t.second);
  std::string line = stamp;
  line += message;
  if (!line.ends_with('\n')) line.push_back('\n');
  return line;
}

void LogLine(std::string_view message) {
  if (before_log != nullptr) before_log();
  const std::string line =
      FormatLogLine(LocalTime(SystemClock().Now()),
                    Prefix().empty() ? std::string(message) : Prefix() + std::string(message));
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void SetBeforeLogHook(void (*hook)()) { before_log = hook; }

void SetLogPrefix(std::string prefix) { Prefix() = std::move(prefix); }

}  // namespace billing::cmd
