/*
 * Raises draft invoices for one organisation: first for recurring jobs whose next billing date has
 * come, then for milestones of one-time billing groups. A run locks, probes the schema, then draws
 * each phase from an ItemSource that is read one item ahead, so that the following duplicate check
 * can travel with the current invoice. A lost session, a stop, an expired deadline or an
 * unreadable row ends the run with the count so far, while a refused item leaves the rest to go
 * on. The other functions raise one draft, recompute a job's figures, and hold the rules for
 * numbers, dates and shares.
 */
#include "models/job_billing_model.h"

#include <cstdio>
#include <deque>
#include <limits>
#include <set>
#include <utility>

#include "base/text.h"
#include "base/uuid.h"
#include "models/db_schema.h"
#include "models/engagement_letter_billing_model.h"
#include "models/job_figures.h"

namespace billing::models {
namespace {

constexpr std::string_view kDueJobsSql =
    "SELECT j.id::text, j.recurring_amount_cents, j.currency, COALESCE(j.billing_cycle,'Monthly'),"
    " COALESCE(j.agreed_fee_cents,0) FROM jobs j WHERE j.org_id=$1 AND "
    "j.billing_type='recurring' AND COALESCE(j.is_locked,false)=false AND "
    "j.status::text='active' AND j.next_billing_on IS NOT NULL AND j.next_billing_on <= $2::date";
// Matches drafts alone, so an invoice that has left draft status does not count here. The job is
// then kept out of later selections by its next_billing_on, which moves on with the invoice.
constexpr std::string_view kPeriodicDuplicateSql =
    "SELECT EXISTS( SELECT 1 FROM invoices WHERE org_id=$1 AND job_id::text=$2 AND "
    "status::text='draft' AND COALESCE(period,'')=$3 AND COALESCE(invoice_kind,'')='periodic' )";
constexpr std::string_view kNextDateSql =
    "UPDATE jobs SET next_billing_on=$2::date, updated_at=now() WHERE id::text=$1";

// The group selection, with the lock expression in the middle.
constexpr std::string_view kGroupsSqlHead =
    "SELECT COALESCE(g.job_id::text,''), COALESCE(g.name,''), "
    "COALESCE(g.services_json::text,'[]')::jsonb, COALESCE(g.milestones_json::text,'[]')::jsonb, "
    "COALESCE(j.currency,''), COALESCE(j.status::text,''), ";
constexpr std::string_view kGroupsSqlTail =
    " FROM engagement_letter_billing_groups g JOIN jobs j ON j.org_id=g.org_id AND j.id=g.job_id "
    "WHERE g.org_id=$1 AND COALESCE(g.billing_mode,'one-time')='one-time'";
constexpr std::string_view kLockedColumn = "COALESCE(j.is_locked,false)";
// Stands where the column would, so the selection keeps its seven columns and ReadGroup scans the
// same row shape either way.
constexpr std::string_view kNeverLocked = "false";
// Unlike the periodic check this one ignores the status: a milestone invoice of any status means
// that the milestone was billed. Bill writes the label to both billing_trigger and period, which
// is why this check and the one by period can stand in for each other.
constexpr std::string_view kMilestoneByTriggerSql =
    "SELECT EXISTS( SELECT 1 FROM invoices WHERE org_id=$1 AND job_id::text=$2 AND "
    "COALESCE(invoice_kind,'')='milestone' AND COALESCE(billing_trigger,'')=$3 )";
constexpr std::string_view kMilestoneByPeriodSql =
    "SELECT EXISTS( SELECT 1 FROM invoices WHERE org_id=$1 AND job_id::text=$2 AND "
    "COALESCE(invoice_kind,'')='milestone' AND COALESCE(period,'')=$3 )";

// Runs for one organisation take turns on this session lock; runs for
// different organisations practically never share a key.
constexpr std::string_view kRunLockKey = "hashtextextended('billing-cron:' || $1, 0)";

constexpr std::string_view kEmDash = "\xE2\x80\x94";
constexpr std::string_view kUndefinedColumn = "42703";
constexpr std::string_view kUniqueViolation = "23505";

// `created` is the number of invoices already raised when the run failed; they stay raised, so the
// caller needs the number even with an error.
std::unexpected<RunFailure> Fail(std::int64_t created, pg::Error error, RunStage stage) {
  return std::unexpected(RunFailure{created, std::move(error), stage});
}

// A draft's record for the insert, stamped from the clock: raised on today's
// UTC date, numbered from the local time.
CreateInvoiceInput DraftInput(const CreateDraftInvoiceInput& in, const Clock& clock) {
  // Only a blank kind becomes "manual"; any other is passed on as given, untrimmed. The duplicate
  // checks compare invoice_kind exactly, so "periodic" and "milestone" must reach the insert
  // unchanged.
  std::string kind = TrimSpace(in.invoice_kind).empty() ? "manual" : in.invoice_kind;
  std::string raised_on = FormatIsoDate(UtcTime(clock.Now()));
  std::string invoice_no = InvoiceNumberAt(LocalTime(clock.Now()));
  return CreateInvoiceInput{
      .org_id = in.org_id,
      .actor_user_id = in.actor_user_id,
      .client_id = "",
      .job_id = in.job_id,
      .invoice_no = std::move(invoice_no),
      .period = in.period,
      .amount_cents = in.amount_cents,
      .currency = in.currency,
      .raised_on = std::move(raised_on),
      .due_on = in.due_on,
      .status = "draft",
      .billing_trigger = in.billing_trigger,
      .send_to_email = "",
      .line_description = in.line_description,
      .invoice_kind = std::move(kind),
  };
}

// The switch has no default, so a compiler can warn when a step is added without its refusal.
// kCommit leaves the switch for the final return, which also gives the function a value on every
// path.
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

// One item of a run, whichever phase it comes from.
struct DueItem {
  BillingItem item;
  // Built when the item is read rather than when it is billed, because it may be sent with the
  // statements of the invoice before it.
  pg::Statement duplicate_check;
  // Recurring jobs.
  std::int64_t amount_cents = 0;
  std::string cycle;
  // Milestones.
  std::int64_t group_total_cents = 0;
  // Percent of the group's total, as MilestoneAmount divides by 100.
  std::int64_t share = 0;
  std::string due_on;
  std::string currency;
};

// Where the items of a phase come from, one ahead of the one being billed.
class ItemSource {
 public:
  virtual ~ItemSource() = default;
  // The next item; nullopt at the end; an error that ends the run.
  virtual std::expected<std::optional<DueItem>, pg::Error> Next() = 0;
};

class DueJobs final : public ItemSource {
 public:
  DueJobs(pg::Rows rows, std::string org_id, std::string period)
      : rows_(std::move(rows)), org_id_(std::move(org_id)), period_(std::move(period)) {}

  std::expected<std::optional<DueItem>, pg::Error> Next() override {
    // False means either the end of the rows or a failure; only Err() tells them apart. Without
    // that test a broken read would pass for a phase with nothing more due.
    if (!rows_.Next()) {
      if (rows_.Err()) return std::unexpected(*rows_.Err());
      return std::nullopt;
    }
    DueItem d;
    std::string job_id;
    std::int64_t recurring_cents = 0, agreed_fee_cents = 0;
    if (auto read = rows_.Scan(job_id, recurring_cents, d.currency, d.cycle, agreed_fee_cents);
        !read) {
      return std::unexpected(read.error());
    }
    // A recurring amount below 1 cent counts as not set, and the agreed fee is billed instead: 0
    // and 50000 give 50000, while 1200 and 50000 give 1200.
    d.amount_cents = recurring_cents >= 1 ? recurring_cents : agreed_fee_cents;
    // Must come before d.item is built, which moves job_id away and would leave the check with an
    // empty id.
    d.duplicate_check =
        pg::Statement::Query(std::string(kPeriodicDuplicateSql), {org_id_, job_id, period_});
    d.item = BillingItem{.kind = BillingKind::kPeriodic, .job_id = std::move(job_id)};
    return d;
  }

 private:
  pg::Rows rows_;
  std::string org_id_;
  std::string period_;
};

// Turns group rows into milestones. One row may yield several items or none, so ReadGroup queues
// what is due in pending_ and Next hands it out in the order of the group's list.
class DueMilestones final : public ItemSource {
 public:
  DueMilestones(pg::Rows rows, std::string org_id, std::string today, bool by_trigger,
                RunObserver& observer)
      : rows_(std::move(rows)),
        org_id_(std::move(org_id)),
        today_(std::move(today)),
        by_trigger_(by_trigger),
        observer_(observer) {}

  std::expected<std::optional<DueItem>, pg::Error> Next() override {
    // A loop and not a single read: a group that is locked, empty, undecodable or not yet due adds
    // nothing, and an empty queue must not be taken for the end of the phase.
    while (pending_.empty()) {
      if (!rows_.Next()) {
        if (rows_.Err()) return std::unexpected(*rows_.Err());
        return std::nullopt;
      }
      if (auto read = ReadGroup(); !read) return std::unexpected(read.error());
    }
    DueItem d = std::move(pending_.front());
    pending_.pop_front();
    return d;
  }

 private:
  std::expected<void, pg::Error> ReadGroup() {
    std::string job_id, name, job_currency, job_status;
    pg::Bytes services_json, milestones_json;
    bool locked = false;
    if (auto read = rows_.Scan(job_id, name, services_json, milestones_json, job_currency,
                               job_status, locked);
        !read) {
      return read;
    }
    // Passing a group over is a success with nothing queued. An error returned from here would end
    // the whole run.
    if (TrimSpace(job_id).empty() || ToLowerAscii(TrimSpace(job_status)) != "active" || locked) {
      return {};
    }
    const std::string group_name(TrimSpace(name));
    const auto services = DecodeElBillingServices(services_json.data);
    const auto milestones = DecodeElBillingMilestones(milestones_json.data);
    // Bad JSON in one group costs that group alone: it is reported and the rows go on. When both
    // columns fail to decode, the services' error is the one told.
    if (!services || !milestones) {
      observer_.Skipped(
          BillingItem{.kind = BillingKind::kMilestone, .job_id = job_id, .group_name = group_name},
          DesignedSkip::kUndecodableGroup,
          !services ? "services: " + DescribeDecodeError(services.error())
                    : "milestones: " + DescribeDecodeError(milestones.error()));
      return {};
    }
    if (services->empty() || milestones->empty()) return {};
    // Three cases: a total below 1 drops the group silently, a positive one goes on, and no total
    // at all goes on as well, so that each due milestone is reported as refused. As totals below 1
    // never get past here, -1 is free to mark the missing total in group_total_cents.
    const std::optional<std::int64_t> total = ElBillingTotalCents(*services);
    if (total && *total < 1) return {};

    // The job's currency wins, then that of the first service, then INR. front() is valid because
    // an empty services list has already returned.
    std::string currency(TrimSpace(job_currency));
    if (currency.empty()) currency = TrimSpace(services->front().currency);
    if (currency.empty()) currency = "INR";

    for (const ElBillingMilestone& milestone : *milestones) {
      std::string label(TrimSpace(milestone.label));
      std::string due = NormalizeIsoDate(milestone.due_date);
      // Dates compare as text, which is right only because both sides are YYYY-MM-DD: "2024-03-09"
      // sorts before "2024-03-10". A milestone due today is billed. One whose date normalises to
      // empty is passed over without a report.
      if (label.empty() || due.empty() || due > today_) continue;
      DueItem d;
      // Takes the label before d.item moves it away. The choice between the two checks was made
      // once for the run, from the probe of billing_trigger.
      d.duplicate_check = pg::Statement::Query(
          std::string(by_trigger_ ? kMilestoneByTriggerSql : kMilestoneByPeriodSql),
          {org_id_, job_id, label});
      d.item = BillingItem{.kind = BillingKind::kMilestone,
                           .job_id = job_id,
                           .group_name = group_name,
                           .label = std::move(label)};
      // A total beyond 64 bits leaves no amount: the milestone is refused.
      d.group_total_cents = total.value_or(-1);
      d.share = milestone.share;
      d.due_on = std::move(due);
      d.currency = currency;
      pending_.push_back(std::move(d));
    }
    return {};
  }

  pg::Rows rows_;
  std::string org_id_;
  std::string today_;
  bool by_trigger_;
  RunObserver& observer_;
  std::deque<DueItem> pending_;
};

// The state of one run, good for a single Execute: count_ and raised_ start empty and carry on
// from the recurring jobs into the milestones. Pool and session, observer and clock are held by
// reference and must outlive it.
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
    // Taken before anything is read, so that a second run for the organisation selects only after
    // the first has let go, and sees the dates it moved. Execute itself does not unlock.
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
    // Ends the run and not just the first phase: without billing_type no milestones are billed
    // either.
    if (!*has_billing_type) return 0;

    // The clock is read once for the day and period of the run. A run begun on 31 March at 23:59
    // UTC keeps selecting and checking for March after midnight.
    const CivilTime start = UtcTime(clock_.Now());
    today_ = FormatIsoDate(start);
    period_ = FormatPeriod(start);

    {
      // Goes through the pool and not session_, because BillAll still draws these rows while the
      // session runs the invoices' statements. The block ends the source, and its rows, before the
      // milestones are selected.
      auto rows = pool_.Query(deadline_, kDueJobsSql, {org_id_, today_});
      if (!rows) return Fail(0, rows.error(), RunStage::kSelection);
      DueJobs jobs(*std::move(rows), org_id_, period_);
      // The value of `done` is not needed: BillAll returns the running count_, which the second
      // phase carries on from.
      if (auto done = BillAll(jobs, BillingKind::kPeriodic); !done) return done;
    }

    auto has_groups = ProbeTable(deadline_, session_, "engagement_letter_billing_groups");
    if (!has_groups) return Fail(count_, has_groups.error(), RunStage::kProbe);
    if (!*has_groups) return count_;
    auto has_lock = ProbeColumn(deadline_, session_, "jobs", "is_locked");
    if (!has_lock) return Fail(count_, has_lock.error(), RunStage::kProbe);
    std::string sql(kGroupsSqlHead);
    sql += *has_lock ? kLockedColumn : kNeverLocked;
    sql += kGroupsSqlTail;
    auto rows = pool_.Query(deadline_, sql, {org_id_});
    if (!rows) return Fail(count_, rows.error(), RunStage::kSelection);
    auto has_trigger = ProbeColumn(deadline_, session_, "invoices", "billing_trigger");
    if (!has_trigger) return Fail(count_, has_trigger.error(), RunStage::kProbe);
    DueMilestones milestones(*std::move(rows), org_id_, today_, *has_trigger, observer_);
    return BillAll(milestones, BillingKind::kMilestone);
  }

 private:
  // Bills every item of a phase. The duplicate check of the next item rides
  // with the last statements of the invoice before it.
  std::expected<std::int64_t, RunFailure> BillAll(ItemSource& source, BillingKind phase) {
    // One item is read before the loop so that there is always a current item and a known
    // follower. `*next` is false at the end of the rows; an error never reaches the loop
    // condition, as it returns here or at the bottom of the loop.
    auto next = source.Next();
    if (!next) return Fail(count_, next.error(), RunStage::kSelection);
    std::optional<pg::Outcome> checked;  // the current item's duplicate check, sent ahead
    std::int64_t items = 0;
    while (*next) {
      // Stop and expiry are looked at between items, before the next one is begun, so the count
      // returned matches the invoices finished.
      if (deadline_.StopRequested())
        return Fail(count_, pg::Error::Interrupted(), RunStage::kStopped);
      if (work_.Expired()) return Fail(count_, work_.Expiry(), RunStage::kBilling);
      // The current item must be moved out before `next` is overwritten by the following one.
      // `following` then points into `next`, which stays untouched until Bill has returned.
      DueItem current = **std::move(next);
      next = source.Next();
      // A row that cannot be read ends the run, after the item before it.
      const DueItem* following = next && *next ? &**next : nullptr;
      checked = Bill(current, std::move(checked), following);
      observer_.Progress(phase, ++items);
      // Every later item would need this session, so its loss ends the run, whereas a refused item
      // does not. An interruption is told as a stop, any other loss as a failure of billing.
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
        // An error for which ended() holds is not laid to the item's charge: no refusal is
        // reported.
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
      // Only a label repeated within this run is reported. A milestone found in the database
      // alone, or a recurring job already drafted, is passed over silently, as earlier runs are
      // expected to have billed some.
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
      // A negative total is ReadGroup's mark for one beyond 64 bits. It must be caught before the
      // multiplication, or -1 at 50 percent would come out as an amount of 0.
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
      // The label goes into both fields since either may be the one that later duplicate checks
      // search. For a milestone `period` therefore holds a label and not a month.
      draft.billing_trigger = d.item.label;
      draft.period = d.item.label;
      draft.due_on = d.due_on;
    } else {
      std::string description = "Professional fees ";
      description += kEmDash;
      description += " " + FormatMonthLabel(LocalTime(clock_.Now()));
      draft.currency = d.currency;
      draft.invoice_kind = "periodic";
      draft.line_description = std::move(description);
      draft.billing_trigger = d.cycle;
      draft.period = period_;
    }
    draft.amount_cents = amount;
    CreateInvoiceInput input = DraftInput(draft, clock_);
    if (!milestone) {
      // Counted from the moment of billing and not from the date the job was due: a monthly job
      // due on 1 March and billed on 3 March comes up next on 3 April.
      const std::string next_on =
          FormatIsoDate(UtcTime(NextBillingDateFrom(clock_.Now(), d.cycle)));
      date_move = pg::Statement::Query(std::string(kNextDateSql), {d.item.job_id, next_on});
    }
    // Copies what the observer is to be told before `input` is moved into the invoice unit below.
    // The id is filled in once the invoice exists.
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
    // Trouble with the job's figures is reported beside the invoice and does not decide its fate:
    // result.created is judged separately below. Errors that come from an ended or lost session
    // are left to BillAll.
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
      // A taken number is a skip and not a refusal: numbers go by the second, so two invoices
      // stamped within the same second ask for the same one. The uniqueness error is read this way
      // only at the insert step.
      if (f.step == InvoiceStep::kInsert && f.error.sqlstate == kUniqueViolation) {
        observer_.Skipped(d.item, DesignedSkip::kInvoiceNumberTaken, f.error.message);
      } else {
        observer_.Refused(d.item, RefusalOf(f.step), f.error);
      }
    }
    // Empty when there was no following item. BillAll hands it to the next call, so it must belong
    // to the item read just after this one.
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

// Reads the fee and the billed sum together, lets DecideFigures judge them, and writes only when
// it returns an update. A blank job id, or figures that need no change, is a success without a
// write. The order of `reads` matters: out[0] is the fee and out[1] the billed sum.
std::expected<void, pg::Error> RecomputeJobBilling(const pg::Deadline& deadline,
                                                   pg::Session& session, std::string_view org_id,
                                                   std::string_view raw_job_id) {
  const std::string job_id(TrimSpace(raw_job_id));
  if (job_id.empty()) return {};
  const pg::Statement reads[] = {FeeRead(org_id, job_id), BilledRead(org_id, job_id)};
  std::vector<pg::Outcome> out = session.Run(deadline, reads);
  FiguresDecision d = DecideFigures(org_id, job_id, out[0], out[1]);
  if (d.problem) return std::unexpected(d.problem->error);
  if (!d.update) return {};
  std::vector<pg::Outcome> written = session.Run(deadline, std::span(&*d.update, 1));
  if (!written[0]) return std::unexpected(written[0].error());
  return {};
}

// Fixed widths make the number 19 characters for a four-digit year: 5 March 2024 at 14:07:09 gives
// INV-20240305-140709. The resolution is one second, so uniqueness is left to the database.
std::string InvoiceNumberAt(const CivilTime& t) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "INV-%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

// Raises the draft at once: no duplicate check, no move of the job's next billing date, no
// observer. The step that failed is dropped and only its error returned.
std::expected<InvoiceCreated, pg::Error> CreateDraftInvoiceForJob(const pg::Deadline& deadline,
                                                                  pg::Session& session,
                                                                  CreateDraftInvoiceInput in,
                                                                  const Clock& clock) {
  InvoiceUnitResult r = RaiseInvoice(
      deadline, session, InvoiceUnit{.input = DraftInput(in, clock), .recomputations = 2});
  if (!r.created) return std::unexpected(r.created.error().error);
  return *r.created;
}

// Only "quarterly", in any case and with blanks around it, means three months. Anything else, an
// empty or unknown cycle included, is billed monthly.
SysTime NextBillingDateFrom(SysTime anchor, std::string_view cycle) {
  const bool quarterly = TrimSpace(ToLowerAscii(cycle)) == "quarterly";
  return AddMonthsUtc(anchor, quarterly ? 3 : 1);
}

// The product is formed in 128 bits, where two 64-bit factors always fit; only the result must fit
// in 64. Division drops the fraction: 33 percent of 10001 cents is 330033 / 100, so 3300. A share
// above 100 can push a large total out of range, which gives nullopt.
std::optional<std::int64_t> MilestoneAmount(std::int64_t total_cents, std::int64_t share) {
  const __int128 amount = static_cast<__int128>(total_cents) * share / 100;
  if (amount > std::numeric_limits<std::int64_t>::max() ||
      amount < std::numeric_limits<std::int64_t>::min()) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(amount);
}

// One id may be spelt in several ways, and the lock key is hashed from text: without a canonical
// form two spellings would take two locks and run side by side. Text that is no UUID is used as it
// stands.
std::string RunLockOrgId(std::string_view org_id) {
  return CanonicalUuid(org_id).value_or(std::string(org_id));
}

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
  // The session opened here lives until the run returns, so the lock taken on it covers the whole
  // run. Failing to open it is reported as a failure of the lock stage, with nothing raised.
  auto session = pg::Session::Open(pool, deadline);
  if (!session) return Fail(0, session.error(), RunStage::kLock);
  RunObserver nobody;
  return RunRecurringBillingCron(deadline, pool, **session, org_id, actor_user_id, nobody, clock);
}

}  // namespace billing::models
