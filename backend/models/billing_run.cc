#include "models/billing_run.h"

#include <algorithm>
#include <set>
#include <utility>

#include "models/billing_rules.h"
#include "models/create_invoice.h"
#include "models/db_schema.h"
#include "models/due_items.h"
#include "models/lock_holder.h"

namespace billing::models {
namespace {

// The date move, guarded by the selection's own condition: with the job's
// row locked it always matches.
constexpr std::string_view kNextDateSql =
    "UPDATE jobs SET next_billing_on=$2::date, updated_at=now() WHERE id::text=$1 AND "
    "next_billing_on <= $3::date";
// Bounds how long the item's transaction waits for its job's row, and then
// gives the rest of the transaction the session's own bound again.
constexpr std::string_view kJobLockWaitSql = "SELECT set_config('lock_timeout', $1, true)";
constexpr std::string_view kJobLockWaitEndSql = "SET LOCAL lock_timeout TO DEFAULT";

constexpr std::string_view kUndefinedColumn = "42703";
constexpr std::string_view kUniqueViolation = "23505";
constexpr std::string_view kLockNotAvailable = "55P03";

// When a run that waits for the organisation's lock says who holds it, and
// how often it tries again.
constexpr auto kLockWaitNotice = std::chrono::seconds(3);
constexpr auto kLockRetry = std::chrono::milliseconds(200);

std::unexpected<RunFailure> Fail(std::int64_t created, pg::Error error, RunStage stage) {
  return std::unexpected(RunFailure{created, std::move(error), stage});
}

Refusal RefusalOf(InvoiceStep step) {
  switch (step) {
    case InvoiceStep::kColumnProbe:
      return Refusal::kColumnProbe;
    case InvoiceStep::kClientLookup:
      return Refusal::kClientLookup;
    case InvoiceStep::kInsert:
      return Refusal::kInsert;
    case InvoiceStep::kDateMove:
      return Refusal::kDateMove;
    case InvoiceStep::kCommit:
      break;
  }
  return Refusal::kCommit;
}

bool Skipped(const pg::Outcome& o) { return !o && o.error().kind == pg::ErrorKind::kSkipped; }

class BillingRun {
 public:
  BillingRun(const pg::Deadline& deadline, pg::Pool& pool, pg::Session& session,
             std::string_view org_id, std::string_view actor_user_id, RunObserver& observer,
             const Clock& clock, const RunOptions& options)
      : deadline_(deadline.OnStopRequest(pg::Deadline::OnStop::kEndNow)),
        work_(deadline.OnStopRequest(pg::Deadline::OnStop::kGrace)),
        pool_(pool),
        session_(session),
        org_id_(org_id),
        actor_user_id_(actor_user_id),
        observer_(observer),
        clock_(clock),
        options_(options),
        lock_wait_(std::to_string(options.job_lock_wait.count()) + "ms") {}

  std::expected<std::int64_t, RunFailure> Execute() {
    const pg::Params lock_key = {RunLockOrgId(org_id_)};
    if (options_.take_run_lock) {
      if (auto locked = TakeRunLock(lock_key); !locked) return std::unexpected(locked.error());
    }
    auto done = Bill();
    // Nothing is left on the session, also when a stop ended the run: a
    // transaction an early end left is rolled back, and the lock let go, as
    // a pooler that keeps server sessions would hand either on. A second at
    // most, within the deadline; past it, the connection is closed instead.
    const pg::Deadline let_go(
        std::min(deadline_.at(), pg::Deadline::Clock::now() + std::chrono::seconds(1)));
    if (session_.InTransaction() && !session_.lost()) {
      const pg::Statement rollback = pg::Statement::Rollback();
      (void)session_.Run(let_go, std::span(&rollback, 1));
    }
    if (options_.take_run_lock && !session_.lost() && !let_go.Expired()) {
      auto held = session_.Unlock(let_go, kRunLockKeySql, lock_key);
      if (held && !*held) observer_.RunLockLost();
    }
    return done;
  }

 private:
  // Takes the organisation's lock: tries once for a session that only tries
  // (a dry run); else tries again and again until the deadline, and once the
  // wait has gone on for a while, tells who holds it. A run that does not get
  // it says who held it.
  std::expected<void, RunFailure> TakeRunLock(const pg::Params& key) {
    const bool wait = session_.options().locking == pg::SessionOptions::Locking::kWait;
    const auto started = pg::Deadline::Clock::now();
    bool told = false;
    for (;;) {
      auto taken = session_.TryLock(deadline_, kRunLockKeySql, key);
      if (!taken) return Fail(0, taken.error(), RunStage::kLock);
      if (*taken) return {};
      if (!wait) break;
      if (!told && pg::Deadline::Clock::now() - started >= kLockWaitNotice) {
        told = true;
        observer_.WaitingForRunLock(LockHolders());
      }
      pg::Pause(deadline_, kLockRetry);
      if (deadline_.Expired()) break;
    }
    RunFailure f{
        0, wait ? deadline_.Expiry() : pg::Error{pg::ErrorKind::kLocked, "", "the lock is held"},
        RunStage::kLock};
    f.lock_holders = LockHolders();
    return std::unexpected(std::move(f));
  }

  // Who holds the organisation's lock, as a log line tells it; empty when
  // that cannot be asked (the run's own deadline has passed, say).
  std::string LockHolders() {
    const pg::Deadline ask(
        std::min(deadline_.at(), pg::Deadline::Clock::now() + std::chrono::seconds(2)));
    auto holders = FindRunLockHolders(ask, pool_, RunLockOrgId(org_id_));
    if (!holders) return "";
    std::string out;
    for (const LockHolder& h : *holders) {
      if (!h.granted) continue;
      if (!out.empty()) out += "; ";
      out += DescribeLockHolder(h);
    }
    return out;
  }

  std::expected<std::int64_t, RunFailure> Bill() {
    // A database without these is the wrong one: not a run with nothing due.
    for (std::string_view table : {"jobs", "invoices"}) {
      auto present = ProbeTable(deadline_, session_, table);
      if (!present) return Fail(0, present.error(), RunStage::kProbe);
      if (!*present) {
        RunFailure f{0, pg::Error::Client("no table " + std::string(table) + " in schema public"),
                     RunStage::kNoTable, std::string(table)};
        return std::unexpected(std::move(f));
      }
    }
    auto has_billing_type = ProbeColumn(deadline_, session_, "jobs", "billing_type");
    if (!has_billing_type) return Fail(0, has_billing_type.error(), RunStage::kProbe);
    if (!*has_billing_type) return 0;

    const CivilTime start = UtcTime(clock_.Now());
    today_ = FormatIsoDate(start);
    period_ = FormatPeriod(start);

    {
      auto jobs = DueJobs::Select(deadline_, pool_, org_id_, today_, period_);
      if (!jobs) return Fail(0, jobs.error(), RunStage::kSelection);
      if (auto done = BillAll(*jobs, BillingKind::kPeriodic); !done) return done;
    }

    auto has_groups = ProbeTable(deadline_, session_, "engagement_letter_billing_groups");
    if (!has_groups) return Fail(count_, has_groups.error(), RunStage::kProbe);
    if (!*has_groups) return count_;
    auto has_lock = ProbeColumn(deadline_, session_, "jobs", "is_locked");
    if (!has_lock) return Fail(count_, has_lock.error(), RunStage::kProbe);
    auto milestones =
        DueMilestones::Select(deadline_, pool_, org_id_, today_, *has_lock, observer_);
    if (!milestones) return Fail(count_, milestones.error(), RunStage::kSelection);
    auto has_trigger = ProbeColumn(deadline_, session_, "invoices", "billing_trigger");
    if (!has_trigger) return Fail(count_, has_trigger.error(), RunStage::kProbe);
    milestones->CheckDuplicatesByTrigger(*has_trigger);
    return BillAll(*milestones, BillingKind::kMilestone);
  }

  // Bills every item of a phase. The opening of the next item's transaction
  // rides with the COMMIT of the invoice before it.
  std::expected<std::int64_t, RunFailure> BillAll(ItemSource& source, BillingKind phase) {
    auto next = source.Next();
    if (!next) return Fail(count_, next.error(), RunStage::kSelection);
    std::vector<pg::Outcome> opened;  // the current item's opening, sent ahead
    std::int64_t items = 0;
    while (*next) {
      if (deadline_.StopRequested())
        return Fail(count_, pg::Error::Interrupted(), RunStage::kStopped);
      if (work_.Expired()) return Fail(count_, work_.Expiry(), RunStage::kBilling);
      DueItem current = **std::move(next);
      next = source.Next();
      // A row that cannot be read ends the run, after the item before it.
      const DueItem* following = next && *next ? &**next : nullptr;
      opened = BillOne(current, std::move(opened), following);
      observer_.Progress(phase, ++items);
      if (session_.lost()) {
        const pg::Error& e = *session_.lost();
        return Fail(
            count_, e,
            e.kind == pg::ErrorKind::kInterrupted ? RunStage::kStopped : RunStage::kBilling);
      }
      if (!next) return Fail(count_, next.error(), RunStage::kSelection);
    }
    return EndPassedOver();
  }

  // Rolls back what the last item passed over left open.
  std::expected<std::int64_t, RunFailure> EndPassedOver() {
    if (rollback_pending_ && !session_.lost()) {
      rollback_pending_ = false;
      const pg::Statement rollback = pg::Statement::Rollback();
      if (auto out = session_.Run(work_, std::span(&rollback, 1)); !out[0]) {
        return Fail(count_, out[0].error(), RunStage::kBilling);
      }
    }
    return count_;
  }

  // Whether an item's transaction waits (a while) for its job's row while
  // another session holds it, or leaves the item to that session at once.
  bool WaitsForJobs() const { return options_.job_lock_wait.count() > 0; }
  // Where the recheck stands in an item's opening.
  std::size_t RecheckAt() const { return WaitsForJobs() ? 2 : 1; }

  // The opening of an item's transaction: begins it, locks the job's row and
  // reads the job again (waiting a bounded time for the row, or not at all),
  // and asks whether the item was billed already.
  std::vector<pg::Statement> OpeningOf(const DueItem& d, bool with_check = true) const {
    std::vector<pg::Statement> opening = {pg::Statement::BeginReadCommitted()};
    if (WaitsForJobs()) {
      opening.push_back(pg::Statement::Query(std::string(kJobLockWaitSql), {lock_wait_}));
      opening.push_back(d.recheck);
      opening.push_back(pg::Statement::Query(std::string(kJobLockWaitEndSql)));
    } else {
      opening.push_back(d.recheck);
      opening.back().sql += " NOWAIT";
    }
    if (with_check) opening.push_back(d.duplicate_check);
    return opening;
  }

  // Sends the item's opening (after the rollback of the item before, when
  // one is owed) and gives its outcomes.
  std::vector<pg::Outcome> Open(const DueItem& d, bool with_check) {
    std::vector<pg::Statement> batch;
    if (rollback_pending_) batch.push_back(pg::Statement::Rollback());
    const std::size_t at = batch.size();
    for (pg::Statement& s : OpeningOf(d, with_check)) batch.push_back(std::move(s));
    rollback_pending_ = false;
    std::vector<pg::Outcome> out = session_.Run(work_, batch);
    if (at > 0 && !out[0] && !session_.lost()) {
      // The item before's transaction could not be rolled back: its opening and
      // this one are no answer. (Rolled back when the session closes.)
      observer_.Refused(d.item, Refusal::kJobLock, out[0].error());
    }
    return {std::make_move_iterator(out.begin() + static_cast<std::ptrdiff_t>(at)),
            std::make_move_iterator(out.end())};
  }

  enum class Admission { kBill, kPassedOver, kTryAgain };

  // Opens the item's transaction, unless its opening was sent ahead, and
  // decides from what it says whether the item is billed. An item passed
  // over leaves its transaction to be rolled back with the next opening.
  Admission Admit(const DueItem& d, std::vector<pg::Outcome> opened) {
    bool with_check = true;
    const auto unanswered = [&] {
      return opened.size() != OpeningOf(d, with_check).size() ||
             std::any_of(opened.begin(), opened.end(), Skipped);
    };
    if (unanswered()) opened = Open(d, with_check);
    const bool milestone = d.item.kind == BillingKind::kMilestone;
    const auto pass_over = [&] {
      rollback_pending_ = session_.InTransaction();
      return Admission::kPassedOver;
    };
    for (;;) {
      if (session_.lost()) return Admission::kPassedOver;
      const std::size_t recheck_at = RecheckAt();
      const std::size_t statements = with_check ? opened.size() - 1 : opened.size();
      for (std::size_t i = 0; i < statements; ++i) {
        if (opened[i]) continue;
        const pg::Error& e = opened[i].error();
        if (i == recheck_at && e.sqlstate == kLockNotAvailable) {
          observer_.Skipped(d.item, DesignedSkip::kJobLockedElsewhere, e.message);
        } else if (pg::IsRetryableTransaction(e)) {
          pass_over();
          return Admission::kTryAgain;
        } else if (!e.ended() && e.kind != pg::ErrorKind::kSkipped) {
          observer_.Refused(d.item, Refusal::kJobLock, e);
        }
        return pass_over();
      }
      auto still_due = StillDue(d, opened[recheck_at]);
      if (!still_due) {
        observer_.Refused(d.item, Refusal::kJobLock, still_due.error());
        return pass_over();
      }
      if (!*still_due) {
        observer_.Skipped(d.item, DesignedSkip::kChangedSinceRunBegan, "");
        return pass_over();
      }
      if (!with_check) return Admission::kBill;
      auto answer = ExistsAnswer(opened.back());
      if (!answer) {
        if (answer.error().sqlstate == kUndefinedColumn) {
          // Without invoice_kind a milestone cannot be told apart from an
          // earlier one and is passed over; a recurring job counts as not
          // billed yet, in a transaction opened again without the check.
          if (milestone) {
            observer_.Skipped(d.item, DesignedSkip::kUnknownDuplicates, answer.error().message);
            return pass_over();
          }
          rollback_pending_ = true;
          with_check = false;
          opened = Open(d, with_check);
          continue;
        }
        if (!answer.error().ended() && answer.error().kind != pg::ErrorKind::kSkipped) {
          observer_.Refused(d.item, Refusal::kDuplicateCheck, answer.error());
        }
        return pass_over();
      }
      // What this run raised counts too: a dry run keeps nothing for the
      // check to find. (A recurring job comes once in its selection: only
      // milestones need remembering.)
      const bool raised_in_this_run = milestone && raised_.contains({d.item.job_id, d.item.label});
      if (*answer || raised_in_this_run) {
        if (raised_in_this_run) observer_.Skipped(d.item, DesignedSkip::kSharedLabel, "");
        return pass_over();
      }
      return Admission::kBill;
    }
  }

  // Bills one item, its transaction's opening given when it was sent ahead;
  // returns the opening of the following item's when it went along.
  std::vector<pg::Outcome> BillOne(const DueItem& d, std::vector<pg::Outcome> opened,
                                   const DueItem* following) {
    const bool milestone = d.item.kind == BillingKind::kMilestone;
    for (int attempt = 1;; ++attempt) {
      // A transaction the server asks to try again is tried once more, from
      // its beginning: the lock, the recheck and the check included.
      const Admission admitted =
          Admit(d, attempt == 1 ? std::move(opened) : std::vector<pg::Outcome>{});
      if (admitted == Admission::kTryAgain && attempt == 1) continue;
      if (admitted != Admission::kBill) return {};

      std::int64_t amount = d.amount_cents;
      CreateDraftInvoiceInput draft{
          .org_id = org_id_,
          .actor_user_id = actor_user_id_,
          .job_id = d.item.job_id,
      };
      if (milestone) {
        const std::optional<std::int64_t> share =
            d.group_total_cents < 0 ? std::nullopt : MilestoneAmount(d.group_total_cents, d.share);
        if (!share) {
          observer_.Refused(d.item, Refusal::kAmountTooLarge,
                            pg::Error::Client("the milestone's share of its group does not fit in "
                                              "64 bits"));
          rollback_pending_ = true;
          return {};
        }
        amount = *share;
        draft.currency = d.currency;
        draft.invoice_kind = "milestone";
        draft.line_description = d.item.group_name + " - " + d.item.label;
        draft.billing_trigger = d.item.label;
        draft.period = d.item.label;
        draft.due_on = d.due_on;
      } else {
        draft.currency = d.currency;
        draft.invoice_kind = "periodic";
        draft.line_description = PeriodicLineDescription(LocalTime(clock_.Now()));
        draft.billing_trigger = d.cycle;
        draft.period = period_;
      }
      draft.amount_cents = amount;
      CreateInvoiceInput input = DraftInvoice(draft, clock_);
      std::optional<pg::Statement> date_move;
      if (!milestone) {
        const std::string next_on =
            FormatIsoDate(UtcTime(NextBillingDateFrom(clock_.Now(), d.cycle)));
        date_move =
            pg::Statement::Query(std::string(kNextDateSql), {d.item.job_id, next_on, today_});
      }
      RaisedInvoice raised{.item = d.item,
                           .invoice_no = input.invoice_no,
                           .period = input.period,
                           .amount_cents = amount,
                           .currency = input.currency.empty() ? "INR" : input.currency};
      InvoiceUnitResult result = RaiseInvoice(
          work_, session_,
          InvoiceUnit{.input = std::move(input),
                      .recomputations = 2,
                      .last = std::move(date_move),
                      .then = following ? OpeningOf(*following) : std::vector<pg::Statement>{},
                      .opened = true,
                      .remembered = options_.remember_probes ? &probes_ : nullptr});
      if (!result.created && attempt == 1 && !session_.lost() &&
          (pg::IsRetryableTransaction(result.created.error().error) ||
           pg::IsStalePlan(result.created.error().error))) {
        continue;
      }
      for (const FiguresProblem& p : result.figures) {
        if (p.error.ended() || p.error.lost()) continue;
        observer_.Skipped(
            d.item, p.null_fee ? DesignedSkip::kNullAgreedFee : DesignedSkip::kFiguresNotWritten,
            p.error.message);
      }
      if (result.created) {
        ++count_;
        if (milestone) raised_.insert({d.item.job_id, d.item.label});
        raised.invoice_id = result.created->id;
        observer_.Raised(raised);
      } else if (!session_.lost() && !result.created.error().error.ended()) {
        const InvoiceFailure& f = result.created.error();
        if (f.step == InvoiceStep::kInsert && f.error.sqlstate == kUniqueViolation) {
          observer_.Skipped(d.item, DesignedSkip::kInvoiceNumberTaken, f.error.message);
        } else {
          observer_.Refused(d.item, RefusalOf(f.step), f.error);
        }
      }
      return std::move(result.then);
    }
  }

  const pg::Deadline deadline_;  // the lock, probes and selections: a stop ends them at once
  const pg::Deadline work_;      // an invoice's statements: a stop leaves them a moment
  pg::Pool& pool_;
  pg::Session& session_;
  const std::string org_id_;
  const std::string actor_user_id_;
  RunObserver& observer_;
  const Clock& clock_;
  const RunOptions options_;
  const std::string lock_wait_;  // job_lock_wait as the server reads it ("5000ms")
  std::string today_;
  std::string period_;
  std::int64_t count_ = 0;
  bool rollback_pending_ = false;  // an item passed over left its transaction open
  InvoiceProbes probes_;           // remembered, when the options say so
  std::set<std::pair<std::string, std::string>> raised_;  // milestones raised: (job, label)
};

}  // namespace

std::expected<std::int64_t, RunFailure> RunRecurringBillingCron(
    const pg::Deadline& deadline, pg::Pool& pool, pg::Session& session, std::string_view org_id,
    std::string_view actor_user_id, RunObserver& observer, const Clock& clock,
    const RunOptions& options) {
  return BillingRun(deadline, pool, session, org_id, actor_user_id, observer, clock, options)
      .Execute();
}

std::expected<std::int64_t, RunFailure> RunRecurringBillingCron(const pg::Deadline& deadline,
                                                                pg::Pool& pool,
                                                                std::string_view org_id,
                                                                std::string_view actor_user_id,
                                                                const Clock& clock) {
  auto session = pg::Session::Open(pool, deadline);
  if (!session) return Fail(0, session.error(), RunStage::kLock);
  RunObserver nobody;
  return RunRecurringBillingCron(deadline, pool, **session, org_id, actor_user_id, nobody, clock);
}

}  // namespace billing::models
