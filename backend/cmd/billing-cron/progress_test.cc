// The progress line's text, and its silence away from a terminal.
#include "cmd/billing-cron/progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

namespace billing::cmd {
namespace {

using models::BillingKind;

TEST(ProgressText, PhaseCountAndRate) {
  EXPECT_EQ(ProgressText(BillingKind::kPeriodic, 1, -1), "billing-cron: recurring jobs: 1 done");
  EXPECT_EQ(ProgressText(BillingKind::kPeriodic, 12345, 678.4),
            "billing-cron: recurring jobs: 12345 done (678/s)");
  // A rate of zero is still shown; only a negative one is left out.
  EXPECT_EQ(ProgressText(BillingKind::kMilestone, 40, 0),
            "billing-cron: milestones: 40 done (0/s)");
}

TEST(ProgressLine, WritesNothingWhenNotATerminal) {
  // A temporary file is no terminal, so drawing is disabled at construction.
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  ProgressLine line(file);
  for (int i = 1; i <= 3; ++i) {
    line.Update(BillingKind::kPeriodic, i);
    // Sleeping a whole interval takes the second and third updates past the throttle, so the
    // throttle alone cannot explain the silence.
    std::this_thread::sleep_for(ProgressLine::kInterval);
  }
  line.Clear();
  EXPECT_EQ(std::ftell(file), 0);
  std::fclose(file);
}

}  // namespace
}  // namespace billing::cmd
