/*
 * Finds how many connections are free and lowers a session count until its connections fit.
 * Directly, one query works out the server's, role's and database's limits and returns the
 * tightest as text, split here into number and words; behind a pooler the given pool size stands
 * in and nothing is asked.
 */
#include "config/connection_budget.h"

#include <algorithm>
#include <cstdint>

namespace billing::config {
namespace {

// Each limit's room as "room|words", the smallest first.
constexpr std::string_view kRoomSql =
    "SELECT room::text || '|' || why FROM ("
    " SELECT current_setting('max_connections')::int"
    "   - current_setting('superuser_reserved_connections')::int"
    "   - (SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend') AS room,"
    "  'max_connections ' || current_setting('max_connections') || ' less '"
    "   || current_setting('superuser_reserved_connections') || ' reserved and '"
    "   || (SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend')"
    "   || ' in use' AS why"
    " UNION ALL"
    " SELECT rolconnlimit - (SELECT count(*) FROM pg_stat_activity WHERE usename = current_user),"
    "  'the connection limit ' || rolconnlimit || ' of role ' || quote_ident(current_user)"
    " FROM pg_roles WHERE rolname = current_user AND rolconnlimit >= 0"
    " UNION ALL"
    " SELECT datconnlimit - (SELECT count(*) FROM pg_stat_activity"
    "   WHERE datname = current_database()),"
    "  'the connection limit ' || datconnlimit || ' of database ' || "
    "quote_ident(current_database())"
    " FROM pg_database WHERE datname = current_database() AND datconnlimit >= 0"
    ") limits ORDER BY room LIMIT 1";

}  // namespace

std::expected<ConnectionRoom, pg::Error> RoomForConnections(const pg::Deadline& deadline,
                                                            pg::Pool& pool, pg::Pooling pooling,
                                                            int pool_size) {
  if (pooling != pg::Pooling::kDirect) {
    return ConnectionRoom{pool_size, "the pooler's pool of " + std::to_string(pool_size) +
                                         " server connections (DB_POOL_SIZE)"};
  }
  auto row = pool.QueryRow(deadline, kRoomSql);
  if (!row) return std::unexpected(row.error());
  std::string text;
  if (auto read = row->Scan(text); !read) return std::unexpected(read.error());
  // The first bar ends the number; a later one can belong to a quoted role or database name in the
  // words.
  const std::size_t bar = text.find('|');
  long long room = 0;
  try {
    // stoll throws when the text does not begin with a number, or when it overflows.
    room = std::stoll(text.substr(0, bar));
  } catch (const std::exception&) {
    return std::unexpected(pg::Error::Client("the server's connection limits did not read"));
  }
  // This pool's own connections are in use, and are this run's to use.
  room += pool.open_connections();
  // Room can be negative: 100 less 3 reserved and 99 in use is -2, and one open connection of this
  // pool makes it -1, told as 0.
  return ConnectionRoom{static_cast<int>(std::clamp<long long>(room, 0, INT32_MAX)),
                        bar == std::string::npos ? "" : text.substr(bar + 1)};
}

int ConnectionsFor(int sessions, bool many_orgs) {
  // Four sessions need 4 + 4 + 1 = 9 connections in a run of many, 4 + 1 + 1 = 6 in a run of one.
  return sessions + (many_orgs ? sessions : 1) + 1;
}

int SessionsThatFit(int wanted, bool many_orgs, int room) {
  // With 4 wanted, many organisations and room for 8, 9 is too many and 3 sessions need 7, so 3 is
  // the answer.
  int sessions = std::max(wanted, 1);
  while (sessions > 1 && ConnectionsFor(sessions, many_orgs) > room) --sessions;
  // A result of 1 does not prove a fit: one session still needs 3 connections, even when the room
  // is 0.
  return sessions;
}

}  // namespace billing::config
