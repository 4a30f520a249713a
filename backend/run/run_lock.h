// The organisation's run lock: a session-level advisory lock that runs of one
// organisation take, so that they take turns instead of doing the same work.
// Each invoice is billed once whatever it holds (see models/item_billing.h):
// it is an optimisation, never what exactly-once rests on.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "models/run_observer.h"
#include "pg/deadline.h"
#include "pg/pool.h"
#include "pg/session.h"

namespace billing::run {

// Takes it on the session: tries once for a session that only tries (a dry
// run, a run of many), or when `may_wait` is false; else tries again and
// again until the deadline, and
// once the wait has gone on for a while, tells who holds it. A run that does
// not get it says who held it.
//
// `grace` keeps trying, whatever the rest says, for that long: a run taking
// the lock again after it lost its session may find it still held by that
// session, which the server lets go only once its backend has ended, a
// moment after the run saw the connection go.
[[nodiscard]] std::optional<models::RunFailure> TakeRunLock(
    const pg::Deadline& deadline, pg::Pool& pool, pg::Session& session, const std::string& org_id,
    models::RunObserver& observer, bool may_wait = true,
    std::chrono::milliseconds grace = std::chrono::milliseconds(0));

// A run that only tries, and sends its try with other statements (a run of
// many sends it with its selections): the try as a statement, and what its
// outcome comes to, as TakeRunLock would tell it.
pg::Statement TryRunLockStatement(const std::string& org_id);
[[nodiscard]] std::optional<models::RunFailure> RunLockTried(const pg::Outcome& tried,
                                                             const pg::Deadline& deadline,
                                                             pg::Pool& pool,
                                                             const std::string& org_id);

// Lets it go, within a second and within `bound` (the whole run's deadline,
// not the organisation's, which may have passed). A session that cannot let
// it go (lost, a transaction left open, no time left, no answer) is closed
// instead, so that the server lets it go: it is never used again holding it.
// Tells the observer when the lock was not held any more.
void LetRunLockGo(const pg::Deadline& bound, pg::Session& session, const std::string& org_id,
                  models::RunObserver& observer);

// An organisation's lock that a session of a run of many still holds once
// the organisation's run is over, to let it go with the session's next
// statements (the next organisation's lock and selections): a round trip
// fewer an organisation. `not_held` is called when the server says the
// session did not hold it any more.
struct KeptRunLock {
  std::string org_id;
  std::function<void()> not_held;
};

// The statement that lets it go, sent ahead of the others of a batch; and
// what its answer comes to. A session whose answer does not say whether it
// let the lock go is closed, so that the server lets it go.
pg::Statement RunUnlockStatement(const std::string& org_id);
void RunLockLetGo(const pg::Outcome& answered, pg::Session& session, const KeptRunLock& kept);

// Lets a kept lock go on its own, as LetRunLockGo does; `kept` is empty after.
void LetKeptRunLockGo(const pg::Deadline& bound, pg::Session& session,
                      std::optional<KeptRunLock>& kept);

}  // namespace billing::run
