// What a billing run tells as it goes, in the words the command reads: the
// items it looks at, what it raises, why an item could not be billed or was
// passed over, and why a run ended early. The model never prints: the
// command decides what to log, count and show.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pg/error.h"

namespace billing::models {

// What a run bills: recurring jobs, and milestones of one-time billing groups.
enum class BillingKind { kPeriodic, kMilestone };
inline constexpr std::size_t kBillingKindCount = 2;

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
  kJobLock,         // beginning the transaction, or locking and reading the job again, failed
  kRetriesSpent,    // the server asked to try its transaction again, every time it was tried
  kCount,           // not a refusal: how many there are
};
inline constexpr std::size_t kRefusalCount = static_cast<std::size_t>(Refusal::kCount);

// What the billing rules themselves pass over, with a reason worth telling.
enum class DesignedSkip {
  kInvoiceNumberTaken,  // the insert clashed on a unique invoice number (23505)
  kFiguresNotWritten,   // a recomputation of the job's figures failed; the invoice stands
  kNullAgreedFee,       // the job's agreed fee is NULL, so its figures stay as they were
  kUndecodableGroup,    // a group's services or milestones JSON does not decode
  kSharedLabel,         // a milestone whose label was billed earlier in this run
  kUnknownDuplicates,   // invoices has no invoice_kind: earlier milestone invoices cannot be found
  kChangedSinceRunBegan,  // its job, locked and read again, is no longer due (paused, locked,
                          // moved)
  kJobLockedElsewhere,    // another session held its job's row past the wait
  kUnreadableDueDate,     // a milestone whose due date is not a date (YYYY-MM-DD), or none
  kBilledAlready,         // an invoice for it is there already: this period's draft of a recurring
                          // job, or the milestone's invoice (counted, not logged: the usual case)
  kCount,                 // not a skip: how many there are
};
inline constexpr std::size_t kDesignedSkipCount = static_cast<std::size_t>(DesignedSkip::kCount);

// The place of a kind, refusal or skip in an array sized by its count.
constexpr std::size_t IndexOf(BillingKind k) { return static_cast<std::size_t>(k); }
constexpr std::size_t IndexOf(Refusal r) { return static_cast<std::size_t>(r); }
constexpr std::size_t IndexOf(DesignedSkip s) { return static_cast<std::size_t>(s); }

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
  // The organisation's run lock was not held any more when the run let it
  // go: the server session changed under the run (a pooler). Each invoice
  // was still billed once; other runs were not kept out.
  virtual void RunLockLost() {}
  // The run has waited a while for the organisation's lock; holders names
  // the sessions that hold it (empty when they could not be asked).
  virtual void WaitingForRunLock(const std::string& /*holders*/) {}
  // An invoice whose COMMIT went out and whose answer never came, and whose
  // fate could not be found out afterwards: it may have been raised.
  virtual void InDoubt(const RaisedInvoice& /*invoice*/, const pg::Error& /*error*/) {}
  // The run lost its session on the server `where` (the connection closed,
  // the server shut down or went into recovery, or turned read-only), and
  // reconnects.
  virtual void SessionLost(const std::string& /*where*/, const pg::Error& /*cause*/) {}
  // The run carries on, on the server `where`, reached `took` after the loss.
  virtual void Reconnected(const std::string& /*where*/, std::chrono::milliseconds /*took*/) {}
  // Once reconnected, the run found the organisation's lock held by another
  // run (holders names it), and leaves what is left to that one.
  virtual void HandedOver(const std::string& /*holders*/) {}
};

// Where a run ended early.
enum class RunStage {
  kSession,    // opening a session for it (no connection could be had)
  kLock,       // taking the organisation's lock (another run holds it)
  kProbe,      // a catalogue probe of the run itself
  kNoTable,    // the database has no table jobs or invoices (see RunFailure::missing_table)
  kSelection,  // selecting, or reading the rows of, due jobs or groups (or a job's row
               // read again under its lock)
  kBilling,    // raising an invoice: the session was lost, or the deadline passed
  kStopped,    // a stop was asked for (a signal); no new item was taken
};

// How one due item ended: exactly one of four, told once.
struct ItemOutcome {
  enum class Kind {
    kRaised,   // its invoice committed (invoice)
    kSkipped,  // a billing rule passed it over (skip, detail)
    kRefused,  // it could not be billed (refusal, error): logged, and the run exits 1
    kInDoubt,  // its COMMIT went out, the answer never came, and its fate could not be
               // found out afterwards (invoice: its id and number; error)
  };
  Kind kind = Kind::kRefused;
  BillingItem item;
  RaisedInvoice invoice;
  DesignedSkip skip = DesignedSkip::kCount;
  std::string detail;
  Refusal refusal = Refusal::kCount;
  pg::Error error;
  // kRefused: the item was cut short by what ends the run (its session lost,
  // the deadline, a stop, a row that cannot be read); the run's own failure
  // tells it, at this stage, not a line of the item's.
  std::optional<RunStage> ends_run;
  // Told with it: what the rules passed over on the way (a recomputation of
  // the job's figures that wrote nothing, beside a raised invoice).
  std::vector<std::pair<DesignedSkip, std::string>> notes;

  static ItemOutcome Raised(RaisedInvoice invoice) {
    ItemOutcome o{.kind = Kind::kRaised, .item = invoice.item};
    o.invoice = std::move(invoice);
    return o;
  }
  static ItemOutcome Skipped(BillingItem item, DesignedSkip why, std::string detail = "") {
    return {
        .kind = Kind::kSkipped, .item = std::move(item), .skip = why, .detail = std::move(detail)};
  }
  static ItemOutcome Refused(BillingItem item, Refusal why, pg::Error error) {
    return {
        .kind = Kind::kRefused, .item = std::move(item), .refusal = why, .error = std::move(error)};
  }
  static ItemOutcome EndsRun(BillingItem item, RunStage stage, pg::Error error) {
    return {.kind = Kind::kRefused,
            .item = std::move(item),
            .error = std::move(error),
            .ends_run = stage};
  }
  static ItemOutcome InDoubt(RaisedInvoice invoice, pg::Error error) {
    ItemOutcome o{.kind = Kind::kInDoubt, .item = invoice.item, .error = std::move(error)};
    o.invoice = std::move(invoice);
    return o;
  }
};

// A run that ended early: how many invoices it had created, where and why.
struct RunFailure {
  std::int64_t created = 0;
  pg::Error error;
  RunStage stage = RunStage::kBilling;
  std::string missing_table;  // kNoTable: the table the run needs and did not find
  std::string lock_holders;   // kLock: who held the organisation's lock, as a line tells it
  std::string where;          // the server of the session it failed on, when known
};

}  // namespace billing::models
