// How many connections a run may open: the room the server (or the pooler in
// front of it) has, and how many sessions fit in it.
#pragma once

#include <expected>
#include <string>

#include "pg/deadline.h"
#include "pg/error.h"
#include "pg/pool.h"

namespace billing::config {

// Room for more connections, and where the limit comes from, for a line
// that tells it ("max_connections 100 less 3 reserved and 90 in use").
struct ConnectionRoom {
  int free = 0;
  std::string why;
};

// Directly: the fewest connections any of the server's limits still allows
// (max_connections less the reserved ones and those in use; the role's and
// the database's connection limits less their connections), the pool's own
// open connections counted as free. Behind a pooler: its pool size, which
// the server does not know (pool_size, from DB_POOL_SIZE).
[[nodiscard]] std::expected<ConnectionRoom, pg::Error> RoomForConnections(
    const pg::Deadline& deadline, pg::Pool& pool, pg::Pooling pooling, int pool_size);

// The connections a run with this many sessions opens at most: each session's
// own, a streaming selection for each organisation billed at once (one per
// session in a run of many, one in a run of one), and one for a passing
// question (who holds a lock).
int ConnectionsFor(int sessions, bool many_orgs);

// The most sessions (at most `wanted`, at least 1) whose connections fit the room.
int SessionsThatFit(int wanted, bool many_orgs, int room);

}  // namespace billing::config
