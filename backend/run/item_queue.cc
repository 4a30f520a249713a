/*
 * Keeps one shared list of work for several billing threads, with mu_ guarding its state. Start or
 * StartWith sets the first source; until then the phase is kDone and Take gives nothing. Take
 * draws from the current phase's source, parks in aside_ what another holder's job blocks, and at
 * the end of the recurring jobs calls MoveOn, which lets mu_ go while it selects. Each item taken
 * counts in held_ until Release, and the first failure stops the handing out.
 */
#include "run/item_queue.h"

#include <utility>

namespace billing::run {

std::expected<void, pg::Error> ItemQueue::Start(std::string today, std::string period) {
  auto selected = models::DueJobs::Select(deadline_, pool_, org_id_, today, std::move(period));
  std::lock_guard lock(mu_);
  if (!selected) return std::unexpected(selected.error());
  today_ = std::move(today);
  jobs_.emplace(*std::move(selected));
  phase_ = Phase::kPeriodic;
  return {};
}

void ItemQueue::StartWith(std::string today, Selected selected) {
  std::lock_guard lock(mu_);
  today_ = std::move(today);
  jobs_ = std::move(selected.jobs);
  // A moved-from optional still holds a value, so it is emptied before the rest goes into
  // selected_.
  selected.jobs.reset();
  selected_.emplace(std::move(selected));
  phase_ = Phase::kPeriodic;
}

std::optional<models::DueItem> ItemQueue::Take(Holder holder, pg::Session& session,
                                               bool may_move_on) {
  std::unique_lock lock(mu_);
  if (failure_) return std::nullopt;
  // Parked items come before new ones. Release wakes nobody: an item whose job has come free is
  // found here, by the next Take.
  for (auto it = aside_.begin(); it != aside_.end(); ++it) {
    if (Hold(holder, it->item.job_id)) {
      models::DueItem d = std::move(*it);
      aside_.erase(it);
      return d;
    }
  }
  for (;;) {
    // Asked again on each turn: a Fail that came while MoveOn had mu_ free may be followed by
    // kMilestones, so the phase alone would not stop the run.
    if (failure_) return std::nullopt;
    if (phase_ == Phase::kMovingOn) {
      if (!may_move_on) return std::nullopt;
      moved_on_.wait(lock);
      continue;
    }
    if (phase_ == Phase::kDone) return std::nullopt;
    // A run that selected no recurring job starts at their end.
    models::ItemSource* source = nullptr;
    if (phase_ == Phase::kMilestones) source = &*milestones_;
    if (phase_ == Phase::kPeriodic && jobs_) source = &*jobs_;
    // With no source this is an empty optional, not an error, and so reads as the phase's end.
    auto next = source != nullptr ? source->Next()
                                  : std::expected<std::optional<models::DueItem>, pg::Error>();
    if (!next) {
      FailLocked(models::RunFailure{0, next.error(), models::RunStage::kSelection});
      return std::nullopt;
    }
    if (*next) {
      if (Hold(holder, (*next)->item.job_id)) return *std::move(next);
      aside_.push_back(**std::move(next));
      continue;
    }
    if (!may_move_on) return std::nullopt;
    if (phase_ == Phase::kPeriodic) {
      MoveOn(lock, session);
    } else {
      milestones_.reset();
      phase_ = Phase::kDone;
    }
  }
}

void ItemQueue::MoveOn(std::unique_lock<std::mutex>& lock, pg::Session& session) {
  jobs_.reset();
  if (selected_) {
    Selected selected = *std::exchange(selected_, std::nullopt);
    // Stands if there are no milestones either way; Take's loop then returns nullopt.
    phase_ = Phase::kDone;
    if (selected.milestones) {
      milestones_ = std::move(selected.milestones);
      phase_ = Phase::kMilestones;
    } else if (selected.stream_milestones) {
      phase_ = Phase::kMovingOn;
      lock.unlock();  // as below: a pooled connection may be waited for
      // today_ is read without mu_ here, which holds only while Start and StartWith come before
      // any Take.
      auto streamed = models::DueMilestones::Select(deadline_, pool_, org_id_, today_,
                                                    selected.has_is_locked, observer_);
      if (streamed) streamed->CheckDuplicatesByTrigger(selected.by_trigger);
      lock.lock();
      phase_ = Phase::kDone;
      if (!streamed) {
        FailLocked(models::RunFailure{0, streamed.error(), models::RunStage::kSelection});
      } else {
        milestones_.emplace(*std::move(streamed));
        phase_ = Phase::kMilestones;
      }
    }
    moved_on_.notify_all();
    return;
  }
  // Set before the unlock, so that no other holder starts a second move.
  phase_ = Phase::kMovingOn;
  // Asked without mu_: a holder that waits for it may hold a transaction
  // open (its next item's, sent ahead), and with it, behind a transaction
  // pooler, a server connection that these statements could be waiting for.
  lock.unlock();
  auto selected =
      models::SelectDueMilestones(deadline_, pool_, session, org_id_, today_, observer_);
  lock.lock();
  phase_ = Phase::kDone;
  if (!selected) {
    FailLocked(selected.error());
  } else if (*selected) {
    milestones_.emplace(**std::move(selected));
    phase_ = Phase::kMilestones;
  }
  moved_on_.notify_all();
}

// Called with mu_ held. A's first item of a job makes the entry (A, 1), its second (A, 2); B is
// refused until two Releases bring it to 0 and erase it.
bool ItemQueue::Hold(Holder holder, const std::string& job_id) {
  auto [it, first] = held_.try_emplace(job_id, holder, 0);
  if (!first && it->second.first != holder) return false;
  ++it->second.second;
  return true;
}

void ItemQueue::Release(const std::string& job_id) {
  std::lock_guard lock(mu_);
  auto it = held_.find(job_id);
  if (it != held_.end() && --it->second.second == 0) held_.erase(it);
}

std::int64_t ItemQueue::Counted(models::BillingKind phase) {
  std::lock_guard lock(mu_);
  return ++items_[models::IndexOf(phase)];
}

// Needs mu_ held, as Take and MoveOn have it. Later failures are dropped, and the waiters are
// woken to see the first.
void ItemQueue::FailLocked(models::RunFailure failure) {
  if (!failure_) failure_ = std::move(failure);
  phase_ = Phase::kDone;
  moved_on_.notify_all();
}

void ItemQueue::Fail(models::RunFailure failure) {
  std::lock_guard lock(mu_);
  FailLocked(std::move(failure));
}

std::optional<models::RunFailure> ItemQueue::failure() {
  std::lock_guard lock(mu_);
  return failure_;
}

// Leaves failure_ in place: OrganisationRun::Close reads it afterwards.
void ItemQueue::Close() {
  std::lock_guard lock(mu_);
  jobs_.reset();
  milestones_.reset();
  selected_.reset();
  phase_ = Phase::kDone;
}

bool ItemQueue::Claim(const models::BillingItem& item) {
  std::lock_guard lock(mu_);
  // True only for the first to claim the pair; a second claim gets false until Unclaim.
  return claimed_.insert({item.job_id, item.label}).second;
}

bool ItemQueue::Claimed(const models::BillingItem& item) {
  std::lock_guard lock(mu_);
  return claimed_.contains({item.job_id, item.label});
}

void ItemQueue::Unclaim(const models::BillingItem& item) {
  std::lock_guard lock(mu_);
  claimed_.erase({item.job_id, item.label});
}

}  // namespace billing::run
