/*
 * Fills the billing tables for tests and reads back what a run left there, by sending SQL text
 * through SqlSession. The insert helpers return the new row's id, so a job comes first and its
 * invoices and groups are hung on it. Bulk seeding goes through SeedDueFor, where the server
 * generates the rows. A failed statement fails the running test and reads here as an empty value.
 */
#include "testing/fixtures.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace billing::testing {

// Fields go in unquoted: next_billing_on may be current_date - 3, but a text value must bring its
// own quotes.
std::string InsertJob(const SqlSession& sql, const JobRow& j) {
  return sql.Value(
      "INSERT INTO jobs (org_id, client_id, billing_type, recurring_amount_cents, currency, "
      "billing_cycle, agreed_fee_cents, is_locked, status, next_billing_on) VALUES (" +
      j.org_id + ", " + j.client_id + ", " + j.billing_type + ", " + j.recurring_amount_cents +
      ", " + j.currency + ", " + j.billing_cycle + ", " + j.agreed_fee_cents + ", " + j.is_locked +
      ", " + j.status + ", " + j.next_billing_on + ") RETURNING id");
}

std::string InsertInvoice(const SqlSession& sql, const std::string& job_id,
                          const std::string& status, long long amount_cents,
                          const std::string& kind, const std::string& period,
                          const std::string& org_id) {
  return sql.Value(
      "INSERT INTO invoices (org_id, job_id, invoice_no, period, amount_cents, status, "
      "invoice_kind) VALUES (" +
      SqlLiteral(org_id) + ", " + SqlLiteral(job_id) + ", 'INV-OLD', " + SqlLiteral(period) + ", " +
      std::to_string(amount_cents) + ", " + SqlLiteral(status) + ", " + SqlLiteral(kind) +
      ") RETURNING id");
}

std::string InsertGroup(const SqlSession& sql, const std::string& job_id,
                        const std::string& services_json, const std::string& milestones_json,
                        const std::string& name, const std::string& mode,
                        const std::string& org_id) {
  // Only mode goes in raw, so that its default becomes a SQL null; a real mode must arrive already
  // quoted.
  return sql.Value(
      "INSERT INTO engagement_letter_billing_groups (org_id, job_id, name, billing_mode, "
      "services_json, milestones_json) VALUES (" +
      SqlLiteral(org_id) + ", " + SqlLiteral(job_id) + ", " + SqlLiteral(name) + ", " + mode +
      ", " + SqlLiteral(services_json) + ", " + SqlLiteral(milestones_json) + ") RETURNING id");
}

bool WaitForInvoices(const SqlSession& sql, long long n) {
  return WaitForCount(sql, "SELECT count(*) FROM invoices", n);
}

bool WaitForCount(const SqlSession& sql, std::string_view count_sql, long long n) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    // Counting before looking at the clock gives one last look after the final sleep. stoll throws
    // on an empty string, so count_sql must yield a number.
    if (std::stoll(sql.Value(count_sql)) >= n) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void SeedDue(const SqlSession& sql, int jobs, int groups) {
  SeedDueFor(sql, kOrg, jobs, groups);
  // VACUUM cannot run in a transaction, which several statements sent as one string would form, so
  // it has its own Exec.
  sql.Exec("VACUUM ANALYZE");
}

std::vector<std::string> SeedManyOrgs(const SqlSession& sql, int orgs, int jobs, int groups) {
  std::vector<std::string> ids;
  for (int i = 1; i <= orgs; ++i) {
    char id[40];
    // Zero-padding fills the 12 digits of a UUID's last group: i = 12 ends in 000000000012.
    std::snprintf(id, sizeof id, "5e000000-0000-4000-8000-%012d", i);
    ids.emplace_back(id);
    SeedDueFor(sql, id, jobs, groups);
  }
  sql.Exec("VACUUM ANALYZE");
  return ids;
}

void SeedDueFor(const SqlSession& sql, std::string_view org_id, int jobs, int groups) {
  const std::string org = SqlLiteral(org_id);
  // Job 9 bills 1009 cents, is Quarterly and fell due nine days ago; job 10 is Monthly and due
  // today. The ids of the one-time jobs pass from RETURNING to the groups, one group each.
  sql.Exec(
      "INSERT INTO jobs (org_id, client_id, title, billing_type, recurring_amount_cents, currency,"
      " billing_cycle, agreed_fee_cents, status, next_billing_on) SELECT " +
      org +
      ", gen_random_uuid(), 'Job ' || g, 'recurring', 1000 + g, 'INR', CASE WHEN g % 3 = 0 THEN "
      "'Quarterly' ELSE 'Monthly' END, 10000000, 'active', current_date - (g % 10) "
      "FROM generate_series(1, " +
      std::to_string(jobs) +
      ") g; "
      "WITH e AS (INSERT INTO jobs (org_id, title, billing_type, currency, agreed_fee_cents, "
      "status) SELECT " +
      org + ", 'Engagement ' || g, 'one-time', 'INR', 100000, 'active' FROM generate_series(1, " +
      std::to_string(groups) +
      ") g RETURNING id, org_id) "
      "INSERT INTO engagement_letter_billing_groups (org_id, job_id, name, services_json, "
      "milestones_json) SELECT org_id, id, 'Audit', '[{\"price_cents\":100000}]', "
      "'[{\"label\":\"Start\",\"share\":40,\"due_date\":\"2000-01-01\"},"
      "{\"label\":\"End\",\"share\":60,\"due_date\":\"2000-02-01\"}]' FROM e");
}

// Counts invoices of the whole database, so nothing but the seeded rows may have been billed in
// it.
std::string BilledExactlyOnce(const SqlSession& sql, int jobs, int groups) {
  std::string problems;
  auto check = [&](const std::string& what, const std::string& query, const std::string& want) {
    const std::string got = sql.Value(query);
    if (got != want) problems += what + ": " + got + " (want " + want + "); ";
  };
  check("periodic drafts", "SELECT count(*) FROM invoices WHERE invoice_kind = 'periodic'",
        std::to_string(jobs));
  check("milestone drafts", "SELECT count(*) FROM invoices WHERE invoice_kind = 'milestone'",
        std::to_string(2 * groups));
  // The totals alone would miss errors that cancel out: with 3 jobs, one billed twice and one
  // skipped still make 3 invoices, but this query then gives 1.
  check("jobs billed twice",
        "SELECT count(*) FROM (SELECT job_id FROM invoices WHERE invoice_kind = 'periodic' "
        "GROUP BY job_id HAVING count(*) > 1) x",
        "0");
  // Period is part of the key because one job rightly has two milestone invoices.
  check("milestones billed twice",
        "SELECT count(*) FROM (SELECT job_id, period FROM invoices WHERE invoice_kind = "
        "'milestone' GROUP BY job_id, period HAVING count(*) > 1) x",
        "0");
  return problems;
}

std::vector<InvoiceView> Invoices(const SqlSession& sql, const std::string& job_id) {
  // Optional columns may be gone; read them through to_jsonb so a missing one reads as NULL.
  const std::string where = job_id.empty() ? "" : " WHERE i.job_id::text = " + SqlLiteral(job_id);
  std::vector<InvoiceView> out;
  // The job's id is compared as text, so a malformed one finds nothing instead of raising an
  // error. Unlike the columns read from j, created_at and amount_cents are named directly and must
  // exist.
  for (const auto& r :
       sql.Rows("SELECT j->>'id', j->>'job_id', j->>'client_id', j->>'invoice_no', j->>'period', "
                "j->>'amount_cents', j->>'currency', j->>'raised_on', j->>'due_on', j->>'status', "
                "j->>'billing_trigger', j->>'send_to_email', j->>'line_description', "
                "j->>'created_by_user_id', j->>'updated_by_user_id', j->>'invoice_kind' "
                "FROM (SELECT to_jsonb(i) AS j, i.created_at, i.amount_cents FROM invoices i" +
                where + ") x ORDER BY created_at, amount_cents")) {
    // InvoiceView is filled by position: the order of the selected columns has to match that of
    // its members.
    out.push_back({r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[11], r[12],
                   r[13], r[14], r[15]});
  }
  return out;
}

}  // namespace billing::testing
