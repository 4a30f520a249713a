// Where a run's due items come from: the organisation's due recurring jobs,
// and the due milestones of its one-time billing groups, each streamed from
// its selection one row at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/engagement_letter_billing_model.h"
#include "models/run_observer.h"
#include "pg/deadline.h"
#include "pg/error.h"
#include "pg/pool.h"
#include "pg/session.h"

namespace billing::models {

// One item of a run, whichever phase it comes from. The selection only
// names it: what it is billed is read again in its own transaction, under
// the locks of its rows (see RecurringTermsNow, LockedMilestoneTerms).
struct DueItem {
  BillingItem item;
  // Locks the job's row and reads it again.
  pg::Statement recheck;
  // Milestones: then locks the job's one-time groups and reads them again.
  std::optional<pg::Statement> groups;
  // Whether the item was billed already.
  pg::Statement duplicate_check;
};

// An item's opening: BEGIN, the job's lock and re-read (and the groups'),
// and the duplicate check, with where each stands.
struct Opening {
  std::vector<pg::Statement> statements;
  std::size_t recheck_at = 0;
  std::optional<std::size_t> groups_at;
  std::optional<std::size_t> check_at;  // none: opened without the check
};
// The opening of an item's transaction. The locks wait up to lock_wait for
// another session to let their rows go (the wait then ends with 55P03),
// or, with lock_wait 0, not at all (NOWAIT).
Opening OpeningOf(const DueItem& item, std::chrono::milliseconds lock_wait, bool with_check = true);

// A recurring job as its row reads under its lock: what its invoice and its
// next billing date are made from.
struct RecurringTerms {
  std::int64_t amount_cents = 0;  // its recurring amount, or its agreed fee when that is below 1
  std::string currency;
  std::string cycle;
};
// From the recurring job's re-read: its terms, or nullopt when it is no
// longer due by the selection's rule (gone, paused, locked, moved on). A
// row that cannot be read (a NULL amount or currency) is an error, as it is
// for the selection.
[[nodiscard]] std::expected<std::optional<RecurringTerms>, pg::Error> RecurringTermsNow(
    const pg::Outcome& recheck);

// From a milestone's re-reads (its job, then its groups): its terms, or
// nullopt when it changed since the run selected it: its job is no longer
// active or is locked, or its group or milestone is gone, no longer due, or
// bills nothing (see MilestoneTermsNow).
[[nodiscard]] std::expected<std::optional<MilestoneTerms>, pg::Error> LockedMilestoneTerms(
    const DueItem& item, const pg::Outcome& recheck, const pg::Outcome& groups,
    std::string_view today);

// The items of a phase, one at a time.
class ItemSource {
 public:
  virtual ~ItemSource() = default;
  // The next item; nullopt at the end; an error that ends the run.
  [[nodiscard]] virtual std::expected<std::optional<DueItem>, pg::Error> Next() = 0;
};

// A run of many sends an organisation's selections with its lock, in one
// round trip on its session, and reads them whole: at most this many rows of
// each (one more is asked for, to tell). An organisation with more has its
// selection streamed on a connection of the pool instead, as a run of one
// always does.
inline constexpr int kSelectedAtOnce = 256;

// The organisation's active recurring jobs, not locked, whose next billing
// date is today (UTC) or earlier.
class DueJobs final : public ItemSource {
 public:
  // Starts the selection on a connection of the pool.
  [[nodiscard]] static std::expected<DueJobs, pg::Error> Select(const pg::Deadline& deadline,
                                                                pg::Pool& pool, std::string org_id,
                                                                std::string today,
                                                                std::string period);
  // The selection as a statement that asks for kSelectedAtOnce + 1 rows at most.
  static pg::Statement AtOnce(const std::string& org_id, const std::string& today);
  // Its result, read whole; nullopt when it holds more than kSelectedAtOnce
  // rows (Select them then).
  static std::optional<DueJobs> FromWhole(pg::Result rows, std::string org_id, std::string today,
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
  // Each item's recheck reads the same facts of its job as the selection.
  [[nodiscard]] static std::expected<DueMilestones, pg::Error> Select(
      const pg::Deadline& deadline, pg::Pool& pool, std::string org_id, std::string today,
      bool has_is_locked, RunObserver& observer);
  // The groups' selection as a statement that asks for kSelectedAtOnce + 1
  // rows at most, and its result read whole (nullopt: more than that).
  static pg::Statement AtOnce(const std::string& org_id, bool has_is_locked);
  static std::optional<DueMilestones> FromWhole(pg::Result rows, std::string org_id,
                                                std::string today, bool has_is_locked,
                                                RunObserver& observer);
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

// What a run needs of the schema before it selects anything, asked on the
// session: tables jobs and invoices (without them it is the wrong database,
// not one with nothing due: kNoTable), and jobs.billing_type, without which
// nothing is due (false).
[[nodiscard]] std::expected<bool, RunFailure> CheckRunSchema(const pg::Deadline& deadline,
                                                             pg::Session& session);

// The due milestones' selection with the probes it rests on, asked on the
// session (nothing may be open on it): nullopt when there is no groups table.
[[nodiscard]] std::expected<std::optional<DueMilestones>, RunFailure> SelectDueMilestones(
    const pg::Deadline& deadline, pg::Pool& pool, pg::Session& session, std::string org_id,
    std::string today, RunObserver& observer);

}  // namespace billing::models
