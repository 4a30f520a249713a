// Where a run's due items come from: the organisation's due recurring jobs,
// and the due milestones of its one-time billing groups, each streamed from
// its selection one row at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>

#include "models/run_observer.h"
#include "pg/deadline.h"
#include "pg/error.h"
#include "pg/pool.h"
#include "pg/session.h"

namespace billing::models {

// One item of a run, whichever phase it comes from.
struct DueItem {
  BillingItem item;
  // Inside the item's transaction: locks the job's row and reads it again
  // (see StillDue), then answers whether the item was billed already.
  pg::Statement recheck;
  pg::Statement duplicate_check;
  // Recurring jobs.
  std::int64_t amount_cents = 0;
  std::string cycle;
  // Milestones.
  std::int64_t group_total_cents = 0;  // -1: the total does not fit in 64 bits
  std::int64_t share = 0;
  std::string due_on;
  std::string currency;
};

// Whether the item's job, as its recheck read it (with the row locked), is
// still due by the rule that selected it: a recurring job still active, not
// locked and due by today; a milestone's job still active and not locked.
[[nodiscard]] std::expected<bool, pg::Error> StillDue(const DueItem& item,
                                                      const pg::Outcome& recheck);

// The items of a phase, one at a time.
class ItemSource {
 public:
  virtual ~ItemSource() = default;
  // The next item; nullopt at the end; an error that ends the run.
  [[nodiscard]] virtual std::expected<std::optional<DueItem>, pg::Error> Next() = 0;
};

// The organisation's active recurring jobs, not locked, whose next billing
// date is today (UTC) or earlier. Each is billed its recurring amount, or its
// agreed fee when that amount is below 1.
class DueJobs final : public ItemSource {
 public:
  // Starts the selection on a connection of the pool.
  [[nodiscard]] static std::expected<DueJobs, pg::Error> Select(const pg::Deadline& deadline,
                                                                pg::Pool& pool, std::string org_id,
                                                                std::string today,
                                                                std::string period);
  std::expected<std::optional<DueItem>, pg::Error> Next() override;

 private:
  DueJobs(pg::Rows rows, std::string org_id, std::string today, std::string period)
      : rows_(std::move(rows)),
        org_id_(std::move(org_id)),
        today_(std::move(today)),
        period_(std::move(period)) {}

  pg::Rows rows_;
  std::string org_id_;
  std::string today_;
  std::string period_;
};

// The due milestones of the organisation's one-time billing groups whose job
// is active and not locked: a milestone with a label and a due date (a real
// date, YYYY-MM-DD) on or before today. A group whose JSON does not decode is
// told to the observer and passed over.
class DueMilestones final : public ItemSource {
 public:
  // Starts the selection; has_is_locked says whether jobs has is_locked.
  // Each item's recheck reads the same two facts of its job as the selection.
  [[nodiscard]] static std::expected<DueMilestones, pg::Error> Select(
      const pg::Deadline& deadline, pg::Pool& pool, std::string org_id, std::string today,
      bool has_is_locked, RunObserver& observer);
  // Whether invoices has billing_trigger, where the duplicate check then
  // looks for the label (else in period). Asked after the selection starts.
  void CheckDuplicatesByTrigger(bool by_trigger) { by_trigger_ = by_trigger; }
  std::expected<std::optional<DueItem>, pg::Error> Next() override;

 private:
  DueMilestones(pg::Rows rows, std::string org_id, std::string today, bool has_is_locked,
                RunObserver& observer)
      : rows_(std::move(rows)),
        org_id_(std::move(org_id)),
        today_(std::move(today)),
        has_is_locked_(has_is_locked),
        observer_(&observer) {}
  std::expected<void, pg::Error> ReadGroup();

  pg::Rows rows_;
  std::string org_id_;
  std::string today_;
  bool has_is_locked_;
  bool by_trigger_ = false;
  RunObserver* observer_;
  std::deque<DueItem> pending_;
};

}  // namespace billing::models
