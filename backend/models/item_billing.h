// Billing one due item: one try, in a transaction opened with the item's
// opening. What the item is billed comes from its rows as its transaction
// reads them under their locks, never from the selection that named it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"
#include "models/create_invoice.h"
#include "models/due_items.h"
#include "models/invoice_transaction.h"
#include "models/run_observer.h"
#include "models/schema_answers.h"
#include "pg/error.h"
#include "pg/pool.h"

namespace billing::models {

// The milestones raised in a run, or being raised, shared by its sessions:
// a dry run keeps nothing for the duplicate check to find, and two sessions
// may hold items of one label at once.
class LabelClaims {
 public:
  virtual ~LabelClaims() = default;
  // Claims the milestone's (job, label); false when it was claimed already.
  virtual bool Claim(const BillingItem& item) = 0;
  virtual bool Claimed(const BillingItem& item) = 0;
  virtual void Unclaim(const BillingItem& item) = 0;
};

// What billing an item needs of its run.
struct ItemBilling {
  std::string org_id;
  std::string actor_user_id;
  std::string today;   // YYYY-MM-DD, UTC, as the run began
  std::string period;  // YYYY-MM, the same
  const Clock* clock = nullptr;
  LabelClaims* claims = nullptr;
  // Where a COMMIT whose answer was lost is looked into, on a fresh connection.
  pg::Pool* pool = nullptr;
  // The session's remembered probes; null: asked for every invoice.
  InvoiceProbes* remembered = nullptr;
  // The run's own answers, asked once for a run of many; null: a run of one,
  // which asks its probes on the way.
  SharedSchema* schema = nullptr;
  // Whether a server that refuses a write as read-only (25006) ends the
  // session, told as lost, instead of refusing the item (see RunOptions).
  bool read_only_ends_session = false;
};

// What one try came to.
struct ItemTry {
  enum class Next {
    kDone,          // outcome is the item's
    kTryAgain,      // the server asks for the transaction to be tried again (why)
    kWithoutCheck,  // try again without the duplicate check (invoices has no invoice_kind)
    // The schema moved under a statement built from the run's answers, which
    // were asked again: try again at once with the new ones.
    kAnswersRenewed,
  };
  Next next = Next::kDone;
  ItemOutcome outcome;
  pg::Error why;
};

// Bills the item in tx, opened with `opening`: decides from the opening's
// answers whether it is billed (still due as it reads now, not billed
// already, its label not claimed), then raises its invoice from the values
// read under the locks and ends the transaction. The next item's opening,
// when given, goes out with the end. A COMMIT whose answer was lost is looked
// into before the try ends: the invoice is then raised, or in doubt. An
// insert or client lookup built from the run's answers that fails because
// the schema moved asks the catalogue again (kAnswersRenewed), unless this
// item's tries have done so already (answers_renewed): it then fails as any
// refused insert does.
[[nodiscard]] ItemTry BillItemOnce(const ItemBilling& billing, const DueItem& item,
                                   InvoiceTransaction& tx, const Opening& opening,
                                   std::vector<pg::Statement> next_opening,
                                   bool answers_renewed = false);

// Whether the invoice was kept, when its COMMIT's answer was lost: on a fresh
// connection, within `bound` (also past the run's deadline), it takes the
// job's row FOR KEY SHARE, which it gets only once the old transaction has
// ended (committed or not), and then looks the invoice up by its id. An error
// when that cannot be found out (the lock not had in time, no connection).
[[nodiscard]] std::expected<bool, pg::Error> InvoiceWasKept(pg::Pool& pool,
                                                            const pg::Deadline& bound,
                                                            const std::string& job_id,
                                                            const std::string& invoice_id);

}  // namespace billing::models
