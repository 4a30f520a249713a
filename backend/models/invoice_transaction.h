// One invoice's transaction on a session, as a value that owns its state.
//
// It is opened with its opening (BEGIN, the job's lock and re-read, the
// checks): sent on its own, or ahead, in the same round trip as the end of
// the transaction before it. Statements then run in it; it ends committed,
// rolled back, or in doubt (its COMMIT went out and the answer never came).
// The opening of the transaction after it may go out with its end, as a step
// the caller takes in plain sight (OpenNextWithEnd). A transaction that goes
// out of scope still open is rolled back; when that cannot be done in a
// moment, its session is closed, and the server ends it.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "pg/deadline.h"
#include "pg/error.h"
#include "pg/session.h"

namespace billing::models {

// The answers to an opening that went out ahead, with the end of the
// transaction before.
struct OpenedAhead {
  std::vector<pg::Outcome> answers;
};

class InvoiceTransaction {
 public:
  enum class State {
    kOpen,        // begun (its opening may have failed: see opening())
    kCommitted,   // its COMMIT was answered COMMIT
    kRolledBack,  // it ended and nothing of it was kept: rolled back, a COMMIT answered
                  // ROLLBACK, or its session lost before its COMMIT went out
    kInDoubt,     // its COMMIT went out and the answer never came
  };

  // Begins it: the opening, whose first statement is a BEGIN, goes out now,
  // after a ROLLBACK when the session still has a transaction open.
  [[nodiscard]] static InvoiceTransaction Open(pg::Session& session, const pg::Deadline& deadline,
                                               std::span<const pg::Statement> opening);
  // Takes over the transaction whose opening went out ahead. When the
  // answers are not all there (the server skipped them: the transaction
  // before failed), the opening goes out again now.
  [[nodiscard]] static InvoiceTransaction Adopt(pg::Session& session, const pg::Deadline& deadline,
                                                std::span<const pg::Statement> opening,
                                                OpenedAhead ahead);

  InvoiceTransaction(InvoiceTransaction&& other) noexcept;
  InvoiceTransaction& operator=(InvoiceTransaction&&) = delete;
  InvoiceTransaction(const InvoiceTransaction&) = delete;
  InvoiceTransaction& operator=(const InvoiceTransaction&) = delete;
  ~InvoiceTransaction();

  State state() const { return state_; }
  pg::Session& session() const { return *session_; }
  const pg::Deadline& deadline() const { return deadline_; }
  // The opening's answers, one per statement.
  const std::vector<pg::Outcome>& opening() const { return opening_; }

  // Runs statements in it (while it is open).
  [[nodiscard]] std::vector<pg::Outcome> Run(std::span<const pg::Statement> statements);

  // The next transaction's opening goes out right behind this one's end
  // (its COMMIT or ROLLBACK), in the same round trip.
  void OpenNextWithEnd(std::vector<pg::Statement> next_opening);
  // The answers to that opening, once it went out; nullopt when it did not.
  [[nodiscard]] std::optional<OpenedAhead> TakeOpenedAhead();

  // Sends the writes, then COMMIT (then the next opening). Gives the
  // outcomes of the writes and of the COMMIT, in order. When a write fails,
  // the server skips the COMMIT: the transaction stays open (and failed), and
  // may be committed again with other writes (a ROLLBACK TO SAVEPOINT).
  [[nodiscard]] std::vector<pg::Outcome> Commit(std::span<const pg::Statement> writes);
  // Rolls it back (then the next opening); nothing is left open either way.
  void RollBack();

 private:
  InvoiceTransaction(pg::Session& session, const pg::Deadline& deadline)
      : session_(&session), deadline_(deadline) {}
  void Begin(std::span<const pg::Statement> opening);
  // Sends the statements and the next opening; gives the statements' outcomes.
  std::vector<pg::Outcome> SendWithNext(std::vector<pg::Statement> batch);

  pg::Session* session_;
  pg::Deadline deadline_;
  State state_ = State::kOpen;
  std::vector<pg::Outcome> opening_;
  std::vector<pg::Statement> next_opening_;
  std::optional<OpenedAhead> opened_ahead_;
};

}  // namespace billing::models
