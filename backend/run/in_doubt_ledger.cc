/*
 * Holds invoices whose COMMIT result is unknown and asks the database about them. Settle takes the
 * whole list, reports those found kept, and puts the unanswered ones back unless this is the last
 * call.
 */
#include "run/in_doubt_ledger.h"

#include <chrono>
#include <utility>

#include "models/item_billing.h"

namespace billing::run {
namespace {

// How long finding out what became of one invoice may take.
constexpr auto kSettleBound = std::chrono::seconds(5);

}  // namespace

void InDoubtLedger::Add(models::ItemOutcome outcome) {
  std::lock_guard lock(mu_);
  pending_.push_back(std::move(outcome));
}

std::int64_t InDoubtLedger::Settle(pg::Pool& pool, const pg::Deadline& deadline,
                                   models::RunObserver& observer, bool last) {
  std::vector<models::ItemOutcome> pending;
  {
    // Swapped out under the lock, so the slow lookups run without it and Add need not wait for
    // them.
    std::lock_guard lock(mu_);
    pending.swap(pending_);
  }
  std::int64_t kept_count = 0;
  std::vector<models::ItemOutcome> unknown;
  for (models::ItemOutcome& o : pending) {
    const pg::Deadline bound =
        deadline.OnStopRequest(pg::Deadline::OnStop::kFinish).Later(kSettleBound);
    auto kept = models::InvoiceWasKept(pool, bound, o.item.job_id, o.invoice.invoice_id);
    // A failed lookup differs from an answer of "not kept": only the failure is held for another
    // try or told in doubt.
    if (!kept) {
      if (last) {
        o.error.message +=
            "; and whether it was kept could not be found out: " + kept.error().message;
        observer.InDoubt(o.invoice, o.error);
      } else {
        unknown.push_back(std::move(o));
      }
      continue;
    }
    if (*kept) {
      ++kept_count;
      for (const auto& [why, detail] : o.notes) observer.Skipped(o.item, why, detail);
      observer.Raised(o.invoice);
    }
  }
  std::lock_guard lock(mu_);
  // Appended, not swapped back, since Add may have filled the list meanwhile.
  for (models::ItemOutcome& o : unknown) pending_.push_back(std::move(o));
  return kept_count;
}

}  // namespace billing::run
