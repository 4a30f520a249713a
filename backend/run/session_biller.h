// One session's part of an organisation's run: it bills what the run's queue
// hands it, one item at a time, each in a transaction of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>

#include "base/seed.h"
#include "models/invoice_transaction.h"
#include "models/item_billing.h"
#include "models/run_observer.h"
#include "pg/deadline.h"
#include "pg/session.h"
#include "run/in_doubt_ledger.h"
#include "run/item_queue.h"

namespace billing::run {

class SessionBiller {
 public:
  // deadline ends the work at once on a stop; work is what an invoice's
  // statements run under (a stop leaves them a moment). `billing` is the
  // item's context but for the session's own remembered probes; `lock_wait`
  // how long an opening waits for its rows; `raised` counts the invoices.
  SessionBiller(ItemQueue& queue, pg::Session& session, const pg::Deadline& deadline,
                const pg::Deadline& work, models::ItemBilling billing,
                std::chrono::milliseconds lock_wait, bool remember_probes,
                models::RunObserver& observer, std::atomic<std::int64_t>& raised,
                InDoubtLedger& in_doubt);

  // Bills until the queue has nothing more for this session, the run fails,
  // or the session is lost; leaves nothing open on the session.
  void Work();

 private:
  // Bills the item, trying its transaction again while the server asks for
  // that, a few times, with a short pause of a random length between; the
  // following item's opening goes out with the item's end.
  models::ItemOutcome Bill(const models::DueItem& item, const models::DueItem* following);
  // The pause after the n-th try.
  std::chrono::milliseconds RetryPause(int n);
  // Tells the item's outcome: to the observer, or, for what ends the run, as
  // the run's failure; an invoice in doubt goes to the ledger, to be looked
  // into again before it is told.
  void Tell(const models::ItemOutcome& outcome);
  // Rolls back what an early end left open (the next item's transaction,
  // opened ahead), or closes the session when that cannot be done at once.
  void LeaveNothingOpen();

  ItemQueue& queue_;
  pg::Session& session_;
  const pg::Deadline deadline_;
  const pg::Deadline work_;
  models::InvoiceProbes probes_;
  models::ItemBilling billing_;
  const std::chrono::milliseconds lock_wait_;
  models::RunObserver& observer_;
  std::atomic<std::int64_t>& raised_;
  InDoubtLedger& in_doubt_;
  std::optional<models::OpenedAhead> ahead_;  // the next item's opening, sent with the last end
  std::minstd_rand random_{NextSeed()};
};

}  // namespace billing::run
