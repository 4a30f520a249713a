/*
 * Formats a run's progress and redraws it over itself on a terminal, with a rate measured from the
 * current phase's first update; Update and Clear share the drawn width, so that shorter text or
 * blanks cover what was there.
 */
#include "cmd/billing-cron/progress.h"

#include <unistd.h>

namespace billing::cmd {

std::string ProgressText(models::BillingKind phase, std::int64_t items, double per_second) {
  std::string text = "billing-cron: ";
  text += phase == models::BillingKind::kPeriodic ? "recurring jobs: " : "milestones: ";
  text += std::to_string(items) + " done";
  if (per_second >= 0) {
    char rate[48];
    std::snprintf(rate, sizeof rate, " (%.0f/s)", per_second);
    text += rate;
  }
  return text;
}

ProgressLine::ProgressLine(std::FILE* stream)
    : stream_(stream), enabled_(::isatty(::fileno(stream)) == 1), last_drawn_(Clock::now()) {}

void ProgressLine::Update(models::BillingKind phase, std::int64_t items) {
  if (!enabled_) return;
  const Clock::time_point now = Clock::now();
  // A new phase or a count that went down restarts the baseline, which keeps the rate from mixing
  // phases or turning negative.
  if (phase != phase_ || phase_first_items_ < 0 || items < phase_first_items_) {
    phase_ = phase;
    phase_first_items_ = items;
    phase_first_at_ = now;
  }
  // last_drawn_ starts at construction, so nothing is drawn in the first 200 ms.
  if (now - last_drawn_ < kInterval) return;
  last_drawn_ = now;
  const double seconds = std::chrono::duration<double>(now - phase_first_at_).count();
  // A baseline of 100 and a count of 500 after 2 s give 200/s; under half a second, -1 leaves the
  // rate out.
  const double rate =
      seconds >= 0.5 ? static_cast<double>(items - phase_first_items_) / seconds : -1;
  const std::string text = ProgressText(phase, items, rate);
  std::string line = "\r" + text;
  // What is left of a longer line before it.
  if (shown_ > text.size()) line += std::string(shown_ - text.size(), ' ') + "\r" + text;
  shown_ = text.size();
  std::fwrite(line.data(), 1, line.size(), stream_);
  std::fflush(stream_);
}

void ProgressLine::Clear() {
  if (shown_ == 0) return;
  const std::string blank = "\r" + std::string(shown_, ' ') + "\r";
  shown_ = 0;
  std::fwrite(blank.data(), 1, blank.size(), stream_);
  std::fflush(stream_);
}

}  // namespace billing::cmd
