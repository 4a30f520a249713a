#include "pg/session.h"

#include <algorithm>
#include <functional>

#include "pg/conn.h"

namespace billing::pg {

// One thing the session sends: a statement, or a sync point (where the
// server ends a stretch it skips after an error, and commits an implicit
// transaction).
struct Session::Step {
  enum class Type { kStatement, kSync };
  // What a statement does to the transaction beyond its kind.
  enum class Role {
    kPlain,
    kCommit,       // a COMMIT: never cancelled once sent
    kDryCheck,     // a dry run's stand-in for COMMIT: deferred constraints checked now
    kDryRollBack,  // and the ROLLBACK that follows it
  };
  Type type = Type::kStatement;
  int index = -1;  // the outcome it gives; -1 when nobody reads it
  Statement::Kind kind = Statement::Kind::kQuery;
  Role role = Role::kPlain;
  std::string sql;
  const Params* params = nullptr;
  bool prepare_queued = false;  // a Prepare of it went out just before it
  bool retry = false;           // a stale plan outside a transaction: run it again

  static Step Sync() { return Step{.type = Type::kSync}; }
};

struct Session::Batch {
  std::vector<Step> steps;
};

namespace {

const Params kNoParams;

// How long a COMMIT's answer is waited for past the deadline, once the
// server has been asked to cancel it.
constexpr auto kCommitReadOn = std::chrono::seconds(2);

// Savepoint names are the model's own words, never outside input; anything
// else would be spliced into SQL, so it is refused outright.
bool IsPlainName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

bool Ok(const PGresult* r) {
  switch (PQresultStatus(r)) {
    case PGRES_TUPLES_OK:
    case PGRES_COMMAND_OK:
    case PGRES_EMPTY_QUERY:
      return true;
    default:
      return false;
  }
}

// What a COMMIT comes to when the server answers it with ROLLBACK: the
// transaction had failed, and nothing of it was kept.
Error RolledBack() {
  return Error{ErrorKind::kServer, "",
               "the transaction had failed: its COMMIT was answered ROLLBACK, and nothing of it "
               "was kept"};
}

void Answer(std::vector<Outcome>& out, int index, Outcome outcome) {
  if (index >= 0) out[static_cast<std::size_t>(index)] = std::move(outcome);
}

// One result, read with `next`, and the null that ends it (a sync point has none).
std::expected<Result, Error> ReadResult(Conn& conn,
                                        const std::function<std::expected<Result, Error>()>& next,
                                        bool sync) {
  auto r = next();
  if (!r) return r;
  if (!*r) return std::unexpected(conn.LostStep("the server's results ended early"));
  if (!sync) {
    auto end = next();
    if (!end) return std::unexpected(end.error());
    if (*end) {
      return std::unexpected(conn.LostStep(
          std::string("the server's results are out of step: a second result (") +
          PQresStatus(PQresultStatus(Raw(*end))) + ") where a statement's results end"));
    }
  }
  return r;
}

}  // namespace

Session::Session(Lease lease, SessionOptions options)
    : lease_(std::move(lease)), options_(options), where_(lease_.conn()->Where()) {}

// The connection holds the session's locks and perhaps a pipeline: it is
// closed, never pooled again. Closing it releases the locks.
Session::~Session() { lease_.Discard(); }

std::expected<std::unique_ptr<Session>, Error> Session::Open(Pool& pool, const Deadline& deadline,
                                                             SessionOptions options) {
  auto lease = pool.Acquire(deadline);
  if (!lease) return std::unexpected(lease.error());
  if (options.sending == SessionOptions::Sending::kPipelined) {
    if (auto entered = lease->conn()->EnterPipelineMode(deadline); !entered) {
      return std::unexpected(entered.error());
    }
  }
  return std::unique_ptr<Session>(new Session(*std::move(lease), options));
}

std::expected<bool, Error> Session::Unlock(const Deadline& deadline, std::string_view key,
                                           const Params& params) {
  const Statement unlock =
      Statement::Query("SELECT pg_advisory_unlock(" + std::string(key) + ")", params);
  std::vector<Outcome> out = Run(deadline, std::span(&unlock, 1));
  if (!out[0]) return std::unexpected(out[0].error());
  bool held = false;
  if (auto read = out[0]->ScanRow(0, held); !read) return std::unexpected(read.error());
  return held;
}

std::expected<bool, Error> Session::TryLock(const Deadline& deadline, std::string_view key,
                                            const Params& params) {
  const Statement lock =
      Statement::Query("SELECT pg_try_advisory_lock(" + std::string(key) + ")", params);
  std::vector<Outcome> out = Run(deadline, std::span(&lock, 1));
  if (!out[0]) return std::unexpected(out[0].error());
  bool taken = false;
  if (auto read = out[0]->ScanRow(0, taken); !read) return std::unexpected(read.error());
  return taken;
}

std::expected<void, Error> Session::Lock(const Deadline& deadline, std::string_view key,
                                         const Params& params) {
  if (options_.locking == SessionOptions::Locking::kTry) {
    auto taken = TryLock(deadline, key, params);
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) return std::unexpected(Error{ErrorKind::kLocked, "", "the lock is held"});
    return {};
  }
  const Statement lock =
      Statement::Query("SELECT pg_advisory_lock(" + std::string(key) + ")", params);
  std::vector<Outcome> out = Run(deadline, std::span(&lock, 1));
  if (!out[0]) return std::unexpected(out[0].error());
  return {};
}

Session::Batch Session::Expand(std::span<const Statement> statements, std::size_t first) const {
  std::vector<Step> steps;
  steps.reserve(statements.size() * 2 + 2);
  // After an error in a transaction the server skips everything up to a
  // sync point: the next call starts with one.
  if (segment_aborted_) steps.push_back(Step::Sync());
  bool in_tx = tx_ != Tx::kNone;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const Statement& st = statements[i];
    const int index = static_cast<int>(first + i);
    // A transaction that follows the end of another in one call goes out in
    // the same stretch, with no sync point between: a pooler sees the server
    // session idle only once the call's last transaction has ended, never in
    // the middle of a call. (Should the end fail, the server skips the next
    // transaction too, and its statements are answered kSkipped.)
    const bool next_begins =
        i + 1 < statements.size() && statements[i + 1].kind == Statement::Kind::kBegin;
    Step step{.index = index, .kind = st.kind, .params = &kNoParams};
    switch (st.kind) {
      case Statement::Kind::kQuery:
        step.sql = st.sql;
        step.params = &st.params;
        steps.push_back(std::move(step));
        if (!in_tx) steps.push_back(Step::Sync());
        break;
      case Statement::Kind::kBegin:
        step.sql = st.sql.empty()               ? "BEGIN"
                   : st.sql == "read committed" ? "BEGIN ISOLATION LEVEL READ COMMITTED"
                                                : "BEGIN invalid mode";
        steps.push_back(std::move(step));
        in_tx = true;
        break;
      case Statement::Kind::kSavepoint:
      case Statement::Kind::kRelease:
      case Statement::Kind::kRollbackTo: {
        const std::string name = IsPlainName(st.sql) ? st.sql : "invalid name";
        step.sql = st.kind == Statement::Kind::kSavepoint ? "SAVEPOINT " + name
                   : st.kind == Statement::Kind::kRelease ? "RELEASE SAVEPOINT " + name
                                                          : "ROLLBACK TO SAVEPOINT " + name;
        steps.push_back(std::move(step));
        break;
      }
      case Statement::Kind::kCommit:
        if (options_.ending == SessionOptions::Ending::kCommit) {
          step.sql = "COMMIT";
          step.role = Step::Role::kCommit;
          steps.push_back(std::move(step));
        } else {
          // A dry run checks what a COMMIT would (deferred constraints
          // included), then throws the transaction away. Both stand where
          // the COMMIT would, before one sync point: a statement failed
          // before them leaves them skipped and the transaction open in its
          // failed state, exactly as it leaves a COMMIT.
          step.sql = "SET CONSTRAINTS ALL IMMEDIATE";
          step.kind = Statement::Kind::kQuery;
          step.role = Step::Role::kDryCheck;
          steps.push_back(std::move(step));
          steps.push_back(Step{.kind = Statement::Kind::kRollback,
                               .role = Step::Role::kDryRollBack,
                               .sql = "ROLLBACK",
                               .params = &kNoParams});
        }
        if (!next_begins) steps.push_back(Step::Sync());
        in_tx = false;
        break;
      case Statement::Kind::kRollback:
        step.sql = "ROLLBACK";
        steps.push_back(std::move(step));
        if (!next_begins) steps.push_back(Step::Sync());
        in_tx = false;
        break;
    }
  }
  // A batch that leaves a transaction open ends with a sync point too: the
  // server sends what it has, and a pooler keeps the server session, the
  // transaction being open.
  if (in_tx) steps.push_back(Step::Sync());
  return Batch{std::move(steps)};
}

bool Session::StillUsable() {
  return !lost_ && tx_ == Tx::kNone && lease_.conn() != nullptr && lease_.conn()->StillIdle();
}

void Session::Close(const Error& why) { Lose(why); }

void Session::Lose(const Error& e) {
  if (!lost_) lost_ = e;
  lease_.Discard();
}

void Session::Settle(const Step& step, Outcome& outcome) {
  if (step.type == Step::Type::kSync) {
    segment_aborted_ = false;
    return;
  }
  if (!outcome) {
    const Error& e = outcome.error();
    if (e.kind == ErrorKind::kSkipped) return;
    const bool had_failed = tx_ == Tx::kFailed;
    if (tx_ != Tx::kNone || step.kind == Statement::Kind::kBegin) {
      // An answer from a transaction that had already failed is no answer.
      if (had_failed && e.sqlstate == sqlstate::kFailedTransaction &&
          step.role != Step::Role::kDryCheck) {
        outcome = std::unexpected(Error::Skipped());
      }
      tx_ = step.kind == Statement::Kind::kCommit ? Tx::kNone : Tx::kFailed;
    }
    if (step.role == Step::Role::kDryCheck) {
      // Where a COMMIT would have ended the transaction, and said so.
      if (had_failed) outcome = std::unexpected(RolledBack());
      rollback_owed_ = true;
      owed_by_ = step.index;
    }
    segment_aborted_ = true;
    return;
  }
  switch (step.kind) {
    case Statement::Kind::kBegin:
    case Statement::Kind::kRollbackTo:
      tx_ = Tx::kOpen;
      break;
    case Statement::Kind::kCommit:
    case Statement::Kind::kRollback:
      tx_ = Tx::kNone;
      break;
    default:
      break;
  }
  if (step.role == Step::Role::kCommit &&
      std::string_view(PQcmdStatus(Raw(*outcome))) == "ROLLBACK") {
    outcome = std::unexpected(RolledBack());
  }
}

void Session::PayRollbackOwed(const Deadline& deadline) {
  rollback_owed_ = false;
  const Statement rollback = Statement::Rollback();
  Batch batch = Expand(std::span(&rollback, 1));
  std::vector<Outcome> ignored;
  ignored.emplace_back(std::unexpect, Error::Skipped());
  Send(deadline, batch, ignored);
}

void Session::Send(const Deadline& deadline, Batch& batch, std::vector<Outcome>& out) {
  if (options_.sending == SessionOptions::Sending::kPipelined) {
    RunPipelined(deadline, batch, out);
  } else {
    RunOneAtATime(deadline, batch.steps, out);
  }
}

std::vector<Outcome> Session::Run(const Deadline& deadline, std::span<const Statement> statements) {
  std::vector<Outcome> out;
  out.reserve(statements.size());
  for (std::size_t i = 0; i < statements.size(); ++i)
    out.emplace_back(std::unexpect, Error::Skipped());
  commit_unanswered_ = false;
  for (std::size_t from = 0; from < statements.size();) {
    from = RunPart(deadline, statements, from, out);
  }
  // A transaction left open past the deadline is ended by closing its connection.
  if (!lost_ && deadline.Expired() && tx_ != Tx::kNone) Lose(deadline.Expiry());
  if (lost_) {
    for (Outcome& o : out) {
      if (!o && o.error().kind == ErrorKind::kSkipped) o = std::unexpected(*lost_);
    }
  }
  return out;
}

std::size_t Session::RunPart(const Deadline& deadline, std::span<const Statement> statements,
                             std::size_t from, std::vector<Outcome>& out) {
  const std::size_t end = statements.size();
  if (!lost_ && deadline.Expired() && tx_ != Tx::kNone) Lose(deadline.Expiry());
  if (lost_) return end;  // Run answers what is left with the loss
  if (deadline.Expired()) {
    for (std::size_t i = from; i < end; ++i) out[i] = std::unexpected(deadline.Expiry());
    return end;
  }
  Batch batch = Expand(statements.subspan(from), from);
  owed_by_ = -1;
  Send(deadline, batch, out);
  if (options_.sending == SessionOptions::Sending::kPipelined)
    RunStalePlansAgain(deadline, batch, out);
  if (!rollback_owed_ || lost_) return end;
  const int owed_by = owed_by_;
  PayRollbackOwed(deadline);
  // What followed the dry run's ending met the transaction it left open
  // where a COMMIT would have ended it, and never ran: it runs now, as it
  // would have after the COMMIT.
  if (owed_by < 0 || lost_) return end;
  const auto rest = static_cast<std::size_t>(owed_by + 1);
  const bool none_ran =
      std::all_of(out.begin() + static_cast<std::ptrdiff_t>(rest), out.end(),
                  [](const Outcome& o) { return !o && o.error().kind == ErrorKind::kSkipped; });
  return none_ran ? rest : end;
}

void Session::RunOneAtATime(const Deadline& deadline, std::vector<Step>& steps,
                            std::vector<Outcome>& out) {
  Conn& conn = *lease_.conn();
  for (Step& step : steps) {
    Outcome outcome = std::unexpected(Error::Skipped());
    if (step.type == Step::Type::kStatement && !segment_aborted_) {
      // In a failed transaction the server refuses everything (25P02) and
      // skips the rest of the stretch, but for what ends the transaction.
      const bool ends_failed_tx =
          step.kind == Statement::Kind::kRollback || step.kind == Statement::Kind::kRollbackTo ||
          step.role == Step::Role::kCommit || step.role == Step::Role::kDryCheck;
      if (tx_ == Tx::kFailed && !ends_failed_tx) {
        segment_aborted_ = true;
      } else {
        if (step.role == Step::Role::kCommit) {
          const Deadline wait = deadline.OnStopRequest(Deadline::OnStop::kFinish);
          outcome = conn.ExecReadingOn(wait, wait.Later(kCommitReadOn), step.sql, *step.params);
        } else {
          outcome = conn.Exec(deadline, step.sql, *step.params);
        }
        if (!outcome && (outcome.error().lost() || outcome.error().ended())) {
          // A COMMIT that went out and was never answered may have been kept.
          if (step.role == Step::Role::kCommit) commit_unanswered_ = true;
          Lose(outcome.error());
          Answer(out, step.index, std::move(outcome));
          return;
        }
        Settle(step, outcome);
      }
    } else if (step.type == Step::Type::kSync) {
      Settle(step, outcome);
    }
    if (step.type == Step::Type::kStatement) Answer(out, step.index, std::move(outcome));
  }
}

void Session::RunPipelined(const Deadline& deadline, Batch& batch, std::vector<Outcome>& out) {
  std::vector<Step>& steps = batch.steps;
  Conn& conn = *lease_.conn();
  conn.HoldWrites();
  std::size_t commit_at = steps.size();  // the first COMMIT, if any
  bool commit_answered = false;
  // What is not answered when the connection goes is answered by Run with
  // its loss; a COMMIT that went out unanswered may have been kept.
  auto fail = [&](const Error& e) {
    if (commit_at < steps.size() && !commit_answered) commit_unanswered_ = true;
    Lose(e);
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    Step& step = steps[i];
    if (step.type == Step::Type::kSync) {
      if (auto queued = conn.QueueSync(); !queued) return fail(queued.error());
      continue;
    }
    if (step.role == Step::Role::kCommit && commit_at == steps.size()) {
      commit_at = i;
      // The server keeps its answers until a sync point: asked to send what
      // it has before the COMMIT, it tells when the COMMIT is what it runs.
      if (i > 0) {
        if (auto asked = conn.QueueFlushRequest(); !asked) return fail(asked.error());
      }
    }
    auto queued = conn.Queue(step.sql, *step.params, Conn::Caching::kCached);
    if (!queued) return fail(queued.error());
    step.prepare_queued = *queued;
  }
  // Once a COMMIT has gone out, no stop request cancels it.
  const Deadline finish = deadline.OnStopRequest(Deadline::OnStop::kFinish);
  const bool has_commit = commit_at < steps.size();
  if (auto flushed = conn.Flush(has_commit ? finish : deadline); !flushed) {
    return fail(flushed.error());
  }

  // Up to the COMMIT's answer, a stop's grace period ends with a cancel
  // request, and the wait goes on: what runs may be the COMMIT itself, which
  // must not be cut off, and the answers tell what became of it. When the
  // deadline itself passes, a cancel request too, and a moment more to read
  // the answers: a COMMIT that waits for a synchronous standby answers once
  // the cancel reaches it (committed, with a warning).
  bool cancel_requested = false;
  std::optional<Deadline> read_on;
  auto next = [&](std::size_t at) -> std::expected<Result, Error> {
    if (!has_commit || at > commit_at) return conn.NextResult(deadline);
    if (read_on) return conn.NextResult(*read_on);
    if (!cancel_requested && at < commit_at) {
      auto r = conn.NextResult(deadline, Conn::OnTimeout::kReturn);
      if (r || !r.error().ended()) return r;
      conn.RequestCancel();
      cancel_requested = true;
    }
    auto r = conn.NextResult(finish, Conn::OnTimeout::kReturn);
    if (r || !r.error().ended()) return r;
    if (!cancel_requested) {
      conn.RequestCancel();
      cancel_requested = true;
    }
    read_on = finish.Later(kCommitReadOn);
    return conn.NextResult(*read_on);
  };
  auto read = [&](std::size_t at, bool sync) {
    return ReadResult(
        conn, [&] { return next(at); }, sync);
  };

  for (std::size_t i = 0; i < steps.size(); ++i) {
    Step& step = steps[i];
    if (step.type == Step::Type::kSync) {
      auto r = read(i, true);
      if (!r) return fail(r.error());
      if (PQresultStatus(Raw(*r)) != PGRES_PIPELINE_SYNC) {
        return fail(conn.LostStep(std::string("the server's results are out of step: ") +
                                  PQresStatus(PQresultStatus(Raw(*r))) +
                                  " where a sync point's answer belongs"));
      }
      Outcome none = std::unexpected(Error::Skipped());
      Settle(step, none);
      continue;
    }
    std::optional<Error> prepare_error;
    if (step.prepare_queued) {
      auto r = read(i, false);
      if (!r) return fail(r.error());
      const bool accepted = Ok(Raw(*r));
      conn.SettlePrepare(step.sql, accepted);
      if (!accepted && PQresultStatus(Raw(*r)) != PGRES_PIPELINE_ABORTED) {
        prepare_error = conn.ErrorFrom(Raw(*r));
      }
    }
    auto r = read(i, false);
    if (!r) return fail(r.error());
    Outcome outcome = std::unexpected(Error::Skipped());
    if (prepare_error) {
      outcome = std::unexpected(*prepare_error);
    } else if (Ok(Raw(*r))) {
      outcome = *std::move(r);
    } else if (PQresultStatus(Raw(*r)) != PGRES_PIPELINE_ABORTED) {
      outcome = std::unexpected(conn.ErrorFrom(Raw(*r)));
    }
    if (!outcome && outcome.error().lost()) return fail(outcome.error());
    // Cancelled because the deadline passed: told as the deadline.
    if (read_on && !outcome && outcome.error().sqlstate == sqlstate::kQueryCanceled) {
      outcome = std::unexpected(deadline.Expiry());
    }
    if (!outcome && IsStalePlan(outcome.error())) {
      conn.ForgetPrepared(step.sql);
      // Outside a transaction the statement stands alone: run it again below.
      // Inside one, the caller decides what to run again.
      if (tx_ == Tx::kNone && step.kind == Statement::Kind::kQuery) step.retry = true;
    }
    Settle(step, outcome);
    Answer(out, step.index, std::move(outcome));
    if (i == commit_at) commit_answered = true;
  }
  // The deadline has passed: whatever the answers said, the session is done.
  if (read_on) return fail(deadline.Expiry());
}

void Session::RunStalePlansAgain(const Deadline& deadline, const Batch& batch,
                                 std::vector<Outcome>& out) {
  for (const Step& step : batch.steps) {
    if (!step.retry || lost_) continue;
    Conn& conn = *lease_.conn();
    auto again = [&]() -> std::expected<Outcome, Error> {
      if (auto queued = conn.Queue(step.sql, *step.params, Conn::Caching::kUnprepared); !queued) {
        return std::unexpected(queued.error());
      }
      if (auto synced = conn.QueueSync(); !synced) return std::unexpected(synced.error());
      if (auto flushed = conn.Flush(deadline); !flushed) return std::unexpected(flushed.error());
      const auto next = [&] { return conn.NextResult(deadline); };
      auto r = ReadResult(conn, next, false);
      if (!r) return std::unexpected(r.error());
      Outcome outcome = std::unexpected(Error::Skipped());
      if (Ok(Raw(*r))) {
        outcome = *std::move(r);
      } else {
        outcome = std::unexpected(conn.ErrorFrom(Raw(*r)));
      }
      if (!outcome && outcome.error().lost()) return std::unexpected(outcome.error());
      if (auto sync = ReadResult(conn, next, true); !sync) return std::unexpected(sync.error());
      return outcome;
    };
    auto outcome = again();
    if (!outcome) return Lose(outcome.error());
    Answer(out, step.index, *std::move(outcome));
  }
}

}  // namespace billing::pg
