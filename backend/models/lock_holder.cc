/*
 * Finds the sessions on an organisation's advisory lock and puts them into words.
 * FindRunLockHolders has the server build the whole list as one JSON text in a single row, and
 * ParseLockHolders turns that text into records. DescribeLockHolder works separately, on one
 * record at a time, and leaves out what is empty or hidden.
 */
#include "models/lock_holder.h"

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace billing::models {
namespace {

// A bigint advisory key shows in pg_locks split in two: classid holds its
// high 32 bits, objid its low 32 bits, and objsubid is 1 (2 for a pair of
// int4 keys). The details of another role's session read as NULL unless the
// role may see them; its application name reads for everyone.
constexpr std::string_view kHoldersSqlHead = "WITH k AS (SELECT ";
// A NULL backend_start marks a session whose details are hidden, and the LEFT JOIN keeps a lock
// that has no activity row at all. With no locks json_agg gives NULL, hence the '[]'. The masks
// matter because >> keeps a bigint's sign: key -1 shifts to -1, and only the mask makes it the
// unsigned 4294967295 that classid holds.
constexpr std::string_view kHoldersSqlTail =
    " AS key) SELECT COALESCE(json_agg(json_build_object("
    "'pid', l.pid, 'granted', l.granted, 'visible', a.backend_start IS NOT NULL, "
    "'application_name', COALESCE(a.application_name, ''), "
    "'user', CASE WHEN a.backend_start IS NULL THEN '' ELSE COALESCE(a.usename::text, '') END, "
    "'client', CASE WHEN a.backend_start IS NULL THEN '' WHEN a.client_addr IS NULL THEN 'local' "
    "ELSE host(a.client_addr) || ':' || COALESCE(a.client_port::text, '') END, "
    "'session_start', COALESCE(to_char(a.backend_start AT TIME ZONE 'UTC', "
    "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), '')) ORDER BY l.granted DESC, l.pid)::text, '[]') "
    "FROM k, pg_locks l LEFT JOIN pg_stat_activity a ON a.pid = l.pid "
    "WHERE l.locktype = 'advisory' AND l.objsubid = 1 "
    "AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
    "AND l.classid = ((k.key >> 32) & 4294967295)::oid AND l.objid = (k.key & 4294967295)::oid";

}  // namespace

std::expected<std::vector<LockHolder>, pg::Error> FindRunLockHolders(const pg::Deadline& deadline,
                                                                     pg::Pool& pool,
                                                                     std::string_view org_id) {
  // The key expression brings its own $1, so org_id must be spelled as it was when the lock was
  // taken; another spelling hashes to another key and finds nobody.
  std::string sql(kHoldersSqlHead);
  sql += kRunLockKeySql;
  sql += kHoldersSqlTail;
  auto row = pool.QueryRow(deadline, sql, {org_id});
  if (!row) return std::unexpected(row.error());
  std::string json;
  if (auto read = row->Scan(json); !read) return std::unexpected(read.error());
  auto holders = ParseLockHolders(json);
  if (!holders) return std::unexpected(pg::Error::Client(holders.error()));
  return *std::move(holders);
}

std::expected<std::vector<LockHolder>, std::string> ParseLockHolders(std::string_view json) {
  // With exceptions off, malformed text parses to a discarded value, which is not an array, so the
  // check below catches it too.
  const nlohmann::json doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_array()) return std::unexpected("the lock holders are not a JSON array");
  std::vector<LockHolder> out;
  for (const nlohmann::json& e : doc) {
    // One entry without a whole-number pid rejects the entire list, while the other fields fall
    // back to empty or false.
    if (!e.is_object() || !e.contains("pid") || !e["pid"].is_number_integer()) {
      return std::unexpected("a lock holder without a pid");
    }
    auto text = [&](const char* key) {
      auto it = e.find(key);
      return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // A missing flag reads as false, so an entry without "granted" counts as waiting, despite the
    // struct's default of true.
    auto flag = [&](const char* key) {
      auto it = e.find(key);
      return it != e.end() && it->is_boolean() && it->get<bool>();
    };
    out.push_back(LockHolder{.pid = e["pid"].get<std::int64_t>(),
                             .granted = flag("granted"),
                             .visible = flag("visible"),
                             .application_name = text("application_name"),
                             .user = text("user"),
                             .client = text("client"),
                             .session_start = text("session_start")});
  }
  return out;
}

std::string DescribeLockHolder(const LockHolder& h) {
  std::string out = "pid " + std::to_string(h.pid);
  std::vector<std::string> parts;
  // Stands outside the visibility check because the server shows this name to every role.
  if (!h.application_name.empty()) {
    parts.push_back("application_name " + QuoteForLog(h.application_name));
  }
  if (h.visible) {
    if (!h.user.empty()) parts.push_back("user " + QuoteForLog(h.user));
    if (!h.client.empty()) parts.push_back("client " + CutForLog(h.client));
    if (!h.session_start.empty()) parts.push_back("session since " + h.session_start);
  } else {
    parts.push_back("seeing its user, client and start needs pg_read_all_stats");
  }
  out += " (";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Commas go only between parts that are present, so skipped fields leave no gaps.
    if (i > 0) out += ", ";
    out += parts[i];
  }
  return out + ")";
}

}  // namespace billing::models
