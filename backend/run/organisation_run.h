// The billing run for one organisation.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "models/run_observer.h"
#include "pg/deadline.h"
#include "pg/pool.h"
#include "pg/session.h"
#include "run/in_doubt_ledger.h"
#include "run/run_lock.h"
#include "run/run_options.h"

namespace billing::run {

// One organisation's billing run: a draft for every active recurring job
// that is due (its next billing date moved on by its cycle in the same
// transaction), then a draft for every due milestone of the organisation's
// one-time billing groups.
//
// Any number of sessions may bill one organisation at once, each on a thread
// of its own: the run hands out its due items one by one, so that no two
// sessions get the same. One session, the lead, opens the run: it takes the
// organisation's lock (see RunOptions) and looks at the schema; a database
// without the table jobs or invoices fails the run (kNoTable): it is the
// wrong database, not one with nothing due. The selections stream on other
// connections of the pool. Each item is billed in a transaction of its own
// (see models/item_billing.h). A lost session, a selection that fails and a
// stop request end the run: the other sessions take no new item.
//
// Calls reach the observer from the threads that run Work.
class OrganisationRun {
 public:
  struct State;  // what the sessions share

  // deadline bounds the organisation's run; whole_run, the run of every
  // organisation, bounds letting its lock go once the organisation's own
  // deadline has passed.
  // Invoices in doubt go to `in_doubt` when given (the caller then settles
  // them, see InDoubtLedger); else the run keeps its own, and settles them as
  // it closes.
  OrganisationRun(const pg::Deadline& deadline, const pg::Deadline& whole_run, pg::Pool& pool,
                  std::string_view org_id, std::string_view actor_user_id,
                  models::RunObserver& observer, const Clock& clock = SystemClock(),
                  const RunOptions& options = {}, InDoubtLedger* in_doubt = nullptr);
  ~OrganisationRun();
  OrganisationRun(const OrganisationRun&) = delete;
  OrganisationRun& operator=(const OrganisationRun&) = delete;

  // On the lead session, first: the lock, the schema, the first selection.
  // An earlier organisation's lock the session kept (see Close) is let go
  // first, with the lock and the selections when they go together; `kept`
  // is empty after.
  void Open(pg::Session& lead, std::optional<KeptRunLock>* kept = nullptr);
  // Bills on the session what the run hands it, until nothing is left (or
  // the run ends); leaves nothing open on the session. After Open.
  void Work(pg::Session& session);
  // On the lead session, once every Work has returned: lets the lock go (or
  // closes the session when it cannot). Given `keep`, a session that can go
  // on keeps the lock there instead, for the next Open to let go (`keep` then
  // names the organisation; its not_held is the caller's to set). How many
  // invoices the run created, or how it ended early.
  [[nodiscard]] std::expected<std::int64_t, models::RunFailure> Close(
      pg::Session& lead, std::optional<KeptRunLock>* keep = nullptr);

 private:
  std::unique_ptr<State> state_;
};

// The run of one organisation on one session: Open, Work and Close on it.
// Returns how many invoices it created.
[[nodiscard]] std::expected<std::int64_t, models::RunFailure> RunRecurringBillingCron(
    const pg::Deadline& deadline, pg::Pool& pool, pg::Session& session, std::string_view org_id,
    std::string_view actor_user_id, models::RunObserver& observer,
    const Clock& clock = SystemClock(), const RunOptions& options = {});

// The same with a session of its own (pipelined, committing) and nobody watching.
[[nodiscard]] std::expected<std::int64_t, models::RunFailure> RunRecurringBillingCron(
    const pg::Deadline& deadline, pg::Pool& pool, std::string_view org_id,
    std::string_view actor_user_id, const Clock& clock = SystemClock());

}  // namespace billing::run
