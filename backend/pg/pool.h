// A small pool of connections, and the statement operations the model uses.
//
// The pool keeps no thread of its own: the lifetime and idle limits are
// checked whenever a connection is taken or given back.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pg/deadline.h"
#include "pg/error.h"
#include "pg/result.h"

namespace billing::pg {

class Conn;

// What stands between the connections and the server.
enum class Pooling {
  kDirect,             // the server itself
  kSessionPooler,      // a pooler that keeps one server session per client connection
  kTransactionPooler,  // a pooler that may change server sessions between transactions
};

struct PoolOptions {
  int max_open = 10;
  int min_open = 1;
  std::chrono::steady_clock::duration max_lifetime = std::chrono::minutes(30);
  std::chrono::steady_clock::duration max_idle = std::chrono::minutes(5);
  // Statements are prepared once per connection and run by name, but behind
  // a transaction pooler; a named statement that vanishes or is there
  // already says the server session changed, but directly (a plan the
  // schema outdated is prepared afresh).
  Pooling pooling = Pooling::kDirect;
  // The clock the limits are measured on; tests replace it.
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  // Connection options the pool gives every connection besides the
  // connection string's (such as application_name), each as if the string
  // held it: an option the string sets itself keeps the string's value.
  std::vector<std::pair<std::string, std::string>> connection_options;
};

// What the pool and its leases share; a lease keeps it alive, so a lease may
// outlive the Pool object (its connection is then closed when it ends).
struct PoolState;

// A connection taken from the pool. It goes back when the lease ends, unless
// it broke, was discarded, or still has a statement or transaction open: such
// a connection is closed instead, never handed to the next user busy.
class Lease {
 public:
  Lease() noexcept;
  Lease(std::shared_ptr<PoolState> pool, std::unique_ptr<Conn> conn) noexcept;
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  ~Lease();

  explicit operator bool() const { return conn_ != nullptr; }
  // The connection, for the layer's own use; null for an empty lease.
  Conn* conn() const { return conn_.get(); }

  // Runs a statement on this connection. An empty lease answers with an error.
  [[nodiscard]] std::expected<Row, Error> QueryRow(const Deadline& deadline, std::string_view sql,
                                                   const Params& params = {});
  [[nodiscard]] std::expected<void, Error> Exec(const Deadline& deadline, std::string_view sql,
                                                const Params& params = {});

  // Gives the connection back now (or closes it, see above).
  void Release();
  // Closes the connection rather than giving it back.
  void Discard();

 private:
  std::shared_ptr<PoolState> pool_;
  std::unique_ptr<Conn> conn_;
};

// The rows of a statement, fetched one at a time. The stream holds its
// connection until it has read the last row, failed, or been closed; closing
// it before the end cancels the statement and drops the connection.
class Rows {
 public:
  Rows(Lease lease, Deadline deadline, std::string sql, Params params);
  // The rows of a statement whose result was read whole already (on a
  // session, with other statements): the same reading, no connection held.
  explicit Rows(Result whole);
  Rows(Rows&&) noexcept = default;
  // Closes this stream first (as Close does), then takes over the other.
  Rows& operator=(Rows&& other) noexcept;
  ~Rows() { Close(); }

  // Moves to the next row; false at the end or on failure (see Err).
  bool Next();
  // Reads the current row's columns in order. A failure closes the stream.
  template <class... T>
  [[nodiscard]] std::expected<void, Error> Scan(T&... out) {
    const Result& rows = whole_ ? whole_ : current_;
    if (!rows || row_ < 0) return std::unexpected(Error::Client("no current row"));
    auto read = rows.ScanRow(row_, out...);
    if (!read) Close();
    return read;
  }
  // The error that ended the stream, if any.
  const std::optional<Error>& Err() const { return err_; }
  void Close();

 private:
  void End(std::optional<Error> err);

  Lease lease_;
  Deadline deadline_;
  std::string sql_;
  Params params_;
  Result current_;
  Result whole_;  // a result read whole: its rows are read in place
  int row_ = 0;   // the current row's place in whole_ (0 for a streamed row)
  std::optional<Error> err_;
  bool rows_seen_ = false;
  bool retried_ = false;
};

class Pool {
 public:
  // Checks the connection string's syntax; opens nothing yet.
  [[nodiscard]] static std::expected<std::unique_ptr<Pool>, Error> Create(std::string conninfo,
                                                                          PoolOptions options = {});
  ~Pool() { Close(); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Takes an idle connection, or opens one, waiting no longer than the deadline.
  [[nodiscard]] std::expected<Lease, Error> Acquire(const Deadline& deadline);

  // Statement operations, each on a connection of its own from the pool.
  [[nodiscard]] std::expected<Rows, Error> Query(const Deadline& deadline, std::string_view sql,
                                                 const Params& params = {});
  [[nodiscard]] std::expected<Row, Error> QueryRow(const Deadline& deadline, std::string_view sql,
                                                   const Params& params = {});
  [[nodiscard]] std::expected<void, Error> Exec(const Deadline& deadline, std::string_view sql,
                                                const Params& params = {});
  // Sends an empty statement (a comment only) on one connection.
  [[nodiscard]] std::expected<void, Error> Ping(const Deadline& deadline);

  // Whether a connection pooler answers in the server's place: the process
  // id libpq was given when connecting (a pooler makes up its own) is not
  // the one the server reports. It tells that there is a pooler, not how it
  // pools. Asked with an unprepared statement.
  [[nodiscard]] std::expected<bool, Error> BehindPooler(const Deadline& deadline);

  // From now on, connections are handed out for this kind of path.
  void SetPooling(Pooling pooling);
  // From now on, at most this many connections are open at once.
  void SetMaxOpen(int max_open);

  // Closes the idle connections; connections still leased close on return.
  void Close();

  int open_connections() const;
  int idle_connections() const;

 private:
  explicit Pool(std::shared_ptr<PoolState> state) : state_(std::move(state)) {}

  std::shared_ptr<PoolState> state_;
};

}  // namespace billing::pg
