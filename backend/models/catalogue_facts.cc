/*
 * Collects facts about the server, the tables and columns of a run, invoices.id and the run lock
 * into one CatalogueFacts, and judges none of them. ReadCatalogueFacts is the way in: it asks for
 * the server's state, calls ReadTable for each entry of RunTableNeeds, then asks about invoices.id
 * and the lock, and the first failure ends it with no partial result. Columns and sequences arrive
 * as JSON text in a single value, which ParseColumnFacts and ParseSequences turn into structs
 * without touching the database.
 */
#include "models/catalogue_facts.h"

#include <nlohmann/json.hpp>

#include "models/db_schema.h"

namespace billing::models {
namespace {

// Read outside a transaction, where transaction_read_only shows what a run's
// transactions get: the default, or a standby's.
constexpr std::string_view kServerSql =
    "SELECT current_setting('server_version'), current_database()::text, current_user::text, "
    "current_setting('transaction_read_only') = 'on', "
    "current_setting('default_transaction_read_only') = 'on', pg_is_in_recovery(), "
    "to_regtype('invoice_status') IS NOT NULL AND "
    "(NOT EXISTS (SELECT 1 FROM pg_type WHERE oid = to_regtype('invoice_status') AND typtype = 'e')"
    " OR EXISTS (SELECT 1 FROM pg_enum WHERE enumtypid = to_regtype('invoice_status') AND "
    "enumlabel = 'draft'))";

// The table's rights and row-level security; all false for a missing table.
constexpr std::string_view kTableSql =
    "SELECT c.oid IS NOT NULL, "
    "COALESCE(has_table_privilege(c.oid, 'SELECT'), false), "
    "COALESCE(has_table_privilege(c.oid, 'INSERT'), false), "
    "COALESCE(has_table_privilege(c.oid, 'UPDATE'), false), "
    "COALESCE(c.relrowsecurity, false), COALESCE(row_security_active(c.oid), false) "
    "FROM (SELECT to_regclass('public.' || quote_ident($1)) AS oid) r "
    "LEFT JOIN pg_class c ON c.oid = r.oid";

// Each named column: whether it exists and the role's rights on it (the
// table's included), in the order of the names.
constexpr std::string_view kColumnsSql =
    "SELECT COALESCE(json_agg(json_build_object('name', n.name, 'exists', a.attnum IS NOT NULL, "
    "'select', COALESCE(has_column_privilege(r.oid, a.attnum, 'SELECT'), false), "
    "'insert', COALESCE(has_column_privilege(r.oid, a.attnum, 'INSERT'), false), "
    "'update', COALESCE(has_column_privilege(r.oid, a.attnum, 'UPDATE'), false)) "
    "ORDER BY n.i)::text, '[]') "
    "FROM unnest($2::text[]) WITH ORDINALITY AS n(name, i) "
    "CROSS JOIN (SELECT to_regclass('public.' || quote_ident($1)) AS oid) r "
    "LEFT JOIN pg_attribute a ON a.attrelid = r.oid AND a.attname = n.name AND a.attnum > 0 "
    "AND NOT a.attisdropped";

// invoices.id: whether it exists, is an identity column, its default, and
// the sequences that default depends on (nextval('s'::regclass) records one),
// with whether the role may draw from each (USAGE or UPDATE).
constexpr std::string_view kInvoiceIdSql =
    "SELECT a.attnum IS NOT NULL, COALESCE(a.attidentity IN ('a', 'd'), false), "
    "COALESCE(pg_get_expr(d.adbin, d.adrelid), ''), "
    "COALESCE((SELECT json_agg(json_build_object('name', s.oid::regclass::text, 'usable', "
    "has_sequence_privilege(s.oid, 'USAGE, UPDATE')) ORDER BY s.oid::regclass::text) "
    "FROM pg_depend dep JOIN pg_class s ON s.oid = dep.refobjid AND s.relkind = 'S' "
    "WHERE dep.classid = 'pg_attrdef'::regclass AND dep.objid = d.oid "
    "AND dep.refclassid = 'pg_class'::regclass)::text, '[]') "
    "FROM (SELECT to_regclass('public.invoices') AS oid) r "
    "LEFT JOIN pg_attribute a ON a.attrelid = r.oid AND a.attname = 'id' AND a.attnum > 0 "
    "AND NOT a.attisdropped "
    "LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum";

// A text array literal of plain names (ours: letters, digits and underscores).
std::string ArrayLiteral(const std::vector<ColumnNeed>& columns) {
  std::string out = "{";
  for (const ColumnNeed& c : columns) {
    // A length above 1 means a name already follows the brace, so id and period give {id,period}
    // and an empty list gives {}. Nothing is quoted, so a name with a comma or a brace would break
    // the literal.
    if (out.size() > 1) out.push_back(',');
    out += c.name;
  }
  return out + "}";
}

// Gives JSON that could not be understood the same error type as a failed query, so callers have
// one kind of failure to pass on.
std::unexpected<pg::Error> Malformed(const std::string& what) {
  return std::unexpected(pg::Error::Client(what));
}

// Fills one table's facts from two catalogue queries and the run's own probes. A missing table is
// an answer, not an error: kTableSql left-joins pg_class to a one-row subquery, so a row comes
// back even then.
std::expected<TableFacts, pg::Error> ReadTable(const pg::Deadline& deadline, pg::Pool& pool,
                                               const TableNeed& need) {
  TableFacts t{.name = std::string(need.name)};
  {
    auto row = pool.QueryRow(deadline, kTableSql, {need.name});
    if (!row) return std::unexpected(row.error());
    if (auto read = row->Scan(t.exists, t.select, t.insert, t.update, t.row_security,
                              t.row_security_applies);
        !read) {
      return std::unexpected(read.error());
    }
  }
  auto visible = AskCatalogue(deadline, pool, TableProbe(need.name));
  if (!visible) return std::unexpected(visible.error());
  t.visible = *visible;

  auto row = pool.QueryRow(deadline, kColumnsSql, {need.name, ArrayLiteral(need.columns)});
  if (!row) return std::unexpected(row.error());
  std::string json;
  if (auto read = row->Scan(json); !read) return std::unexpected(read.error());
  auto columns = ParseColumnFacts(json);
  if (!columns) return Malformed(columns.error());
  // The loop below pairs the two lists by index, so their sizes must agree. They do even for a
  // missing table, because the query makes one entry per name and left-joins the catalogue: three
  // names give three entries, with exists false for those not found.
  if (columns->size() != need.columns.size()) return Malformed("a column is missing its facts");
  t.columns = *std::move(columns);
  // The run asks only about its optional columns; the others it just uses.
  for (std::size_t i = 0; i < need.columns.size(); ++i) {
    ColumnFacts& c = t.columns[i];
    if (!need.columns[i].optional) {
      c.visible = c.exists;
      continue;
    }
    auto probed = AskCatalogue(deadline, pool, ColumnProbe(need.name, need.columns[i].name));
    if (!probed) return std::unexpected(probed.error());
    c.visible = *probed;
  }
  return t;
}

}  // namespace

std::expected<std::vector<ColumnFacts>, std::string> ParseColumnFacts(std::string_view json) {
  // With exceptions off, text that is not JSON gives a discarded value, which is not an array, so
  // it ends in the same error as JSON of another shape. An empty array is valid and gives an empty
  // list.
  const nlohmann::json doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_array()) return std::unexpected("the column facts are not a JSON array");
  std::vector<ColumnFacts> out;
  for (const nlohmann::json& e : doc) {
    // The order of the tests matters: operator[] on a const object needs the key to be present, so
    // contains comes before it.
    if (!e.is_object() || !e.contains("name") || !e["name"].is_string()) {
      return std::unexpected("a column without a name");
    }
    // A flag that is absent or not a boolean reads as false, so a right is reported only where the
    // JSON says true. The field visible is not in the JSON; ReadTable sets it afterwards.
    auto flag = [&](const char* key) {
      auto it = e.find(key);
      return it != e.end() && it->is_boolean() && it->get<bool>();
    };
    out.push_back(ColumnFacts{.name = e["name"].get<std::string>(),
                              .exists = flag("exists"),
                              .select = flag("select"),
                              .insert = flag("insert"),
                              .update = flag("update")});
  }
  return out;
}

// Follows the same rules as ParseColumnFacts. An empty array is a normal answer here: an identity
// column has no pg_attrdef row, so the query finds no sequence through its default.
std::expected<std::vector<IdDefaultFacts::Sequence>, std::string> ParseSequences(
    std::string_view json) {
  const nlohmann::json doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_array()) return std::unexpected("the sequences are not a JSON array");
  std::vector<IdDefaultFacts::Sequence> out;
  for (const nlohmann::json& e : doc) {
    if (!e.is_object() || !e.contains("name") || !e["name"].is_string()) {
      return std::unexpected("a sequence without a name");
    }
    auto usable = e.find("usable");
    out.push_back({.name = e["name"].get<std::string>(),
                   .usable = usable != e.end() && usable->is_boolean() && usable->get<bool>()});
  }
  return out;
}

std::expected<CatalogueFacts, pg::Error> ReadCatalogueFacts(const pg::Deadline& deadline,
                                                            pg::Pool& pool,
                                                            std::string_view org_id) {
  CatalogueFacts facts;
  {
    auto row = pool.QueryRow(deadline, kServerSql);
    if (!row) return std::unexpected(row.error());
    ServerFacts& s = facts.server;
    if (auto read = row->Scan(s.version, s.database, s.user, s.read_only, s.default_read_only,
                              s.in_recovery, s.invoice_status_type);
        !read) {
      return std::unexpected(read.error());
    }
  }
  // These are separate queries, not one snapshot: a schema change made while they run can show in
  // some tables' facts and not in others'.
  for (const TableNeed& need : RunTableNeeds()) {
    auto table = ReadTable(deadline, pool, need);
    if (!table) return std::unexpected(table.error());
    facts.tables.push_back(*std::move(table));
  }
  {
    auto row = pool.QueryRow(deadline, kInvoiceIdSql);
    if (!row) return std::unexpected(row.error());
    IdDefaultFacts& id = facts.invoice_id;
    std::string sequences;
    if (auto read = row->Scan(id.column_exists, id.identity, id.default_expression, sequences);
        !read) {
      return std::unexpected(read.error());
    }
    auto parsed = ParseSequences(sequences);
    if (!parsed) return Malformed(parsed.error());
    id.sequences = *std::move(parsed);
  }
  // An empty list is a good answer, meaning that no session has the lock; only a failed query ends
  // the read here.
  auto holders = FindRunLockHolders(deadline, pool, org_id);
  if (!holders) return std::unexpected(holders.error());
  facts.lock = *std::move(holders);
  return facts;
}

}  // namespace billing::models
