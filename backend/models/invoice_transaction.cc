/*
 * Runs one transaction on a borrowed session and keeps track of how it ended. Statements go out in
 * batches, and outcomes are matched to them by position, so a ROLLBACK put in front or a next
 * opening put behind is cut off again before a caller sees the answers. Commit and RollBack can
 * carry the next transaction's opening; its answers wait in opened_ahead_ until they are taken and
 * handed to Adopt. The session must outlive the object, which holds only a pointer to it.
 */
#include "models/invoice_transaction.h"

#include <chrono>
#include <iterator>
#include <utility>

namespace billing::models {
namespace {

// How long what a transaction left open may take to roll back before its
// session is closed instead.
constexpr auto kLetGo = std::chrono::seconds(1);

}  // namespace

InvoiceTransaction InvoiceTransaction::Open(pg::Session& session, const pg::Deadline& deadline,
                                            std::span<const pg::Statement> opening) {
  InvoiceTransaction tx(session, deadline);
  tx.Begin(opening);
  return tx;
}

// With an opening of four statements whose third failed, the BEGIN was answered and the fourth
// skipped: those answers are kept, and the caller finds the failure in opening(). Only a skipped
// BEGIN or a wrong count sends the opening again.
InvoiceTransaction InvoiceTransaction::Adopt(pg::Session& session, const pg::Deadline& deadline,
                                             std::span<const pg::Statement> opening,
                                             OpenedAhead ahead) {
  InvoiceTransaction tx(session, deadline);
  // The BEGIN's own answer says whether the server ran the opening: once it
  // has, a statement skipped after a failed one is an answer too.
  if (ahead.answers.size() != opening.size() || ahead.answers.empty() ||
      pg::IsSkipped(ahead.answers.front())) {
    tx.Begin(opening);
  } else {
    tx.opening_ = std::move(ahead.answers);
  }
  return tx;
}

// Leaves the source without a session, which its destructor takes as nothing to do; otherwise it
// would roll back the transaction that has just moved.
InvoiceTransaction::InvoiceTransaction(InvoiceTransaction&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)),
      deadline_(other.deadline_),
      state_(other.state_),
      opening_(std::move(other.opening_)),
      next_opening_(std::move(other.next_opening_)),
      opened_ahead_(std::move(other.opened_ahead_)) {}

InvoiceTransaction::~InvoiceTransaction() {
  if (session_ == nullptr || state_ != State::kOpen) return;
  pg::Session& s = *session_;
  // The state is kOpen even when the BEGIN failed, so the session itself is asked whether anything
  // is open.
  if (!s.InTransaction() || s.lost()) return;
  const pg::Statement rollback = pg::Statement::Rollback();
  (void)s.Run(deadline_.Within(kLetGo), std::span(&rollback, 1));
  if (s.InTransaction() && !s.lost()) {
    s.Close(pg::Error::Lost("closed: a transaction it held could not be rolled back"));
  }
}

void InvoiceTransaction::Begin(std::span<const pg::Statement> opening) {
  std::vector<pg::Statement> batch;
  // What an opening that failed part way left open ends first.
  if (session_->InTransaction()) batch.push_back(pg::Statement::Rollback());
  // 0 or 1: how many outcomes come before the opening's own.
  const std::size_t at = batch.size();
  batch.insert(batch.end(), opening.begin(), opening.end());
  std::vector<pg::Outcome> out = session_->Run(deadline_, batch);
  if (at > 0 && !out[0] && !session_->lost()) {
    // What was left open could not be ended: nothing on this session can be
    // trusted to start afresh; closing it ends that transaction.
    session_->Close(pg::Error::Lost("closed: a transaction left open could not be rolled back (" +
                                    out[0].error().message + ")"));
    // Answers the opening may have got are overwritten with the loss, so nobody builds on a
    // transaction that closing has ended.
    for (std::size_t i = at; i < out.size(); ++i) out[i] = std::unexpected(*session_->lost());
  }
  // Drops the ROLLBACK's outcome, so that opening_[i] answers statement i; callers look answers up
  // by that index.
  opening_.assign(std::make_move_iterator(out.begin() + static_cast<std::ptrdiff_t>(at)),
                  std::make_move_iterator(out.end()));
}

std::vector<pg::Outcome> InvoiceTransaction::Run(std::span<const pg::Statement> statements) {
  return session_->Run(deadline_, statements);
}

// Only stored here: it goes out with the next Commit or RollBack, not with the destructor's
// ROLLBACK.
void InvoiceTransaction::OpenNextWithEnd(std::vector<pg::Statement> next_opening) {
  next_opening_ = std::move(next_opening);
}

std::optional<OpenedAhead> InvoiceTransaction::TakeOpenedAhead() {
  return std::exchange(opened_ahead_, std::nullopt);
}

// Three writes, a COMMIT and a next opening of five make own = 4 and nine outcomes: the last five
// go to opened_ahead_, the first four are returned.
std::vector<pg::Outcome> InvoiceTransaction::SendWithNext(std::vector<pg::Statement> batch) {
  const std::size_t own = batch.size();
  const bool with_next = !next_opening_.empty();
  batch.insert(batch.end(), std::make_move_iterator(next_opening_.begin()),
               std::make_move_iterator(next_opening_.end()));
  // Cleared so that a second Commit, after a failed write, does not send the opening twice.
  next_opening_.clear();
  std::vector<pg::Outcome> out = session_->Run(deadline_, batch);
  if (with_next) {
    opened_ahead_ =
        OpenedAhead{{std::make_move_iterator(out.begin() + static_cast<std::ptrdiff_t>(own)),
                     std::make_move_iterator(out.end())}};
  }
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(own), out.end());
  return out;
}

std::vector<pg::Outcome> InvoiceTransaction::Commit(std::span<const pg::Statement> writes) {
  std::vector<pg::Statement> batch(writes.begin(), writes.end());
  batch.push_back(pg::Statement::Commit());
  std::vector<pg::Outcome> out = SendWithNext(std::move(batch));
  // The last outcome is the COMMIT's, since SendWithNext has cut off those of the next opening.
  const pg::Outcome& commit = out.back();
  if (commit) {
    state_ = State::kCommitted;
  } else if (session_->commit_unanswered()) {
    state_ = State::kInDoubt;
  } else if (pg::IsSkipped(commit) && !session_->lost()) {
    state_ = State::kOpen;  // a write failed: the server skipped the COMMIT
  } else {
    state_ = State::kRolledBack;
  }
  return out;
}

void InvoiceTransaction::RollBack() {
  std::vector<pg::Statement> batch = {pg::Statement::Rollback()};
  const std::vector<pg::Outcome> out = SendWithNext(std::move(batch));
  // Set whatever the answer: a ROLLBACK that leaves the transaction open is followed by closing
  // the session.
  state_ = State::kRolledBack;
  // The ROLLBACK's own outcome must be checked too: after a good one, InTransaction() can be true
  // because the next opening has already begun its transaction.
  if (!out[0] && !session_->lost() && session_->InTransaction()) {
    session_->Close(pg::Error::Lost("closed: a transaction it held could not be rolled back"));
  }
}

}  // namespace billing::models
