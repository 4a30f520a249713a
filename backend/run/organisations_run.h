// Many organisations billed in one run, by several sessions at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "models/run_observer.h"
#include "pg/deadline.h"
#include "pg/error.h"
#include "pg/pool.h"
#include "pg/session_options.h"
#include "run/run_options.h"

namespace billing::run {

// What the command hears of each organisation's run. Called from the
// sessions' threads, never two at once for one organisation.
class OrganisationsListener {
 public:
  virtual ~OrganisationsListener() = default;
  // An organisation's run begins: the observer of its run, thread-safe, kept
  // alive until End has been called for it.
  virtual models::RunObserver& Begin(const std::string& org_id) = 0;
  // The organisation's run is over: how many invoices it created, or how it
  // ended early (kLock with kLocked: another run holds its lock).
  virtual void End(const std::string& org_id,
                   const std::expected<std::int64_t, models::RunFailure>& result) = 0;
  // After End: the organisation's lock, which its session let go with the
  // next organisation's first statements, was not held any more (the
  // server session changed under the run).
  virtual void RunLockLost(const std::string& org_id) { static_cast<void>(org_id); }
};

struct OrganisationsRunOptions {
  int sessions = 1;  // how many sessions bill at once
  pg::SessionOptions session;
  RunOptions run;
  // Each organisation's own deadline, from when its run begins (never past
  // the whole run's).
  std::chrono::seconds org_timeout{120};
};

// Bills the organisations in the order given. Each session, on a thread of
// its own, takes the next organisation not begun yet and leads its run (it
// lets the organisation's lock go with the next one's lock and selections,
// or on its own before it does anything else); once
// every organisation has begun, a session free again helps a run still going
// (they share its items). Each session keeps its connection from one
// organisation to the next; one that is lost is replaced. An organisation
// whose run fails is told, and the others go on. Ends early, with the
// reason, when a stop is asked for (the runs going finish their open
// invoices), when the whole run's deadline passes, or when no session can be
// had any more (the server is gone).
[[nodiscard]] std::expected<void, pg::Error> BillOrganisations(
    const pg::Deadline& deadline, pg::Pool& pool, const std::vector<std::string>& org_ids,
    std::string_view actor_user_id, OrganisationsListener& listener,
    const OrganisationsRunOptions& options, const Clock& clock = SystemClock());

}  // namespace billing::run
