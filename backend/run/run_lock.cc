/*
 * Takes and lets go a session-level advisory lock, so that runs of one organisation take turns. A
 * run either loops in TakeRunLock on its session, or sends TryRunLockStatement in a batch and
 * gives the outcome to RunLockTried; both return nothing when the lock is had, and a failure of
 * stage kLock otherwise. Letting go has the same two forms: LetGo asks on its own, while
 * RunUnlockStatement goes in a batch and RunLockLetGo reads its answer. In either form a release
 * without a readable answer closes the session, which ends the lock with it.
 */
#include "run/run_lock.h"

#include <algorithm>
#include <chrono>

#include "models/billing_rules.h"
#include "models/lock_holder.h"

namespace billing::run {
namespace {

// When a run that waits for the organisation's lock says who holds it, and
// how often it tries again.
constexpr auto kLockWaitNotice = std::chrono::seconds(3);
constexpr auto kLockRetry = std::chrono::milliseconds(200);
// How long the question of who holds it may take, and letting it go.
constexpr auto kAskBound = std::chrono::seconds(10);
constexpr auto kLetGo = std::chrono::seconds(1);

// Who holds the organisation's lock, as a log line tells it; empty when that
// cannot be asked (the run's own deadline has passed, say).
std::string LockHolders(const pg::Deadline& deadline, pg::Pool& pool, const std::string& org_id) {
  auto holders =
      models::FindRunLockHolders(deadline.Within(kAskBound), pool, models::RunLockOrgId(org_id));
  if (!holders) return "";
  std::string out;
  for (const models::LockHolder& h : *holders) {
    // An entry not granted is a session still waiting for the lock, not one that holds it.
    if (!h.granted) continue;
    if (!out.empty()) out += "; ";
    out += models::DescribeLockHolder(h);
  }
  return out;
}

}  // namespace

std::optional<models::RunFailure> TakeRunLock(const pg::Deadline& deadline, pg::Pool& pool,
                                              pg::Session& session, const std::string& org_id,
                                              models::RunObserver& observer, bool may_wait,
                                              std::chrono::milliseconds grace) {
  const pg::Params key = {models::RunLockOrgId(org_id)};
  const bool wait = may_wait && session.options().locking == pg::SessionOptions::Locking::kWait;
  const auto started = pg::Deadline::Clock::now();
  bool told = false;
  for (;;) {
    auto taken = session.TryLock(deadline, models::kRunLockKeySql, key);
    if (!taken) return models::RunFailure{0, taken.error(), models::RunStage::kLock};
    if (*taken) return std::nullopt;
    // With a grace of zero the first refusal ends the loop. With 500 ms and quick answers, tries
    // fall at about 0, 200, 400 and 600 ms, and the last one ends it.
    if (!wait) {
      if (pg::Deadline::Clock::now() - started >= grace || deadline.Expired()) break;
      pg::Pause(deadline, kLockRetry);
      continue;
    }
    // At one try each 200 ms this comes after about fifteen refusals; `told` keeps it to one
    // notice a wait.
    if (!told && pg::Deadline::Clock::now() - started >= kLockWaitNotice) {
      told = true;
      observer.WaitingForRunLock(LockHolders(deadline, pool, org_id));
    }
    pg::Pause(deadline, kLockRetry);
    if (deadline.Expired()) break;
  }
  // A run that waits reports its deadline; one that only tries reports kLocked, even if its
  // deadline cut the grace short. The 0 says that no invoice was created.
  models::RunFailure f{
      0, wait ? deadline.Expiry() : pg::Error{pg::ErrorKind::kLocked, "", "the lock is held"},
      models::RunStage::kLock};
  f.lock_holders = LockHolders(deadline, pool, org_id);
  return f;
}

// Built on the same key expression as TakeRunLock's try, so that both forms contend for one lock.
pg::Statement TryRunLockStatement(const std::string& org_id) {
  return pg::Statement::Query(
      "SELECT pg_try_advisory_lock(" + std::string(models::kRunLockKeySql) + ")",
      {models::RunLockOrgId(org_id)});
}

std::optional<models::RunFailure> RunLockTried(const pg::Outcome& tried,
                                               const pg::Deadline& deadline, pg::Pool& pool,
                                               const std::string& org_id) {
  bool taken = false;
  if (!tried) return models::RunFailure{0, tried.error(), models::RunStage::kLock};
  // Three ways to fail: the statement itself, an answer that cannot be read, and a plain false,
  // the only one that asks who holds the lock.
  if (auto read = tried->ScanRow(0, taken); !read) {
    return models::RunFailure{0, read.error(), models::RunStage::kLock};
  }
  if (taken) return std::nullopt;
  models::RunFailure f{0, pg::Error{pg::ErrorKind::kLocked, "", "the lock is held"},
                       models::RunStage::kLock};
  f.lock_holders = LockHolders(deadline, pool, org_id);
  return f;
}

namespace {

// LetRunLockGo, telling a lock not held any more through `not_held`.
void LetGo(const pg::Deadline& bound, pg::Session& session, const std::string& org_id,
           const std::function<void()>& not_held) {
  if (session.lost()) return;  // its connection is closed: the server let the lock go
  const pg::Deadline let_go = bound.OnStopRequest(pg::Deadline::OnStop::kFinish).Within(kLetGo);
  // Empty means that the server gave no answer, false that it said the lock was not held: the
  // first closes the session, the second is only told.
  std::optional<bool> held;
  // With a transaction open or no time left nothing is sent, and `held` stays empty.
  if (!session.InTransaction() && !let_go.Expired()) {
    if (auto unlocked =
            session.Unlock(let_go, models::kRunLockKeySql, {models::RunLockOrgId(org_id)})) {
      held = *unlocked;
    }
  }
  if (!held) {
    if (!session.lost()) {
      session.Close(pg::Error::Lost("closed: the organisation's lock could not be let go"));
    }
    return;
  }
  if (!*held && not_held) not_held();
}

}  // namespace

void LetRunLockGo(const pg::Deadline& bound, pg::Session& session, const std::string& org_id,
                  models::RunObserver& observer) {
  LetGo(bound, session, org_id, [&observer] { observer.RunLockLost(); });
}

// PostgreSQL counts a session's takings of one advisory lock, so each successful try needs one
// unlock of its own, with the same key.
pg::Statement RunUnlockStatement(const std::string& org_id) {
  return pg::Statement::Query(
      "SELECT pg_advisory_unlock(" + std::string(models::kRunLockKeySql) + ")",
      {models::RunLockOrgId(org_id)});
}

void RunLockLetGo(const pg::Outcome& answered, pg::Session& session, const KeptRunLock& kept) {
  bool held = false;
  // `answered` is tested first, as a failed outcome has no rows to read.
  if (!answered || !answered->ScanRow(0, held)) {
    if (!session.lost()) {
      session.Close(pg::Error::Lost("closed: the organisation's lock could not be let go"));
    }
    return;
  }
  if (!held && kept.not_held) kept.not_held();
}

void LetKeptRunLockGo(const pg::Deadline& bound, pg::Session& session,
                      std::optional<KeptRunLock>& kept) {
  if (!kept) return;
  LetGo(bound, session, kept->org_id, kept->not_held);
  // Reset only now, since LetGo works on references into `kept`.
  kept.reset();
}

}  // namespace billing::run
