// An organisation's due items, handed out one by one to the sessions that
// bill them: the recurring jobs first, then the due milestones, each streamed
// from its selection. No two sessions hold items of one job at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "models/due_items.h"
#include "models/item_billing.h"
#include "models/run_observer.h"
#include "pg/deadline.h"
#include "pg/pool.h"
#include "pg/session.h"

namespace billing::run {

class ItemQueue final : public models::LabelClaims {
 public:
  // Who takes items: one per session.
  using Holder = const void*;

  ItemQueue(const pg::Deadline& deadline, pg::Pool& pool, std::string org_id,
            models::RunObserver& observer)
      : deadline_(deadline), pool_(pool), org_id_(std::move(org_id)), observer_(observer) {}

  // Starts with the recurring jobs due by `today` (UTC); the milestones'
  // selection follows once they are all handed out.
  [[nodiscard]] std::expected<void, pg::Error> Start(std::string today, std::string period);

  // What a run that knows the schema's answers selected with its lock.
  struct Selected {
    std::optional<models::DueJobs> jobs;              // none: no recurring job is due
    std::optional<models::DueMilestones> milestones;  // read whole already
    // More groups than are read at once: their selection streams once the
    // recurring jobs are all handed out, built from these answers.
    bool stream_milestones = false;
    bool has_is_locked = false;
    bool by_trigger = false;
  };
  // Starts with those: nothing more is asked of the schema.
  void StartWith(std::string today, Selected selected);

  // The next item for the holder; nullopt when there is none (or the run has
  // failed). An item whose job another holder holds waits aside until that
  // one is done with it. A phase's end moves the run on to the next phase
  // only for a holder that may (it has nothing in flight: its session, on
  // which the milestones' probes are asked, has nothing open): the others get
  // nullopt, finish what they hold and ask again.
  std::optional<models::DueItem> Take(Holder holder, pg::Session& session, bool may_move_on);
  // The holder is done with an item of the job.
  void Release(const std::string& job_id);
  // How many items of the phase have been looked at, this one counted.
  std::int64_t Counted(models::BillingKind phase);

  // The first thing that ended the run; nothing is handed out after it.
  void Fail(models::RunFailure failure);
  void Fail(pg::Error error, models::RunStage stage) {
    Fail(models::RunFailure{0, std::move(error), stage});
  }
  std::optional<models::RunFailure> failure();
  // Ends the selections.
  void Close();

  // The milestones raised in this run, or being raised (LabelClaims).
  bool Claim(const models::BillingItem& item) override;
  bool Claimed(const models::BillingItem& item) override;
  void Unclaim(const models::BillingItem& item) override;

 private:
  enum class Phase { kPeriodic, kMovingOn, kMilestones, kDone };

  void FailLocked(models::RunFailure failure);
  bool Hold(Holder holder, const std::string& job_id);
  // Moves on from the recurring jobs to the milestones, on the holder's
  // session, with mu_ let go meanwhile (see Take). Called with it held.
  void MoveOn(std::unique_lock<std::mutex>& lock, pg::Session& session);

  const pg::Deadline deadline_;
  pg::Pool& pool_;
  const std::string org_id_;
  models::RunObserver& observer_;

  std::mutex mu_;                     // guards what follows
  std::condition_variable moved_on_;  // the milestones' selection is there (or not)
  Phase phase_ = Phase::kDone;
  std::string today_;
  std::optional<models::DueJobs> jobs_;
  std::optional<models::DueMilestones> milestones_;
  std::optional<Selected> selected_;  // StartWith's milestones, until the run moves on
  std::optional<models::RunFailure> failure_;
  std::int64_t items_[models::kBillingKindCount] = {0, 0};
  std::set<std::pair<std::string, std::string>> claimed_;  // (job, label)
  // Jobs whose items a holder holds: the holder, and how many it holds.
  std::map<std::string, std::pair<Holder, int>> held_;
  std::deque<models::DueItem> aside_;  // items whose job another holder holds
};

}  // namespace billing::run
