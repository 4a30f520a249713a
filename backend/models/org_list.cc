#include "models/org_list.h"

#include <algorithm>
#include <charconv>
#include <functional>

#include "models/db_schema.h"

namespace billing::models {
namespace {

// The recurring selection's own conditions, for every organisation.
constexpr std::string_view kDueJobsOrgsSql =
    "SELECT DISTINCT j.org_id::text FROM jobs j WHERE j.billing_type='recurring' AND "
    "COALESCE(j.is_locked,false)=false AND j.status::text='active' AND j.next_billing_on IS NOT "
    "NULL AND j.next_billing_on <= $1::date";
// Organisations with a one-time group on an active, unlocked job, with the
// lock expression in the middle. The status is matched loosely: the run
// itself reads it as the group selection does.
constexpr std::string_view kGroupOrgsSqlHead =
    "SELECT DISTINCT g.org_id::text FROM engagement_letter_billing_groups g JOIN jobs j ON "
    "j.org_id=g.org_id AND j.id=g.job_id WHERE COALESCE(g.billing_mode,'one-time')='one-time' "
    "AND lower(j.status::text) LIKE '%active%' AND NOT ";
constexpr std::string_view kLockedColumn = "COALESCE(j.is_locked,false)";
constexpr std::string_view kNeverLocked = "false";

std::expected<void, pg::Error> Collect(const pg::Deadline& deadline, pg::Pool& pool,
                                       std::string_view sql, const pg::Params& params,
                                       std::vector<std::string>& out) {
  auto rows = pool.Query(deadline, sql, params);
  if (!rows) return std::unexpected(rows.error());
  while (rows->Next()) {
    std::string org;
    if (auto read = rows->Scan(org); !read) return read;
    out.push_back(std::move(org));
  }
  if (rows->Err()) return std::unexpected(*rows->Err());
  return {};
}

}  // namespace

std::expected<std::vector<std::string>, pg::Error> OrganisationsWithWork(
    const pg::Deadline& deadline, pg::Pool& pool, std::string_view today) {
  std::vector<std::string> orgs;
  auto has_billing_type = AskCatalogue(deadline, pool, ColumnProbe("jobs", "billing_type"));
  if (!has_billing_type) return std::unexpected(has_billing_type.error());
  if (!*has_billing_type) return orgs;
  if (auto done = Collect(deadline, pool, kDueJobsOrgsSql, {today}, orgs); !done) {
    return std::unexpected(done.error());
  }
  auto has_groups = AskCatalogue(deadline, pool, TableProbe("engagement_letter_billing_groups"));
  if (!has_groups) return std::unexpected(has_groups.error());
  if (*has_groups) {
    auto has_lock = AskCatalogue(deadline, pool, ColumnProbe("jobs", "is_locked"));
    if (!has_lock) return std::unexpected(has_lock.error());
    std::string sql(kGroupOrgsSqlHead);
    sql += *has_lock ? kLockedColumn : kNeverLocked;
    if (auto done = Collect(deadline, pool, sql, {}, orgs); !done) {
      return std::unexpected(done.error());
    }
  }
  std::sort(orgs.begin(), orgs.end());
  orgs.erase(std::unique(orgs.begin(), orgs.end()), orgs.end());
  return orgs;
}

std::vector<std::string> InInstanceOrder(std::vector<std::string> orgs, std::string_view instance) {
  if (orgs.empty() || instance.empty()) return orgs;
  std::size_t start = 0;
  std::size_t index = 0, count = 0;
  const std::size_t slash = instance.find('/');
  const auto number = [](std::string_view text, std::size_t& out) {
    const char* end = text.data() + text.size();
    return !text.empty() && std::from_chars(text.data(), end, out).ptr == end;
  };
  if (slash != std::string_view::npos && number(instance.substr(0, slash), index) &&
      number(instance.substr(slash + 1), count) && count > 0 && index < count) {
    // index * size / count, without overflow for any list this holds.
    start = static_cast<std::size_t>(static_cast<unsigned __int128>(index) * orgs.size() / count);
  } else {
    start = std::hash<std::string_view>{}(instance) % orgs.size();
  }
  std::rotate(orgs.begin(), orgs.begin() + static_cast<std::ptrdiff_t>(start), orgs.end());
  return orgs;
}

}  // namespace billing::models
