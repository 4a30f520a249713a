// The line that shows a run's progress to someone watching it in a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "models/run_observer.h"

namespace billing::cmd {

// "billing-cron: recurring jobs: 1234 done (456/s)"; without the rate when
// per_second is negative (not known yet).
std::string ProgressText(models::BillingKind phase, std::int64_t items, double per_second);

// One line that rewrites itself in place (a carriage return, no terminal
// codes), drawn only when the stream is a terminal, at most every kInterval:
// under a scheduler it writes nothing at all.
class ProgressLine {
 public:
  static constexpr auto kInterval = std::chrono::milliseconds(200);

  explicit ProgressLine(std::FILE* stream);
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // The items looked at so far in the phase.
  void Update(models::BillingKind phase, std::int64_t items);
  // Blanks the line, if one is shown, and leaves the cursor at its start.
  void Clear();

 private:
  using Clock = std::chrono::steady_clock;

  std::FILE* stream_;
  bool enabled_;
  std::size_t shown_ = 0;  // characters on the line now
  models::BillingKind phase_ = models::BillingKind::kPeriodic;
  std::int64_t phase_first_items_ = -1;  // the count at the phase's first update
  Clock::time_point phase_first_at_;
  Clock::time_point last_drawn_;
};

}  // namespace billing::cmd
