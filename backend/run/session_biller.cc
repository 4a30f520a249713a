/*
 * Bills items from a shared queue on one session, until the queue gives no more or the run must
 * end. Work takes the following item before it bills the current one, so that Bill can pass on its
 * opening statements; `ahead_` carries what was opened from one call of Bill to the next. Bill
 * turns one or more tries into a single outcome, and Tell hands that to the observer, the counter,
 * the in-doubt ledger or, when it ends the run, the queue. However the loop ends, LeaveNothingOpen
 * comes last.
 */
#include "run/session_biller.h"

#include <span>
#include <utility>
#include <vector>

namespace billing::run {
namespace {

// How many times an item's transaction is tried when the server asks for it
// to be tried again, and the pause before the second try (doubled for each
// one after, with a random part as long again).
constexpr int kTries = 5;
constexpr auto kFirstRetryPause = std::chrono::milliseconds(20);
// How long rolling back what an early end left open may take.
constexpr auto kLetGo = std::chrono::seconds(1);

models::RunStage StageOf(const pg::Error& e) {
  return e.kind == pg::ErrorKind::kInterrupted ? models::RunStage::kStopped
                                               : models::RunStage::kBilling;
}

}  // namespace

SessionBiller::SessionBiller(ItemQueue& queue, pg::Session& session, const pg::Deadline& deadline,
                             const pg::Deadline& work, models::ItemBilling billing,
                             std::chrono::milliseconds lock_wait, bool remember_probes,
                             models::RunObserver& observer, std::atomic<std::int64_t>& raised,
                             InDoubtLedger& in_doubt)
    : queue_(queue),
      session_(session),
      deadline_(deadline),
      work_(work),
      billing_(std::move(billing)),
      lock_wait_(lock_wait),
      observer_(observer),
      raised_(raised),
      in_doubt_(in_doubt) {
  // Points into this object, so remembered answers last across the items of this session and are
  // not shared with another's.
  billing_.remembered = remember_probes ? &probes_ : nullptr;
}

void SessionBiller::Work() {
  const ItemQueue::Holder self = this;
  std::optional<models::DueItem> current = queue_.Take(self, session_, true);
  while (current) {
    if (deadline_.StopRequested()) {
      queue_.Fail(pg::Error::Interrupted(), models::RunStage::kStopped);
      break;
    }
    if (work_.Expired()) {
      queue_.Fail(work_.Expiry(), models::RunStage::kBilling);
      break;
    }
    // A row that cannot be read ends the run, after the item before it.
    std::optional<models::DueItem> following = queue_.Take(self, session_, false);
    Tell(Bill(*current, following ? &*following : nullptr));
    queue_.Release(current->item.job_id);
    observer_.Progress(current->item.kind, queue_.Counted(current->item.kind));
    // Looked at after Tell, so that the item's own outcome is reported even when the session was
    // lost while billing it.
    if (session_.lost()) {
      queue_.Fail({.error = *session_.lost(),
                   .stage = StageOf(*session_.lost()),
                   .where = session_.where()});
      break;
    }
    // With items A and B, the first round bills A with B as `following`, the second bills B. Bill
    // relies on this order: what it finds in `ahead_` was opened for the item it is now given.
    current = std::move(following);
    if (!current) current = queue_.Take(self, session_, true);
  }
  LeaveNothingOpen();
}

models::ItemOutcome SessionBiller::Bill(const models::DueItem& d,
                                        const models::DueItem* following) {
  using models::InvoiceTransaction;
  // Taken out of the member, so that only the first try can adopt it; each later one opens a
  // transaction of its own.
  std::optional<models::OpenedAhead> ahead = std::exchange(ahead_, std::nullopt);
  bool with_check = true;
  bool answers_renewed = false;
  for (int tries = 1;;) {
    const models::Opening opening = models::OpeningOf(d, lock_wait_, with_check);
    InvoiceTransaction tx = ahead ? InvoiceTransaction::Adopt(session_, work_, opening.statements,
                                                              *std::exchange(ahead, std::nullopt))
                                  : InvoiceTransaction::Open(session_, work_, opening.statements);
    models::ItemTry t =
        models::BillItemOnce(billing_, d, tx, opening,
                             following ? models::OpeningOf(*following, lock_wait_).statements
                                       : std::vector<pg::Statement>{},
                             answers_renewed);
    switch (t.next) {
      case models::ItemTry::Next::kDone:
        ahead_ = tx.TakeOpenedAhead();
        return std::move(t.outcome);
      // Dropping the check or renewing the answers goes round again at once, without a pause and
      // without counting as one of the kTries. Both flags stay as set for the tries that follow.
      case models::ItemTry::Next::kWithoutCheck:
        with_check = false;
        continue;
      case models::ItemTry::Next::kAnswersRenewed:
        answers_renewed = true;
        continue;
      case models::ItemTry::Next::kTryAgain:
        break;
    }
    // Comes before the count of tries, because another try needs a live session: a lost one ends
    // the run, while spent tries only refuse this item.
    if (session_.lost()) {
      return models::ItemOutcome::EndsRun(d.item, StageOf(*session_.lost()), *session_.lost());
    }
    if (tries == kTries) {
      pg::Error e = t.why;
      e.message += " (tried " + std::to_string(kTries) + " times)";
      return models::ItemOutcome::Refused(d.item, models::Refusal::kRetriesSpent, std::move(e));
    }
    // `tries` starts at 1, so a pause follows failures one to four, and the fifth is refused above
    // without one.
    pg::Pause(work_, RetryPause(tries++));
    if (work_.Expired()) {
      const pg::Error e = work_.Expiry();
      return models::ItemOutcome::EndsRun(d.item, StageOf(e), e);
    }
  }
}

std::chrono::milliseconds SessionBiller::RetryPause(int n) {
  // For n = 1 the pause is 20 to 40 ms, for n = 4 it is 160 to 320 ms. The random part keeps
  // sessions that clashed from trying again in step.
  const auto base = kFirstRetryPause * (1 << (n - 1));
  std::uniform_int_distribution<long long> extra(0, base.count());
  return base + std::chrono::milliseconds(extra(random_));
}

void SessionBiller::Tell(const models::ItemOutcome& o) {
  for (const auto& [why, detail] : o.notes) observer_.Skipped(o.item, why, detail);
  switch (o.kind) {
    case models::ItemOutcome::Kind::kRaised:
      ++raised_;
      observer_.Raised(o.invoice);
      break;
    case models::ItemOutcome::Kind::kSkipped:
      observer_.Skipped(o.item, o.skip, o.detail);
      break;
    case models::ItemOutcome::Kind::kRefused:
      // `ends_run`, when set, holds the stage to report, and the failure goes to the queue instead
      // of the observer.
      if (o.ends_run) {
        queue_.Fail({.error = o.error, .stage = *o.ends_run, .where = session_.where()});
      } else {
        observer_.Refused(o.item, o.refusal, o.error);
      }
      break;
    case models::ItemOutcome::Kind::kInDoubt:
      // Neither counted in `raised_` nor told to the observer here: the ledger keeps it.
      in_doubt_.Add(o);
      break;
  }
}

void SessionBiller::LeaveNothingOpen() {
  // A transaction opened ahead for an item that will not be billed is still open on the session,
  // and the rollback below ends it.
  ahead_.reset();
  if (!session_.InTransaction() || session_.lost()) return;
  const pg::Statement rollback = pg::Statement::Rollback();
  (void)session_.Run(deadline_.Within(kLetGo), std::span(&rollback, 1));
  // The session's state decides, not the rollback's result. Closing makes the server roll back,
  // which frees the rows the transaction had locked.
  if (session_.InTransaction() && !session_.lost()) {
    session_.Close(pg::Error::Lost("closed: a transaction it held could not be rolled back"));
  }
}

}  // namespace billing::run
