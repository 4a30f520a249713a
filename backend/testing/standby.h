// A throwaway primary with a streaming standby, for a test that fails its
// server over, restarts it or stops it for good in the middle of a run.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "config/db.h"
#include "testing/pgtest.h"

namespace billing::testing {

// Two clusters of their own, each made with scripts/pgcluster in a
// temporary directory and run as the postgres user: a primary, with
// synchronous commits on and a database "billing" holding the reference
// schema, and a standby made from it by pg_basebackup -R, on a port and a
// socket directory of its own, streaming from it. Both are stopped and
// removed at the end, whatever became of them.
//
// Synchronous replication is the primary's setting alone: it is set there,
// after the base backup, so the standby never holds a copy of it. A copy on
// the standby would make every COMMIT on it wait, after its promotion, for a
// standby of its own that does not exist.
class StandbyPair {
 public:
  enum class Replication {
    // Every COMMIT on the primary waits until the standby has the
    // transaction (synchronous_standby_names = '*').
    kSynchronous,
    // The primary does not wait: a failover can lose what the standby had
    // not received yet.
    kAsynchronous,
  };
  // The servers, by the part each was started in; after a failover the
  // standby is the primary.
  enum Server { kPrimary = 0, kStandby = 1 };

  explicit StandbyPair(Replication replication = Replication::kSynchronous);
  ~StandbyPair();
  StandbyPair(const StandbyPair&) = delete;
  StandbyPair& operator=(const StandbyPair&) = delete;

  // Whether both servers started and the standby streams as asked (a
  // failure is reported already).
  bool ok() const { return ok_; }

  // Settings that reach the database "billing" on both servers, over their
  // sockets as the superuser: DB_HOST and DB_PORT as lists, the primary
  // first ("/tmp/.../a,/tmp/.../b" and "p1,p2"). Which of them a client
  // takes is for target_session_attrs to say.
  config::DbConfig Config() const;
  // Settings that reach one of them alone.
  config::DbConfig Config(Server server) const;
  // A session on one server's database; made anew after that server comes back.
  const SqlSession& sql(Server server);

  // The postmaster's process id; 0 when it is not running.
  pid_t Pid(Server server) const;
  // Immediate shutdown (pg_ctl stop -m immediate, as SIGQUIT to the
  // postmaster by its own process id), and waits until it is gone.
  void StopImmediate(Server server);
  // pg_ctl promote, and waits until the server takes writes.
  void Promote(Server server);
  // pg_ctl restart -m fast, on the same port; waits until it takes connections.
  void Restart(Server server);
  // Waits until `to` has replayed everything `from` had written when called
  // (a standby's reads lag the primary's commits by the replay); false when
  // it has not within the timeout.
  bool WaitForReplay(Server from, Server to,
                     std::chrono::seconds timeout = std::chrono::seconds(30));

 private:
  bool Script(const std::vector<std::string>& args);
  bool WaitFor(Server server, const std::string& sql, const std::string& want,
               std::chrono::seconds timeout);
  std::string dir_;
  std::array<Cluster, 2> clusters_;
  std::array<std::unique_ptr<SqlSession>, 2> sessions_;
  bool ok_ = false;
};

}  // namespace billing::testing
