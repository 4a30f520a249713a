#include "models/org_list.h"

#include <algorithm>
#include <charconv>
#include <functional>

#include "pg/session.h"

namespace billing::models {
namespace {

// The recurring selection's own conditions, for every organisation.
constexpr std::string_view kDueJobsOrgsSql =
    "SELECT DISTINCT j.org_id::text, true, false FROM jobs j WHERE j.billing_type='recurring' AND "
    "COALESCE(j.is_locked,false)=false AND j.status::text='active' AND j.next_billing_on IS NOT "
    "NULL AND j.next_billing_on <= $1::text::date";

// One-time groups and their jobs, then the rest of the conditions.
constexpr std::string_view kGroupsJoinSql =
    " FROM engagement_letter_billing_groups g JOIN jobs j ON j.org_id=g.org_id AND j.id=g.job_id";
// Where the columns are not jsonb: the status matched loosely (the run reads
// it as the group selection does), the JSON left to each organisation's run.
constexpr std::string_view kLooseStatusSql = "lower(j.status::text) LIKE '%active%'";
// Otherwise, as the group selection reads it: trimmed and in lower case; a
// status with anything beyond ASCII may be white space the command trims.
constexpr std::string_view kActiveSql =
    "(lower(btrim(j.status::text, E' \\t\\n\\r\\f\\x0b') COLLATE \"C\")='active' OR "
    "octet_length(j.status::text)<>length(j.status::text))";

// Whether a services element `e` reads in SQL as the command reads it: an
// object whose keys are the fields' own names, or ASCII names of no field in
// any letter case, and whose values have the fields' types (a whole number
// that fits for price_cents).
constexpr std::string_view kPlainServiceSql =
    "CASE WHEN jsonb_typeof(e)='object' THEN NOT EXISTS (SELECT 1 FROM jsonb_object_keys(e - "
    "'{service_key,service_title,currency,price_cents,billing_unit,price_label}'::text[]) k "
    "WHERE octet_length(k)<>length(k) OR lower(k COLLATE \"C\") IN ('service_key','service_title',"
    "'currency','price_cents','billing_unit','price_label')) "
    "AND COALESCE(jsonb_typeof(e->'service_key'),'null') IN ('string','null') "
    "AND COALESCE(jsonb_typeof(e->'service_title'),'null') IN ('string','null') "
    "AND COALESCE(jsonb_typeof(e->'currency'),'null') IN ('string','null') "
    "AND COALESCE(jsonb_typeof(e->'billing_unit'),'null') IN ('string','null') "
    "AND COALESCE(jsonb_typeof(e->'price_label'),'null') IN ('string','null') "
    "AND (COALESCE(jsonb_typeof(e->'price_cents'),'null')='null' OR "
    "(e->'price_cents')::text ~ '^-?[0-9]{1,18}$') ELSE false END";
// The same for a milestones element.
constexpr std::string_view kPlainMilestoneSql =
    "CASE WHEN jsonb_typeof(e)='object' THEN NOT EXISTS (SELECT 1 FROM jsonb_object_keys(e - "
    "'{id,label,share,due_date}'::text[]) k WHERE octet_length(k)<>length(k) OR "
    "lower(k COLLATE \"C\") IN ('id','label','share','due_date')) "
    "AND COALESCE(jsonb_typeof(e->'id'),'null') IN ('string','null') "
    "AND COALESCE(jsonb_typeof(e->'label'),'null') IN ('string','null') "
    "AND COALESCE(jsonb_typeof(e->'due_date'),'null') IN ('string','null') "
    "AND (COALESCE(jsonb_typeof(e->'share'),'null')='null' OR "
    "(e->'share')::text ~ '^-?[0-9]{1,18}$') ELSE false END";
// A document the command reads as an array of at most as many elements as it
// takes (SQL NULL and JSON null read as empty).
constexpr std::string_view kArrayOrNullSql =
    "(CASE jsonb_typeof(DOC) WHEN 'array' THEN jsonb_array_length(DOC)<=10000 WHEN 'null' THEN "
    "true ELSE DOC IS NULL END)";
// The elements of a document, none when it is not an array.
constexpr std::string_view kElementsSql =
    "jsonb_array_elements(CASE WHEN jsonb_typeof(DOC)='array' THEN DOC ELSE '[]' END) e";
// The sum of the positive prices of the services `e`, each a whole number or null.
constexpr std::string_view kServicesTotalSql =
    "COALESCE(sum(CASE WHEN jsonb_typeof(e->'price_cents')='number' THEN "
    "greatest((e->>'price_cents')::numeric,0) END),0)";

// The label after trimming ASCII white space, which is how the command trims
// it when its ends are ASCII; the due date as written.
constexpr std::string_view kLabelAndDateSql =
    "LATERAL (SELECT btrim(e->>'label', E' \\t\\n\\r\\f\\x0b') AS l, e->>'due_date' AS d) x";
constexpr std::string_view kPlainDateSql = "x.d ~ '^[0-9]{4}-[0-9]{2}-[0-9]{2}$'";
// A plain date x.d that is a real one (the Gregorian calendar's days of its month).
constexpr std::string_view kRealDateSql =
    "CASE WHEN x.d ~ '^[0-9]{4}-(0[1-9]|1[0-2])-(0[1-9]|[12][0-9]|3[01])$' THEN "
    "substr(x.d,9,2) <= (CASE WHEN substr(x.d,6,2) IN ('04','06','09','11') THEN '30' "
    "WHEN substr(x.d,6,2)<>'02' THEN '31' WHEN substr(x.d,1,4)::int % 4=0 AND "
    "(substr(x.d,1,4)::int % 100<>0 OR substr(x.d,1,4)::int % 400=0) THEN '29' ELSE '28' END) "
    "ELSE false END";

std::string WithDoc(std::string_view sql, std::string_view doc) {
  std::string out;
  for (std::size_t at = 0;;) {
    const std::size_t next = sql.find("DOC", at);
    out += sql.substr(at, next - at);
    if (next == std::string_view::npos) return out;
    out += doc;
    at = next + 3;
  }
}

// The conditions on a group and its job: one-time, the status, not locked.
std::string GroupsWhere(const SchemaAnswers& a, std::string_view status) {
  return " WHERE COALESCE(g.billing_mode,'one-time')='one-time' AND " + std::string(status) +
         " AND NOT " + (a.is_locked ? "COALESCE(j.is_locked,false)" : "false");
}

// No milestone invoice of the group's job with the label x.l: the duplicate
// check's own rule (by billing_trigger, else by period); none can be told
// apart without invoice_kind.
std::string NotBilledSql(const SchemaAnswers& a) {
  if (!a.invoice.columns || !a.invoice.columns->invoice_kind) return "true";
  return std::string(
             "NOT EXISTS (SELECT 1 FROM invoices i WHERE i.org_id=g.org_id AND "
             "i.job_id::text=g.job_id::text AND COALESCE(i.invoice_kind,'')='milestone' AND "
             "COALESCE(i.") +
         (a.billing_trigger ? "billing_trigger" : "period") + ",'')=x.l)";
}

// Whether the group's services, read as the command reads them, add up to
// more than 0; true too when SQL cannot tell.
std::string ServicesMayBillSql() {
  const std::string elements = WithDoc(kElementsSql, "g.services_json");
  return "(CASE WHEN NOT " + WithDoc(kArrayOrNullSql, "g.services_json") +
         " THEN true WHEN EXISTS (SELECT 1 FROM " + elements + " WHERE NOT (" +
         std::string(kPlainServiceSql) + ")) THEN true ELSE (SELECT " +
         std::string(kServicesTotalSql) + ">=1 FROM " + elements + ") END)";
}

// Whether they surely do: every element plain, adding up to more than 0.
std::string ServicesBillSql() {
  return "(CASE WHEN " + WithDoc(kArrayOrNullSql, "g.services_json") + " THEN (SELECT bool_and(" +
         std::string(kPlainServiceSql) + ") AND " + std::string(kServicesTotalSql) + ">=1 FROM " +
         WithDoc(kElementsSql, "g.services_json") + ") ELSE false END)";
}

// The milestones element `e` (x its label and date) may be a due item not
// billed yet, or SQL cannot tell.
std::string MaybeDueSql(const SchemaAnswers& a) {
  return "CASE WHEN NOT (" + std::string(kPlainMilestoneSql) +
         ") THEN true WHEN COALESCE(x.l,'')='' THEN false "
         "WHEN ascii(x.l)>127 OR ascii(right(x.l,1))>127 THEN true "
         "WHEN COALESCE(x.d,'')='' THEN false WHEN NOT " +
         std::string(kPlainDateSql) +
         " THEN true WHEN x.d COLLATE \"C\" > $1::text THEN false ELSE " + NotBilledSql(a) + " END";
}

std::string GroupOrgsSql(const SchemaAnswers& a) {
  std::string sql = "SELECT DISTINCT g.org_id::text, false, true" + std::string(kGroupsJoinSql);
  if (!a.groups_jsonb) return sql + GroupsWhere(a, kLooseStatusSql);
  return sql + GroupsWhere(a, kActiveSql) + " AND " + ServicesMayBillSql() +
         " AND (CASE WHEN NOT " + WithDoc(kArrayOrNullSql, "g.milestones_json") +
         " THEN true ELSE EXISTS (SELECT 1 FROM " + WithDoc(kElementsSql, "g.milestones_json") +
         ", " + std::string(kLabelAndDateSql) + " WHERE " + MaybeDueSql(a) + ") END)";
}

std::string ListSql(const SchemaAnswers& a) {
  std::string sql(kDueJobsOrgsSql);
  if (a.groups) sql += " UNION ALL " + GroupOrgsSql(a);
  return sql;
}

std::string BacklogSql(const SchemaAnswers& a, bool among_listed) {
  const bool kinds = a.invoice.columns && a.invoice.columns->invoice_kind;
  std::string sql =
      "SELECT count(*), COALESCE(min(due COLLATE \"C\"),'') FROM (SELECT "
      "to_char(j.next_billing_on,'YYYY-MM-DD') AS due FROM jobs j WHERE "
      "j.billing_type='recurring' AND COALESCE(j.is_locked,false)=false AND "
      "j.status::text='active' AND j.next_billing_on < $1::text::date";
  if (kinds) {
    sql +=
        " AND NOT EXISTS (SELECT 1 FROM invoices i WHERE i.org_id=j.org_id AND "
        "i.job_id::text=j.id::text AND i.status::text='draft' AND COALESCE(i.period,'')=$2::text "
        "AND "
        "COALESCE(i.invoice_kind,'')='periodic')";
  } else {
    sql += " AND $2::text IS NOT NULL";
  }
  if (a.groups && a.groups_jsonb && kinds) {
    // The milestones of groups whose documents are plain throughout.
    sql += " UNION ALL SELECT x.d" + std::string(kGroupsJoinSql) + " CROSS JOIN LATERAL " +
           WithDoc(kElementsSql, "g.milestones_json") + " CROSS JOIN " +
           std::string(kLabelAndDateSql) + GroupsWhere(a, kActiveSql) + " AND " +
           ServicesBillSql() + " AND " + WithDoc(kArrayOrNullSql, "g.milestones_json") +
           " AND NOT EXISTS (SELECT 1 FROM " + WithDoc(kElementsSql, "g.milestones_json") +
           " WHERE NOT (" + std::string(kPlainMilestoneSql) +
           ")) AND COALESCE(x.l,'')<>'' AND ascii(x.l)<128 AND ascii(right(x.l,1))<128 AND (" +
           std::string(kRealDateSql) + ") AND x.d COLLATE \"C\" < $1::text AND " + NotBilledSql(a);
    if (among_listed) sql += " AND g.org_id::text = ANY($3::text[])";
  } else if (among_listed) {
    // No milestone is read: the organisations' parameter stands unused.
    sql += " AND $3::text[] IS NOT NULL";
  }
  return sql + ") b";
}

// The list and the backlog read every group's documents: the server would
// compile their plans to machine code (JIT), which costs more than it saves
// here (about a second each at 100,000 organisations). Each runs in a
// transaction of its own with that off, all in one round trip.
std::expected<pg::Rows, pg::Error> QueryWithoutJit(const pg::Deadline& deadline, pg::Pool& pool,
                                                   const std::string& sql, pg::Params params) {
  auto session = pg::Session::Open(pool, deadline);
  if (!session) return std::unexpected(session.error());
  const pg::Statement batch[] = {
      pg::Statement::Begin(), pg::Statement::Query("SELECT set_config('jit','off',true)"),
      pg::Statement::Query(sql, std::move(params)), pg::Statement::Commit()};
  std::vector<pg::Outcome> out = (*session)->Run(deadline, batch);
  // The statement's own error first: it says whether the schema moved.
  for (std::size_t i : {2, 0, 1, 3}) {
    if (!out[i] && !pg::IsSkipped(out[i])) return std::unexpected(out[i].error());
  }
  return pg::Rows(*std::move(out[2]));
}

// Runs what `sql(answers)` builds; when it fails because the schema moved,
// asks the catalogue again, once, and runs it again.
template <class Read>
auto AskedOnceMore(const pg::Deadline& deadline, pg::Pool& pool, SharedSchema& schema,
                   const std::function<std::string(const SchemaAnswers&)>& sql, Read read)
    -> decltype(read(std::declval<const SchemaAnswers&>(), std::string())) {
  std::shared_ptr<const SchemaAnswers> answers = schema.Current();
  auto result = read(*answers, sql(*answers));
  if (result || !SaysSchemaMoved(result.error())) return result;
  auto renewed = schema.AskAgain(deadline, pool, answers);
  if (!renewed) return std::unexpected(renewed.error());
  return read(**renewed, sql(**renewed));
}

}  // namespace

std::expected<std::vector<OrgWork>, pg::Error> OrganisationsWithWork(const pg::Deadline& deadline,
                                                                     pg::Pool& pool,
                                                                     std::string_view today,
                                                                     SharedSchema& schema) {
  auto read = [&](const SchemaAnswers& a,
                  const std::string& sql) -> std::expected<std::vector<OrgWork>, pg::Error> {
    std::vector<OrgWork> rows;
    if (!a.billing_type) return rows;
    auto stream = QueryWithoutJit(deadline, pool, sql, {today});
    if (!stream) return std::unexpected(stream.error());
    while (stream->Next()) {
      OrgWork w;
      if (auto scanned = stream->Scan(w.org_id, w.recurring, w.milestones); !scanned) {
        return std::unexpected(scanned.error());
      }
      rows.push_back(std::move(w));
    }
    if (stream->Err()) return std::unexpected(*stream->Err());
    // One entry per organisation, in the ids' order: every instance walks the same list.
    std::sort(rows.begin(), rows.end(),
              [](const OrgWork& x, const OrgWork& y) { return x.org_id < y.org_id; });
    std::vector<OrgWork> orgs;
    for (OrgWork& w : rows) {
      if (!orgs.empty() && orgs.back().org_id == w.org_id) {
        orgs.back().recurring |= w.recurring;
        orgs.back().milestones |= w.milestones;
      } else {
        orgs.push_back(std::move(w));
      }
    }
    return orgs;
  };
  return AskedOnceMore(deadline, pool, schema, ListSql, read);
}

std::expected<Backlog, pg::Error> ReadBacklog(const pg::Deadline& deadline, pg::Pool& pool,
                                              std::string_view today, std::string_view period,
                                              SharedSchema& schema, const KnownWork* listed) {
  pg::Params params = {today, period};
  if (listed) {
    std::vector<std::string> orgs;
    for (const auto& [org, work] : *listed) {
      if (work.milestones) orgs.push_back(org);
    }
    params.emplace_back(TextArrayLiteral(orgs));
  }
  auto sql = [&](const SchemaAnswers& a) { return BacklogSql(a, listed != nullptr); };
  auto read = [&](const SchemaAnswers& a,
                  const std::string& text) -> std::expected<Backlog, pg::Error> {
    Backlog b;
    if (!a.jobs || !a.billing_type) return b;
    auto rows = QueryWithoutJit(deadline, pool, text, params);
    if (!rows) return std::unexpected(rows.error());
    if (!rows->Next()) {
      if (rows->Err()) return std::unexpected(*rows->Err());
      return std::unexpected(pg::Error::Client("the backlog's count gave no row"));
    }
    if (auto scanned = rows->Scan(b.items, b.oldest); !scanned) {
      return std::unexpected(scanned.error());
    }
    return b;
  };
  return AskedOnceMore(deadline, pool, schema, sql, read);
}

std::string TextArrayLiteral(const std::vector<std::string>& items) {
  std::string out = "{";
  for (const std::string& item : items) {
    if (out.size() > 1) out.push_back(',');
    out.push_back('"');
    for (const char c : item) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  return out + "}";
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
