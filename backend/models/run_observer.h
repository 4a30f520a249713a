// What a billing run tells as it goes, in the words the command reads: the
// items it looks at, what it raises, why an item could not be billed or was
// passed over, and why a run ended early. The model never prints: the
// command decides what to log, count and show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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
  std::string lock_holders;   // kLock: who held the organisation's lock, as a line tells it
};

}  // namespace billing::models
