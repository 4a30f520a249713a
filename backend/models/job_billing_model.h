// Jobs' billing: their figures, a draft invoice for a job, and the billing run.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "models/create_invoice.h"
#include "pg/deadline.h"
#include "pg/error.h"
#include "pg/pool.h"
#include "pg/session.h"

namespace billing::models {

// Derives the job's billed total (its sent, paid and overdue invoices) and
// the budget left of its agreed fee (never below 0), and writes both back. A
// blank job id, or a job the organisation does not have, changes nothing.
// Reports a fee or a billed total that cannot be read (a NULL fee included),
// and a failed update; nothing is written then.
std::expected<void, pg::Error> RecomputeJobBilling(const pg::Deadline& deadline,
                                                   pg::Session& session, std::string_view org_id,
                                                   std::string_view job_id);

struct CreateDraftInvoiceInput {
  std::string org_id;
  std::string actor_user_id;
  std::string job_id;
  std::int64_t amount_cents = 0;
  std::string currency;
  std::string invoice_kind;  // "manual" when blank
  std::string line_description;
  std::string billing_trigger;
  std::string period;
  std::string due_on;
};

// Raises a draft for a job: raised on today's UTC date, numbered
// "INV-YYYYMMDD-HHMMSS" from the local time (one-second resolution: drafts of
// the same second share a number), with the job's figures recomputed twice,
// all in one transaction.
std::expected<InvoiceCreated, pg::Error> CreateDraftInvoiceForJob(
    const pg::Deadline& deadline, pg::Session& session, CreateDraftInvoiceInput in,
    const Clock& clock = SystemClock());

// What a run bills: recurring jobs, and milestones of one-time billing groups.
enum class BillingKind { kPeriodic, kMilestone };

// One thing a run looked at.
struct BillingItem {
  BillingKind kind = BillingKind::kPeriodic;
  std::string job_id;
  std::string group_name;  // milestones: the group, trimmed
  std::string label;       // milestones: the milestone's label, trimmed
};

struct RaisedInvoice {
  BillingItem item;
  std::string invoice_id;
  std::string invoice_no;
  std::string period;  // the billing period (YYYY-MM), or the milestone's label
  std::int64_t amount_cents = 0;
  std::string currency;
};

// Why an item that was due, and not billed already, could not be billed.
enum class Refusal {
  kDuplicateCheck,  // the check for an earlier invoice failed
  kColumnProbe,     // a probe of an optional column failed
  kClientLookup,
  kInsert,
  kDateMove,
  kCommit,
  kAmountTooLarge,  // a milestone's share of its group does not fit in 64 bits
};

// What the billing rules themselves pass over, with a reason worth telling.
enum class DesignedSkip {
  kInvoiceNumberTaken,  // the insert clashed on a unique invoice number (23505)
  kFiguresNotWritten,   // a recomputation of the job's figures failed; the invoice stands
  kNullAgreedFee,       // the job's agreed fee is NULL, so its figures stay as they were
  kUndecodableGroup,    // a group's services or milestones JSON does not decode
  kSharedLabel,         // a milestone whose label was billed earlier in this run
  kUnknownDuplicates,   // invoices has no invoice_kind: earlier milestone invoices cannot be found
};

// What a run tells as it goes. The model never prints: the command decides
// what to log, count and show.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  virtual void Raised(const RaisedInvoice& /*invoice*/) {}
  virtual void Refused(const BillingItem& /*item*/, Refusal /*why*/, const pg::Error& /*error*/) {}
  // detail: the server's or the decoder's words, when there are any.
  virtual void Skipped(const BillingItem& /*item*/, DesignedSkip /*why*/,
                       std::string_view /*detail*/) {}
  // Items looked at so far in the phase, every one counted.
  virtual void Progress(BillingKind /*phase*/, std::int64_t /*items*/) {}
};

// Where a run ended early.
enum class RunStage {
  kLock,       // taking the organisation's lock (another run holds it)
  kProbe,      // a catalogue probe of the run itself
  kNoTable,    // the database has no table jobs or invoices (see RunFailure::missing_table)
  kSelection,  // selecting, or reading the rows of, due jobs or groups
  kBilling,    // raising an invoice: the session was lost, or the deadline passed
  kStopped,    // a stop was asked for (a signal); no new item was taken
};

// A run that ended early: how many invoices it had created, where and why.
struct RunFailure {
  std::int64_t created = 0;
  pg::Error error;
  RunStage stage = RunStage::kBilling;
  std::string missing_table;  // kNoTable: the table the run needs and did not find
};

// The billing run for one organisation: a draft for every active recurring
// job that is due (its next billing date moved on by its cycle in the same
// transaction), then a draft for every due milestone of the organisation's
// one-time billing groups. Returns how many invoices it created.
//
// Every write goes through the session, which first takes the organisation's
// lock (runs for one organisation take turns) and is held to the end; the
// selections stream on other connections of the pool. A database without the
// table jobs or invoices fails the run (kNoTable): it is the wrong database,
// not one with nothing due. A lost session ends the run, as does a stop
// request between items.
std::expected<std::int64_t, RunFailure> RunRecurringBillingCron(
    const pg::Deadline& deadline, pg::Pool& pool, pg::Session& session, std::string_view org_id,
    std::string_view actor_user_id, RunObserver& observer, const Clock& clock = SystemClock());

// The same with a session of its own (pipelined, committing) and nobody watching.
std::expected<std::int64_t, RunFailure> RunRecurringBillingCron(const pg::Deadline& deadline,
                                                                pg::Pool& pool,
                                                                std::string_view org_id,
                                                                std::string_view actor_user_id,
                                                                const Clock& clock = SystemClock());

// The organisation id as the run's lock takes it: written canonically when it
// is a UUID, so that every spelling the server accepts takes the same lock;
// else as given.
std::string RunLockOrgId(std::string_view org_id);

// Three calendar months on for "quarterly" (any letter case, surrounding
// white space ignored), one month for anything else, clamped to the end of
// the target month: 31 January + 1 month = 28 February (29 in a leap year).
SysTime NextBillingDateFrom(SysTime anchor, std::string_view cycle);

// "INV-" and the local date and time as YYYYMMDD-HHMMSS.
std::string InvoiceNumberAt(const CivilTime& local);

// A milestone's share of the group's total, truncated toward zero; nullopt
// when it does not fit in 64 bits.
std::optional<std::int64_t> MilestoneAmount(std::int64_t total_cents, std::int64_t share);

}  // namespace billing::models
