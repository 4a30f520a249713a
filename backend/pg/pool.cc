/*
 * Lends out a limited number of database connections and runs statements on them. Acquire hands
 * over an idle connection, opens a new one while the limit allows, or waits; the Lease gives it
 * back through PoolState::GiveBack, which keeps or closes it and wakes a waiter. Rows holds its
 * lease while a statement streams and lets go when the statement ends. Pool and leases share
 * PoolState, so a lease can outlive its pool. The mutex guards the idle list and the counts, and
 * connections are opened and closed outside it, since both can take long.
 */
#include "pg/pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "pg/conn.h"
#include "pg/conninfo.h"

namespace billing::pg {

struct PoolState {
  // The last two members read the options member, not the parameter, which has been moved from by
  // then. This relies on options being declared before them.
  PoolState(std::string c, PoolOptions o)
      : conninfo(std::move(c)),
        options(std::move(o)),
        pooling(options.pooling),
        max_open(options.max_open) {}

  struct Idle {
    std::unique_ptr<Conn> conn;
    // When it was given back; max_idle counts from here, max_lifetime from the connection's
    // creation.
    std::chrono::steady_clock::time_point since;
  };

  const std::string conninfo;
  const PoolOptions options;
  // Atomic because SetPooling writes it without taking mu.
  std::atomic<Pooling> pooling;
  int max_open;  // guarded by mu
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<Idle> idle;  // most recently returned at the back
  int open = 0;           // idle, leased and being opened
  bool closed = false;

  // Takes a connection back, or closes it when it must not be reused.
  void GiveBack(std::unique_ptr<Conn> conn);
  // Removes idle connections past their limits; the caller closes them unlocked.
  void PruneLocked(std::chrono::steady_clock::time_point now,
                   std::vector<std::unique_ptr<Conn>>& closing);
};

namespace {

Error EmptyLease() { return Error::Client("no connection: the lease is empty"); }

}  // namespace

Lease::Lease() noexcept = default;
Lease::Lease(std::shared_ptr<PoolState> pool, std::unique_ptr<Conn> conn) noexcept
    : pool_(std::move(pool)), conn_(std::move(conn)) {}
// The source is left without a connection, so its destructor gives nothing back.
Lease::Lease(Lease&& other) noexcept = default;
Lease::~Lease() { Release(); }

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // The connection held so far goes back first, while pool_ still points to the pool it came
    // from.
    Release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

// Can be called again without effect, since conn_ is null afterwards. A connection without a pool
// is simply closed.
void Lease::Release() {
  if (conn_ && pool_) pool_->GiveBack(std::move(conn_));
  conn_.reset();
}

void Lease::Discard() {
  // The mark makes GiveBack close the connection instead of keeping it.
  if (conn_) conn_->MarkBroken();
  Release();
}

std::expected<Row, Error> Lease::QueryRow(const Deadline& deadline, std::string_view sql,
                                          const Params& params) {
  if (!conn_) return std::unexpected(EmptyLease());
  auto result = conn_->Exec(deadline, sql, params);
  if (!result) return std::unexpected(result.error());
  // Further rows are no error; only an empty result is.
  if (result->RowCount() < 1) return std::unexpected(Error::NoRows());
  return Row(*std::move(result));
}

std::expected<void, Error> Lease::Exec(const Deadline& deadline, std::string_view sql,
                                       const Params& params) {
  if (!conn_) return std::unexpected(EmptyLease());
  auto result = conn_->Exec(deadline, sql, params);
  if (!result) return std::unexpected(result.error());
  return {};
}

// Keeps its own text and parameters because Next may have to send the statement a second time,
// when the caller's text may be gone.
Rows::Rows(Lease lease, Deadline deadline, std::string sql, Params params)
    : lease_(std::move(lease)),
      deadline_(deadline),
      sql_(std::move(sql)),
      params_(std::move(params)) {}

// A result already read in full needs no lease, and Next does not look at the deadline for it. The
// row index starts at -1 because Next raises it before it compares.
Rows::Rows(Result whole)
    : deadline_(Deadline::After(std::chrono::hours(24))), whole_(std::move(whole)), row_(-1) {}

Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    // A stream still running on the old lease is stopped before the lease is replaced.
    Close();
    lease_ = std::move(other.lease_);
    deadline_ = other.deadline_;
    sql_ = std::move(other.sql_);
    params_ = std::move(other.params_);
    current_ = std::move(other.current_);
    whole_ = std::move(other.whole_);
    row_ = other.row_;
    err_ = std::move(other.err_);
    rows_seen_ = other.rows_seen_;
    retried_ = other.retried_;
  }
  return *this;
}

// Returns true with one row in current_. False means either the end or a failure, and err_ tells
// which.
bool Rows::Next() {
  current_ = Result();
  if (whole_) {
    if (++row_ < whole_.RowCount()) return true;
    // Dropping the result makes later calls fall through to the lease check, which returns false.
    whole_ = Result();
    return false;
  }
  // Also the way out after End or Close, as both give up the lease.
  if (!lease_) return false;
  // No call starts once the deadline has passed, even when rows are buffered.
  if (deadline_.Expired()) {
    err_ = deadline_.Expiry();
    Close();
    return false;
  }
  // An error is held here rather than returned at once: the results have to be read up to the
  // closing null before the connection can take another statement or go back to the pool.
  std::optional<Error> failure;
  for (;;) {
    auto next = lease_.conn()->NextResult(deadline_);
    if (!next) {
      End(next.error());
      return false;
    }
    if (!*next) {  // the statement is complete
      // Run again only if no row has been handed out, or the caller would see rows twice; only
      // once, so that a lasting error cannot loop; and only on a connection that still works.
      if (failure && !rows_seen_ && !retried_ && IsStalePlan(*failure) &&
          !lease_.conn()->broken()) {
        // A plan prepared before a schema change: run the text once more, unprepared.
        lease_.conn()->ForgetPrepared(sql_);
        if (auto restarted =
                lease_.conn()->StartStream(deadline_, sql_, params_, Conn::Caching::kUnprepared);
            !restarted) {
          End(restarted.error());
          return false;
        }
        failure.reset();
        retried_ = true;
        continue;
      }
      // Without a failure this passes an empty optional, so err_ says that all went well.
      End(std::move(failure));
      return false;
    }
    switch (PQresultStatus(Raw(*next))) {
      // In single-row mode each row arrives as a result of its own.
      case PGRES_SINGLE_TUPLE:
        rows_seen_ = true;
        current_ = *std::move(next);
        return true;
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
        break;  // read on to the null that completes the statement
      default:
        failure = lease_.conn()->ErrorFrom(Raw(*next));
        break;
    }
  }
}

// For a statement that has run its course or a call that failed. The lease goes back the ordinary
// way, so a connection that is idle and whole can be used again.
void Rows::End(std::optional<Error> err) {
  err_ = std::move(err);
  current_ = Result();
  lease_.Release();  // a broken connection is closed rather than pooled
}

// Leaves err_ alone, so an error set just before the call is kept. After the end of the rows there
// is no lease and nothing to stop.
void Rows::Close() {
  current_ = Result();
  whole_ = Result();
  if (!lease_) return;
  // The statement may still be sending rows: stop it, and never reuse the connection.
  lease_.conn()->Abandon();
  lease_.Discard();
}

// Checks the string without connecting: a malformed one fails here, an unreachable server only in
// Acquire.
std::expected<std::unique_ptr<Pool>, Error> Pool::Create(std::string conninfo,
                                                         PoolOptions options) {
  char* err = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &err);
  if (parsed == nullptr) {
    std::string message = err ? CutEchoes(OneLine(err)) : "cannot parse the connection string";
    PQfreemem(err);
    return std::unexpected(Error::Client(std::move(message)));
  }
  if (!options.connection_options.empty()) {
    // The string as keyword/value pairs (a URI cannot be added to), each
    // extra option after it unless the string gives it already.
    std::string combined;
    auto add = [&](std::string_view keyword, std::string_view value) {
      if (!combined.empty()) combined.push_back(' ');
      combined += keyword;
      combined.push_back('=');
      combined += QuoteConnValue(value);
    };
    // These views point into parsed, which therefore must not be freed before the loops are done.
    std::vector<std::string_view> given;
    for (const PQconninfoOption* o = parsed; o->keyword != nullptr; ++o) {
      // Null means not given. An empty value counts as given, so it also keeps an extra option
      // from being added.
      if (o->val == nullptr) continue;
      add(o->keyword, o->val);
      given.emplace_back(o->keyword);
    }
    for (const auto& [keyword, value] : options.connection_options) {
      if (std::find(given.begin(), given.end(), keyword) == given.end()) add(keyword, value);
    }
    conninfo = std::move(combined);
  }
  PQconninfoFree(parsed);
  return std::unique_ptr<Pool>(
      new Pool(std::make_shared<PoolState>(std::move(conninfo), std::move(options))));
}

std::expected<Lease, Error> Pool::Acquire(const Deadline& deadline) {
  PoolState& st = *state_;
  std::vector<std::unique_ptr<Conn>> closing;  // closed after the lock is let go
  // Declared after closing and so destroyed before it: on every return the lock is gone by the
  // time the connections close.
  std::unique_lock lock(st.mu);
  for (;;) {
    // Checked again after each wait, as the pool may have been closed meanwhile.
    if (st.closed) return std::unexpected(Error::Client("the connection pool is closed"));
    if (deadline.Expired()) return std::unexpected(deadline.Expiry());
    // Comes before the search, so that connections past their limits are not handed out and their
    // places are free for new ones.
    st.PruneLocked(st.options.now(), closing);
    while (!st.idle.empty()) {
      // Taken from the back, the most recently returned, so that those not needed grow old at the
      // front and can be pruned.
      std::unique_ptr<Conn> conn = std::move(st.idle.back().conn);
      st.idle.pop_back();
      // The server may have ended an idle session (idle_session_timeout, an
      // administrator): such a connection is replaced, not handed out.
      if (conn->StillIdle()) {
        // The mode may have changed while the connection lay idle.
        conn->set_pooling(st.pooling.load());
        return Lease(state_, std::move(conn));
      }
      // Gives up the place of the dead connection, so that a new one can be opened below.
      --st.open;
      closing.push_back(std::move(conn));
    }
    if (st.open < st.max_open) {
      // The place is taken before the lock is let go. With max_open 5 and open 4, a second caller
      // arriving during the slow Open sees 5 and waits instead of opening a sixth.
      ++st.open;
      lock.unlock();
      closing.clear();
      auto conn = Conn::Open(st.conninfo, deadline);
      if (!conn) {
        // A failed open gives its place back and wakes a waiter, which may try in its turn.
        lock.lock();
        --st.open;
        st.cv.notify_one();
        return std::unexpected(conn.error());
      }
      (*conn)->set_created_at(st.options.now());
      (*conn)->set_pooling(st.pooling.load());
      return Lease(state_, *std::move(conn));
    }
    // Looked at again at least every 50 ms, so that a stop request is noticed.
    st.cv.wait_until(lock, std::min(deadline.EndOfWait(),
                                    Deadline::Clock::now() + std::chrono::milliseconds(50)));
  }
}

void PoolState::GiveBack(std::unique_ptr<Conn> conn) {
  std::vector<std::unique_ptr<Conn>> closing;
  {
    std::lock_guard lock(mu);
    const auto now = options.now();
    // A connection still running a statement or inside a transaction would
    // hand its state to the next user: close it instead.
    if (closed || conn->broken() || !conn->Idle() ||
        now - conn->created_at() >= options.max_lifetime) {
      // The place is free from now on, so the waiter woken below can open a connection of its own.
      --open;
      closing.push_back(std::move(conn));
    } else {
      idle.push_back(Idle{std::move(conn), now});
    }
    // Covers the connection just added too: with max_idle 0 it can be closed at once.
    PruneLocked(now, closing);
  }
  // One connection came back, so one waiter is enough.
  cv.notify_one();
}

void PoolState::PruneLocked(std::chrono::steady_clock::time_point now,
                            std::vector<std::unique_ptr<Conn>>& closing) {
  for (auto it = idle.begin(); it != idle.end();) {
    // Age alone is reason enough, whatever min_open says.
    const bool too_old = now - it->conn->created_at() >= options.max_lifetime;
    // An idle connection closes only while another stays open.
    const bool idle_too_long = now - it->since >= options.max_idle && open > options.min_open;
    if (too_old || idle_too_long || it->conn->broken()) {
      closing.push_back(std::move(it->conn));
      it = idle.erase(it);
      --open;
    } else {
      ++it;
    }
  }
}

std::expected<Rows, Error> Pool::Query(const Deadline& deadline, std::string_view sql,
                                       const Params& params) {
  auto lease = Acquire(deadline);
  if (!lease) return std::unexpected(lease.error());
  // On failure the lease goes out of scope and gives the connection back or closes it.
  if (auto started = lease->conn()->StartStream(deadline, sql, params); !started) {
    return std::unexpected(started.error());
  }
  return Rows(*std::move(lease), deadline, std::string(sql), params);
}

std::expected<Row, Error> Pool::QueryRow(const Deadline& deadline, std::string_view sql,
                                         const Params& params) {
  auto lease = Acquire(deadline);
  if (!lease) return std::unexpected(lease.error());
  // The lease ends with this call; the row holds its own result.
  return lease->QueryRow(deadline, sql, params);
}

std::expected<void, Error> Pool::Exec(const Deadline& deadline, std::string_view sql,
                                      const Params& params) {
  auto lease = Acquire(deadline);
  if (!lease) return std::unexpected(lease.error());
  return lease->Exec(deadline, sql, params);
}

std::expected<void, Error> Pool::Ping(const Deadline& deadline) {
  // The text is only an SQL comment: it makes a round trip to the server without a statement to
  // run.
  return Exec(deadline, "-- ping");
}

// Asks the server for the pid of the session that answers and compares it with the one the
// connection holds. Different pids mean that something in between passes statements on to other
// sessions.
std::expected<bool, Error> Pool::BehindPooler(const Deadline& deadline) {
  auto lease = Acquire(deadline);
  if (!lease) return std::unexpected(lease.error());
  Conn& conn = *lease->conn();
  conn.set_pooling(Pooling::kTransactionPooler);  // unprepared, whatever is in between
  auto row = lease->QueryRow(deadline, "SELECT pg_backend_pid()");
  // Set back before the errors are looked at, so that a failed query does not leave the connection
  // in the wrong mode.
  conn.set_pooling(state_->pooling.load());
  if (!row) return std::unexpected(row.error());
  std::int64_t server_pid = 0;
  if (auto read = row->Scan(server_pid); !read) return std::unexpected(read.error());
  return server_pid != conn.BackendPid();
}

// Takes effect when a connection is next acquired; those on lease keep the mode they have.
void Pool::SetPooling(Pooling pooling) { state_->pooling.store(pooling); }

void Pool::SetMaxOpen(int max_open) {
  {
    std::lock_guard lock(state_->mu);
    // At least 1, since with 0 Acquire could never open a connection. A lower limit closes
    // nothing: Acquire just opens no more until open has fallen below it.
    state_->max_open = std::max(max_open, 1);
  }
  // All of them, as the limit may have risen by more than one place.
  state_->cv.notify_all();
}

// Idle connections close when closing goes out of scope, after the lock. Leased ones stay counted
// and usable until GiveBack sees the closed flag and closes them.
void Pool::Close() {
  std::deque<PoolState::Idle> closing;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    // Has to come before the swap, which leaves idle empty.
    state_->open -= static_cast<int>(state_->idle.size());
    closing.swap(state_->idle);
  }
  // Every waiter has to wake to find the pool closed and return its error.
  state_->cv.notify_all();
}

// Includes connections on lease and those still being opened, so it can exceed the idle count.
int Pool::open_connections() const {
  std::lock_guard lock(state_->mu);
  return state_->open;
}

int Pool::idle_connections() const {
  std::lock_guard lock(state_->mu);
  return static_cast<int>(state_->idle.size());
}

}  // namespace billing::pg
