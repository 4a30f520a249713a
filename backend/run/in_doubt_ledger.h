// Invoices whose COMMIT's answer was lost, kept until what became of them can
// be found out: once the run reaches the server again, and as the
// organisation's run ends.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "models/run_observer.h"
#include "pg/deadline.h"
#include "pg/pool.h"

namespace billing::run {

class InDoubtLedger {
 public:
  // An item whose outcome is kInDoubt.
  void Add(models::ItemOutcome outcome);
  // Looks each invoice up (models::InvoiceWasKept, a few seconds each, also
  // past the deadline): one that was kept is told raised, and counted; one
  // that was not is dropped (its item is still due, for a later selection);
  // with `last`, one still unknown is told in doubt. How many were kept.
  std::int64_t Settle(pg::Pool& pool, const pg::Deadline& deadline, models::RunObserver& observer,
                      bool last);

 private:
  std::mutex mu_;
  std::vector<models::ItemOutcome> pending_;
};

}  // namespace billing::run
