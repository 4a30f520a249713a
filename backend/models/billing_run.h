// The billing run for one organisation.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "base/clock.h"
#include "models/run_observer.h"
#include "pg/deadline.h"
#include "pg/pool.h"
#include "pg/session.h"

namespace billing::models {

// A draft for every active recurring job that is due (its next billing date
// moved on by its cycle in the same transaction), then a draft for every due
// milestone of the organisation's one-time billing groups. Returns how many
// invoices it created.
//
// Every write goes through the session, which first takes the organisation's
// lock (runs for one organisation take turns) and is held to the end; the
// selections stream on other connections of the pool. A database without the
// table jobs or invoices fails the run (kNoTable): it is the wrong database,
// not one with nothing due. A lost session ends the run, as does a stop
// request between items.
[[nodiscard]] std::expected<std::int64_t, RunFailure> RunRecurringBillingCron(
    const pg::Deadline& deadline, pg::Pool& pool, pg::Session& session, std::string_view org_id,
    std::string_view actor_user_id, RunObserver& observer, const Clock& clock = SystemClock());

// The same with a session of its own (pipelined, committing) and nobody watching.
[[nodiscard]] std::expected<std::int64_t, RunFailure> RunRecurringBillingCron(
    const pg::Deadline& deadline, pg::Pool& pool, std::string_view org_id,
    std::string_view actor_user_id, const Clock& clock = SystemClock());

}  // namespace billing::models
