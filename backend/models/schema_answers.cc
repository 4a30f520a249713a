/*
 * Reads the catalogue with one statement, turns its rows into yes or no answers, and shares them
 * as immutable snapshots. A caller takes a snapshot from SharedSchema::Current() and keeps it,
 * because AskAgain() needs that same pointer to tell whether the answers have been replaced since.
 */
#include "models/schema_answers.h"

#include <string>
#include <string_view>

namespace billing::models {
namespace {

// The tables a run uses, then each column it probes with its type, from the
// views the probes ask (db_schema.cc).
constexpr std::string_view kSchemaSql =
    "SELECT table_name::text, '', '' FROM information_schema.tables WHERE table_schema='public' "
    "AND table_name IN ('jobs','invoices','engagement_letter_billing_groups') "
    "UNION ALL "
    "SELECT table_name::text, column_name::text, data_type::text FROM information_schema.columns "
    "WHERE table_schema='public' AND table_name IN "
    "('jobs','invoices','engagement_letter_billing_groups') AND column_name IN "
    "('billing_type','is_locked','client_id','billing_trigger','send_to_email',"
    "'line_description','created_by_user_id','updated_by_user_id','invoice_kind',"
    "'services_json','milestones_json')";

}  // namespace

std::expected<SchemaAnswers, pg::Error> AskSchema(const pg::Deadline& deadline, pg::Pool& pool) {
  auto rows = pool.Query(deadline, kSchemaSql);
  if (!rows) return std::unexpected(rows.error());
  SchemaAnswers a;
  InvoiceColumns columns;
  bool client_id = false;
  int jsonb = 0;
  while (rows->Next()) {
    std::string table, column, type;
    if (auto read = rows->Scan(table, column, type); !read) return std::unexpected(read.error());
    // Table rows come with an empty column, so they match as "jobs", and column rows as
    // "jobs.client_id".
    const std::string name = column.empty() ? table : table + "." + column;
    struct {
      std::string_view name;
      bool* answer;
    } const known[] = {
        {"jobs", &a.jobs},
        {"invoices", &a.invoices},
        {"engagement_letter_billing_groups", &a.groups},
        {"jobs.billing_type", &a.billing_type},
        {"jobs.is_locked", &a.is_locked},
        {"jobs.client_id", &client_id},
        {"invoices.billing_trigger", &columns.billing_trigger},
        {"invoices.send_to_email", &columns.send_to_email},
        {"invoices.line_description", &columns.line_description},
        {"invoices.created_by_user_id", &columns.created_by_user_id},
        {"invoices.updated_by_user_id", &columns.updated_by_user_id},
        {"invoices.invoice_kind", &columns.invoice_kind},
    };
    for (const auto& k : known) {
      // Answers start false and a row can only turn them true, so whatever the catalogue does not
      // list counts as absent.
      if (k.name == name) *k.answer = true;
    }
    if ((name == "engagement_letter_billing_groups.services_json" ||
         name == "engagement_letter_billing_groups.milestones_json") &&
        type == "jsonb") {
      ++jsonb;
    }
  }
  // The loop also ends when reading fails; without this check, rows that never arrived would pass
  // for missing tables and columns.
  if (rows->Err()) return std::unexpected(*rows->Err());
  a.billing_trigger = columns.billing_trigger;
  // With one column jsonb and the other json the count is 1, and the answer is no.
  a.groups_jsonb = jsonb == 2;
  a.invoice = InvoiceProbes{.jobs_client_id = client_id, .columns = columns};
  return a;
}

bool SaysSchemaMoved(const pg::Error& e) {
  return e.sqlstate == pg::sqlstate::kUndefinedColumn ||
         e.sqlstate == pg::sqlstate::kUndefinedTable;
}

std::shared_ptr<const SchemaAnswers> SharedSchema::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

std::expected<std::shared_ptr<const SchemaAnswers>, pg::Error> SharedSchema::AskAgain(
    const pg::Deadline& deadline, pg::Pool& pool,
    const std::shared_ptr<const SchemaAnswers>& seen) {
  std::lock_guard lock(mu_);
  // Compares pointers, not contents. If two callers both saw A, the first installs B; the second,
  // having waited on the mutex, finds B and returns it without a query.
  if (current_ != seen) return current_;
  auto answers = AskSchema(deadline, pool);
  // A failed query leaves the old snapshot and the count as they were, so the next caller with the
  // same snapshot asks again.
  if (!answers) return std::unexpected(answers.error());
  ++asked_again_;
  current_ = std::make_shared<const SchemaAnswers>(*std::move(answers));
  return current_;
}

int SharedSchema::asked_again() const {
  std::lock_guard lock(mu_);
  return asked_again_;
}

}  // namespace billing::models
