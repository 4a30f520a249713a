// The billing run for one organisation.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>

#include "base/clock.h"
#include "models/run_observer.h"
#include "pg/deadline.h"
#include "pg/pool.h"
#include "pg/session.h"

namespace billing::models {

// How a run goes about its work; the defaults are those of a run on a
// direct connection.
struct RunOptions {
  // Whether the run holds the organisation's session-level lock from start
  // to end, so that runs of one organisation take turns instead of doing the
  // same work. Each invoice is billed once either way: its own transaction
  // locks its job's row, reads the job again and looks for an earlier
  // invoice. Behind a transaction pooler a session-level lock means nothing.
  bool take_run_lock = true;
  // How long an invoice's transaction waits for its job's row while another
  // session holds it; past that the item is passed over (a later run bills
  // it). Zero: not at all (FOR UPDATE NOWAIT), the item left to that session.
  std::chrono::milliseconds job_lock_wait{5000};
  // Whether the invoices' catalogue probes are asked once for the run and
  // their answers remembered (else every invoice asks again).
  bool remember_probes = false;
};

// A draft for every active recurring job that is due (its next billing date
// moved on by its cycle in the same transaction), then a draft for every due
// milestone of the organisation's one-time billing groups. Returns how many
// invoices it created.
//
// Every write goes through the session, which first takes the
// organisation's lock (see RunOptions), lets it go at the end, and leaves no
// transaction open; the selections stream on other connections of the pool.
// Each item is billed in a transaction of its own that locks its job's row,
// reads the job again (an item whose job stopped being due since the run
// began is passed over), and looks for an earlier invoice of the item, before
// it writes. A database without the table jobs or invoices fails the run
// (kNoTable): it is the wrong database, not one with nothing due. A lost
// session ends the run, as does a stop request between items.
[[nodiscard]] std::expected<std::int64_t, RunFailure> RunRecurringBillingCron(
    const pg::Deadline& deadline, pg::Pool& pool, pg::Session& session, std::string_view org_id,
    std::string_view actor_user_id, RunObserver& observer, const Clock& clock = SystemClock(),
    const RunOptions& options = {});

// The same with a session of its own (pipelined, committing) and nobody watching.
[[nodiscard]] std::expected<std::int64_t, RunFailure> RunRecurringBillingCron(
    const pg::Deadline& deadline, pg::Pool& pool, std::string_view org_id,
    std::string_view actor_user_id, const Clock& clock = SystemClock());

}  // namespace billing::models
