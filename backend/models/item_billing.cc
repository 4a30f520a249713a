#include "models/item_billing.h"

#include <utility>

#include "models/billing_rules.h"
#include "models/db_schema.h"

namespace billing::models {
namespace {

// The date move, guarded by the selection's own condition: with the job's
// row locked it always matches, and it must match exactly once.
constexpr std::string_view kNextDateSql =
    "UPDATE jobs SET next_billing_on=$2::date, updated_at=now() WHERE id::text=$1 AND "
    "next_billing_on <= $3::date";

using pg::sqlstate::kInvalidText;  // a group's JSON text, no longer valid
using pg::sqlstate::kLockNotAvailable;
using pg::sqlstate::kReadOnly;
using pg::sqlstate::kUndefinedColumn;
using pg::sqlstate::kUniqueViolation;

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

// Whether the server asks for the transaction to be tried again.
bool AsksToTryAgain(const pg::Error& e) {
  return pg::IsRetryableTransaction(e) || pg::IsStalePlan(e);
}

// Where an error that the session or the run's time ran out on leaves the run.
RunStage StageOf(const pg::Error& e) {
  return e.kind == pg::ErrorKind::kInterrupted ? RunStage::kStopped : RunStage::kBilling;
}

// One try at one item: the decisions, in the order its transaction meets them.
class Try {
 public:
  Try(const ItemBilling& billing, const DueItem& d, InvoiceTransaction& tx, const Opening& opening,
      std::vector<pg::Statement> next_opening, bool answers_renewed)
      : b_(billing),
        d_(d),
        tx_(tx),
        opening_(opening),
        next_opening_(std::move(next_opening)),
        milestone_(d.item.kind == BillingKind::kMilestone),
        answers_renewed_(answers_renewed) {}

  ItemTry Run();

 private:
  // The item is not billed: its transaction ends, and the next opening goes with it.
  ItemTry Done(ItemOutcome outcome);
  ItemTry Again(ItemTry::Next next, pg::Error why);
  // An error that ends the run, an answer to try again, or the item's refusal.
  ItemTry Failed(const pg::Error& e, Refusal why);

  // The opening's first failure, if any, decided.
  std::optional<ItemTry> OpeningFailed();

  // What the re-reads and the duplicate check say against billing it.
  std::optional<ItemTry> NotBillable();

  ItemTry Raise();

  // The COMMIT went out and its answer was lost: whether it was kept.
  ItemTry Settle(RaisedInvoice raised, const pg::Error& lost,
                 std::vector<std::pair<DesignedSkip, std::string>> notes);

  void Unclaim();

  const ItemBilling& b_;
  const DueItem& d_;
  InvoiceTransaction& tx_;
  const Opening& opening_;
  std::vector<pg::Statement> next_opening_;
  const bool milestone_;
  const bool answers_renewed_;
  bool claimed_ = false;
  RecurringTerms recurring_terms_;
  MilestoneTerms milestone_terms_;
};

ItemTry Try::Run() {
  if (auto ended = OpeningFailed()) return *std::move(ended);
  if (auto ended = NotBillable()) return *std::move(ended);
  return Raise();
}

ItemTry Try::Done(ItemOutcome outcome) {
  if (tx_.state() == InvoiceTransaction::State::kOpen) {
    tx_.OpenNextWithEnd(std::move(next_opening_));
    tx_.RollBack();
  }
  return {.next = ItemTry::Next::kDone, .outcome = std::move(outcome)};
}

ItemTry Try::Again(ItemTry::Next next, pg::Error why) {
  if (tx_.state() == InvoiceTransaction::State::kOpen) tx_.RollBack();
  return {.next = next, .why = std::move(why)};
}

ItemTry Try::Failed(const pg::Error& e, Refusal why) {
  if (e.sqlstate == kReadOnly && b_.read_only_ends_session && !tx_.session().lost()) {
    // A primary demoted under the run: its session goes, to be replaced.
    pg::Error lost = e;
    lost.kind = pg::ErrorKind::kConnectionLost;
    lost.message = "the server is read-only: " + e.message;
    tx_.session().Close(lost);
  }
  if (e.lost() || e.ended() || tx_.session().lost()) {
    const pg::Error& cause = tx_.session().lost() ? *tx_.session().lost() : e;
    return Done(ItemOutcome::EndsRun(d_.item, StageOf(cause), cause));
  }
  if (AsksToTryAgain(e)) return Again(ItemTry::Next::kTryAgain, e);
  return Done(ItemOutcome::Refused(d_.item, why, e));
}

std::optional<ItemTry> Try::OpeningFailed() {
  const std::vector<pg::Outcome>& answers = tx_.opening();
  const std::size_t end = opening_.check_at.value_or(answers.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (answers[i]) continue;
    const pg::Error& e = answers[i].error();
    const bool locks = i == opening_.recheck_at || i == opening_.groups_at;
    if (locks && e.sqlstate == kLockNotAvailable) {
      return Done(ItemOutcome::Skipped(d_.item, DesignedSkip::kJobLockedElsewhere, e.message));
    }
    if (i == opening_.groups_at && e.sqlstate == kInvalidText) {
      return Done(ItemOutcome::Skipped(d_.item, DesignedSkip::kChangedSinceRunBegan, e.message));
    }
    return Failed(e, Refusal::kJobLock);
  }
  return std::nullopt;
}

std::optional<ItemTry> Try::NotBillable() {
  const std::vector<pg::Outcome>& answers = tx_.opening();
  const pg::Outcome& recheck = answers[opening_.recheck_at];
  if (milestone_) {
    auto terms = LockedMilestoneTerms(d_, recheck, answers[*opening_.groups_at], b_.today);
    if (!terms) return Done(ItemOutcome::EndsRun(d_.item, RunStage::kSelection, terms.error()));
    if (!*terms) return Done(ItemOutcome::Skipped(d_.item, DesignedSkip::kChangedSinceRunBegan));
    milestone_terms_ = **terms;
  } else {
    auto terms = RecurringTermsNow(recheck);
    if (!terms) return Done(ItemOutcome::EndsRun(d_.item, RunStage::kSelection, terms.error()));
    if (!*terms) return Done(ItemOutcome::Skipped(d_.item, DesignedSkip::kChangedSinceRunBegan));
    recurring_terms_ = **terms;
  }
  if (!opening_.check_at) return std::nullopt;
  auto answer = ExistsAnswer(answers[*opening_.check_at]);
  if (!answer) {
    const pg::Error& e = answer.error();
    if (e.sqlstate == kUndefinedColumn) {
      // Without invoice_kind a milestone cannot be told apart from an
      // earlier one and is passed over; a recurring job counts as not
      // billed yet, in a transaction opened again without the check.
      if (milestone_) {
        return Done(ItemOutcome::Skipped(d_.item, DesignedSkip::kUnknownDuplicates, e.message));
      }
      return Again(ItemTry::Next::kWithoutCheck, e);
    }
    return Failed(e, Refusal::kDuplicateCheck);
  }
  // What this run raises counts too: a dry run keeps nothing for the check
  // to find. (A recurring job comes once in its selection: only milestones
  // need remembering.)
  if (*answer) {
    const bool here = milestone_ && b_.claims->Claimed(d_.item);
    return Done(ItemOutcome::Skipped(
        d_.item, here ? DesignedSkip::kSharedLabel : DesignedSkip::kBilledAlready));
  }
  if (milestone_ && !b_.claims->Claim(d_.item)) {
    return Done(ItemOutcome::Skipped(d_.item, DesignedSkip::kSharedLabel));
  }
  claimed_ = milestone_;
  return std::nullopt;
}

ItemTry Try::Raise() {
  const Clock& clock = *b_.clock;
  CreateDraftInvoiceInput draft{
      .org_id = b_.org_id, .actor_user_id = b_.actor_user_id, .job_id = d_.item.job_id};
  std::optional<pg::Statement> date_move;
  if (milestone_) {
    if (!milestone_terms_.amount_cents) {
      Unclaim();
      return Done(ItemOutcome::Refused(
          d_.item, Refusal::kAmountTooLarge,
          pg::Error::Client("the milestone's share of its group does not fit in 64 bits")));
    }
    draft.amount_cents = *milestone_terms_.amount_cents;
    draft.currency = milestone_terms_.currency;
    draft.invoice_kind = "milestone";
    draft.line_description = d_.item.group_name + " - " + d_.item.label;
    draft.billing_trigger = d_.item.label;
    draft.period = d_.item.label;
    draft.due_on = milestone_terms_.due_on;
  } else {
    draft.amount_cents = recurring_terms_.amount_cents;
    draft.currency = recurring_terms_.currency;
    draft.invoice_kind = "periodic";
    draft.line_description = PeriodicLineDescription(LocalTime(clock.Now()));
    draft.billing_trigger = recurring_terms_.cycle;
    draft.period = b_.period;
  }
  CreateInvoiceInput input = DraftInvoice(draft, clock);
  if (!milestone_) {
    const std::string next_on =
        FormatIsoDate(UtcTime(NextBillingDateFrom(clock.Now(), recurring_terms_.cycle)));
    date_move =
        pg::Statement::Query(std::string(kNextDateSql), {d_.item.job_id, next_on, b_.today});
  }
  RaisedInvoice raised{.item = d_.item,
                       .invoice_no = input.invoice_no,
                       .period = input.period,
                       .amount_cents = draft.amount_cents,
                       .currency = input.currency.empty() ? "INR" : input.currency};

  // The next item's opening goes out with this one's COMMIT (or ROLLBACK).
  tx_.OpenNextWithEnd(std::move(next_opening_));
  const std::shared_ptr<const SchemaAnswers> answers = b_.schema ? b_.schema->Current() : nullptr;
  InvoiceUnitResult result =
      RaiseInvoice(tx_, InvoiceUnit{.input = std::move(input),
                                    .recomputations = 2,
                                    .job_update = std::move(date_move),
                                    .remembered = b_.remembered,
                                    .known = answers ? &answers->invoice : nullptr});
  std::vector<std::pair<DesignedSkip, std::string>> notes;
  for (const FiguresProblem& p : result.figures) {
    if (p.error.ended() || p.error.lost()) continue;
    notes.emplace_back(p.null_fee ? DesignedSkip::kNullAgreedFee : DesignedSkip::kFiguresNotWritten,
                       p.error.message);
  }
  if (result.created) {
    raised.invoice_id = result.created->id;
    ItemOutcome o = ItemOutcome::Raised(std::move(raised));
    o.notes = std::move(notes);
    return {.outcome = std::move(o)};
  }
  const InvoiceFailure& f = result.created.error();
  if (result.in_doubt) {
    raised.invoice_id = result.in_doubt->id;
    return Settle(std::move(raised), f.error, std::move(notes));
  }
  Unclaim();
  // The insert and the client lookup are built from the run's answers.
  if (answers && !answers_renewed_ &&
      (f.step == InvoiceStep::kInsert || f.step == InvoiceStep::kClientLookup) &&
      SaysSchemaMoved(f.error) && !tx_.session().lost() &&
      b_.schema->AskAgain(tx_.deadline(), *b_.pool, answers)) {
    return Again(ItemTry::Next::kAnswersRenewed, f.error);
  }
  if (f.step == InvoiceStep::kInsert && f.error.sqlstate == kUniqueViolation &&
      !tx_.session().lost()) {
    return Done(ItemOutcome::Skipped(d_.item, DesignedSkip::kInvoiceNumberTaken, f.error.message));
  }
  return Failed(f.error, RefusalOf(f.step));
}

ItemTry Try::Settle(RaisedInvoice raised, const pg::Error& lost,
                    std::vector<std::pair<DesignedSkip, std::string>> notes) {
  constexpr auto kSettleBound = std::chrono::seconds(5);
  const pg::Deadline bound =
      tx_.deadline().OnStopRequest(pg::Deadline::OnStop::kFinish).Later(kSettleBound);
  auto kept = InvoiceWasKept(*b_.pool, bound, d_.item.job_id, raised.invoice_id);
  if (!kept) {
    ItemOutcome o = ItemOutcome::InDoubt(std::move(raised), lost);
    o.notes = std::move(notes);  // told with it, once its fate is known
    return {.outcome = std::move(o)};
  }
  if (*kept) {
    ItemOutcome o = ItemOutcome::Raised(std::move(raised));
    o.notes = std::move(notes);
    return {.outcome = std::move(o)};
  }
  Unclaim();
  return {.outcome = ItemOutcome::EndsRun(d_.item, StageOf(lost), lost)};
}

void Try::Unclaim() {
  if (claimed_) b_.claims->Unclaim(d_.item);
  claimed_ = false;
}

}  // namespace

ItemTry BillItemOnce(const ItemBilling& billing, const DueItem& item, InvoiceTransaction& tx,
                     const Opening& opening, std::vector<pg::Statement> next_opening,
                     bool answers_renewed) {
  return Try(billing, item, tx, opening, std::move(next_opening), answers_renewed).Run();
}

std::expected<bool, pg::Error> InvoiceWasKept(pg::Pool& pool, const pg::Deadline& bound,
                                              const std::string& job_id,
                                              const std::string& invoice_id) {
  auto lease = pool.Acquire(bound);
  if (!lease) return std::unexpected(lease.error());
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      bound.at() - pg::Deadline::Clock::now());
  if (auto begun = lease->Exec(bound, "BEGIN"); !begun) return std::unexpected(begun.error());
  // The old transaction holds the job's row until it has ended, committed
  // or not: only then is this lock granted, and what it wrote is to be seen.
  if (auto set = lease->Exec(bound, "SELECT set_config('lock_timeout', $1, true)",
                             {std::to_string(std::max<long long>(1, left.count())) + "ms"});
      !set) {
    return std::unexpected(set.error());
  }
  if (auto locked =
          lease->Exec(bound, "SELECT 1 FROM jobs WHERE id::text=$1 FOR KEY SHARE", {job_id});
      !locked) {
    return std::unexpected(locked.error());
  }
  auto row = lease->QueryRow(bound, "SELECT EXISTS(SELECT 1 FROM invoices WHERE id=$1::uuid)",
                             {invoice_id});
  if (!row) return std::unexpected(row.error());
  bool kept = false;
  if (auto read = row->Scan(kept); !read) return std::unexpected(read.error());
  (void)lease->Exec(bound, "ROLLBACK");
  return kept;
}

}  // namespace billing::models
