#include "models/billing_run.h"

#include <set>
#include <utility>

#include "models/billing_rules.h"
#include "models/create_invoice.h"
#include "models/db_schema.h"
#include "models/due_items.h"

namespace billing::models {
namespace {

constexpr std::string_view kNextDateSql =
    "UPDATE jobs SET next_billing_on=$2::date, updated_at=now() WHERE id::text=$1";

// Runs for one organisation take turns on this session lock; runs for
// different organisations practically never share a key.
constexpr std::string_view kRunLockKey = "hashtextextended('billing-cron:' || $1, 0)";

constexpr std::string_view kUndefinedColumn = "42703";
constexpr std::string_view kUniqueViolation = "23505";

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

class BillingRun {
 public:
  BillingRun(const pg::Deadline& deadline, pg::Pool& pool, pg::Session& session,
             std::string_view org_id, std::string_view actor_user_id, RunObserver& observer,
             const Clock& clock)
      : deadline_(deadline.OnStopRequest(pg::Deadline::OnStop::kEndNow)),
        work_(deadline.OnStopRequest(pg::Deadline::OnStop::kGrace)),
        pool_(pool),
        session_(session),
        org_id_(org_id),
        actor_user_id_(actor_user_id),
        observer_(observer),
        clock_(clock) {}

  std::expected<std::int64_t, RunFailure> Execute() {
    if (auto locked = session_.Lock(deadline_, kRunLockKey, {RunLockOrgId(org_id_)}); !locked) {
      return Fail(0, locked.error(), RunStage::kLock);
    }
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

 private:
  // Bills every item of a phase. The duplicate check of the next item rides
  // with the last statements of the invoice before it.
  std::expected<std::int64_t, RunFailure> BillAll(ItemSource& source, BillingKind phase) {
    auto next = source.Next();
    if (!next) return Fail(count_, next.error(), RunStage::kSelection);
    std::optional<pg::Outcome> checked;  // the current item's duplicate check, sent ahead
    std::int64_t items = 0;
    while (*next) {
      if (deadline_.StopRequested())
        return Fail(count_, pg::Error::Interrupted(), RunStage::kStopped);
      if (work_.Expired()) return Fail(count_, work_.Expiry(), RunStage::kBilling);
      DueItem current = **std::move(next);
      next = source.Next();
      // A row that cannot be read ends the run, after the item before it.
      const DueItem* following = next && *next ? &**next : nullptr;
      checked = Bill(current, std::move(checked), following);
      observer_.Progress(phase, ++items);
      if (session_.lost()) {
        const pg::Error& e = *session_.lost();
        return Fail(
            count_, e,
            e.kind == pg::ErrorKind::kInterrupted ? RunStage::kStopped : RunStage::kBilling);
      }
      if (!next) return Fail(count_, next.error(), RunStage::kSelection);
    }
    return count_;
  }

  pg::Outcome RunOne(const pg::Statement& statement) {
    return std::move(session_.Run(work_, std::span(&statement, 1))[0]);
  }

  // Bills one item; returns the outcome of the following item's duplicate
  // check when it went along.
  std::optional<pg::Outcome> Bill(const DueItem& d, std::optional<pg::Outcome> checked,
                                  const DueItem* following) {
    const bool milestone = d.item.kind == BillingKind::kMilestone;
    // An answer the server never gave (its transaction had failed) is asked again.
    if (!checked || (!*checked && checked->error().kind == pg::ErrorKind::kSkipped)) {
      checked = RunOne(d.duplicate_check);
    }
    if (session_.lost()) return std::nullopt;
    auto answer = ExistsAnswer(*checked);
    if (!answer) {
      if (answer.error().sqlstate == kUndefinedColumn) {
        // Without invoice_kind: a recurring job counts as not billed yet;
        // a milestone cannot be told apart from an earlier one and is passed over.
        if (milestone) {
          observer_.Skipped(d.item, DesignedSkip::kUnknownDuplicates, answer.error().message);
          return std::nullopt;
        }
        answer = false;
      } else {
        if (!answer.error().ended()) {
          observer_.Refused(d.item, Refusal::kDuplicateCheck, answer.error());
        }
        return std::nullopt;
      }
    }
    // What this run raised counts too: a dry run keeps nothing for the
    // check to find. (A recurring job comes once in its selection: only
    // milestones need remembering.)
    const std::pair<std::string, std::string> key(d.item.job_id, d.item.label);
    const bool raised_in_this_run = milestone && raised_.contains(key);
    if (*answer || raised_in_this_run) {
      if (milestone && raised_in_this_run) {
        observer_.Skipped(d.item, DesignedSkip::kSharedLabel, "");
      }
      return std::nullopt;
    }

    std::int64_t amount = d.amount_cents;
    std::optional<pg::Statement> date_move;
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
        return std::nullopt;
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
    if (!milestone) {
      const std::string next_on =
          FormatIsoDate(UtcTime(NextBillingDateFrom(clock_.Now(), d.cycle)));
      date_move = pg::Statement::Query(std::string(kNextDateSql), {d.item.job_id, next_on});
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
                    .then = following ? std::optional(following->duplicate_check) : std::nullopt});
    for (const FiguresProblem& p : result.figures) {
      if (p.error.ended() || p.error.lost()) continue;
      observer_.Skipped(
          d.item, p.null_fee ? DesignedSkip::kNullAgreedFee : DesignedSkip::kFiguresNotWritten,
          p.error.message);
    }
    if (result.created) {
      ++count_;
      if (milestone) raised_.insert(key);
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

  const pg::Deadline deadline_;  // the lock, probes and selections: a stop ends them at once
  const pg::Deadline work_;      // an invoice's statements: a stop leaves them a moment
  pg::Pool& pool_;
  pg::Session& session_;
  const std::string org_id_;
  const std::string actor_user_id_;
  RunObserver& observer_;
  const Clock& clock_;
  std::string today_;
  std::string period_;
  std::int64_t count_ = 0;
  std::set<std::pair<std::string, std::string>> raised_;  // milestones raised: (job, label)
};

}  // namespace

std::expected<std::int64_t, RunFailure> RunRecurringBillingCron(
    const pg::Deadline& deadline, pg::Pool& pool, pg::Session& session, std::string_view org_id,
    std::string_view actor_user_id, RunObserver& observer, const Clock& clock) {
  return BillingRun(deadline, pool, session, org_id, actor_user_id, observer, clock).Execute();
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
