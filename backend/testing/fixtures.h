// Rows for the billing tables, written with plain SQL.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "testing/pgtest.h"

namespace billing::testing {

inline constexpr const char* kOrg = "11111111-1111-1111-1111-111111111111";
inline constexpr const char* kOtherOrg = "22222222-2222-2222-2222-222222222222";
inline constexpr const char* kClient = "33333333-3333-3333-3333-333333333333";
inline constexpr const char* kActor = "44444444-4444-4444-4444-444444444444";

// A job; each field is a SQL expression ("NULL", "'text'", "500").
struct JobRow {
  std::string org_id = std::string("'") + kOrg + "'";
  std::string client_id = "NULL";
  std::string billing_type = "'recurring'";
  std::string recurring_amount_cents = "500";
  std::string currency = "'INR'";
  std::string billing_cycle = "'Monthly'";
  std::string agreed_fee_cents = "10000";
  std::string is_locked = "false";
  std::string status = "'active'";
  std::string next_billing_on = "'2026-01-01'";
};

// Inserts the job and returns its id.
std::string InsertJob(const SqlSession& sql, const JobRow& job = {});

// Inserts an invoice of the job and returns its id.
std::string InsertInvoice(const SqlSession& sql, const std::string& job_id,
                          const std::string& status, long long amount_cents,
                          const std::string& kind = "periodic", const std::string& period = "",
                          const std::string& org_id = kOrg);

// Inserts a one-time billing group for the job; the JSON texts go in as they stand.
std::string InsertGroup(const SqlSession& sql, const std::string& job_id,
                        const std::string& services_json, const std::string& milestones_json,
                        const std::string& name = "Engagement", const std::string& mode = "NULL",
                        const std::string& org_id = kOrg);

// Seeds kOrg with `jobs` due recurring jobs (monthly and quarterly) and
// `groups` one-time billing groups with two due milestones each
// ("Start" 40 %, "End" 60 % of 1000.00).
void SeedDue(const SqlSession& sql, int jobs, int groups);
// The same for another organisation (no VACUUM ANALYZE after it).
void SeedDueFor(const SqlSession& sql, std::string_view org_id, int jobs, int groups);
// Seeds `orgs` organisations ("5e000000-0000-4000-8000-000000000001" on) the
// same way, and gives their ids.
std::vector<std::string> SeedManyOrgs(const SqlSession& sql, int orgs, int jobs, int groups);

// Waits (up to a minute) until the database holds at least n invoices;
// false if it never did.
bool WaitForInvoices(const SqlSession& sql, long long n);
// The same for any count: until count_sql gives at least n.
bool WaitForCount(const SqlSession& sql, std::string_view count_sql, long long n);

// Checks that every due job and milestone of kOrg has exactly one draft;
// returns a description of what is wrong, or "".
std::string BilledExactlyOnce(const SqlSession& sql, int jobs, int groups);

// One invoice as the tests look at it.
struct InvoiceView {
  std::string id, job_id, client_id, invoice_no, period, amount_cents, currency, raised_on, due_on,
      status, billing_trigger, send_to_email, line_description, created_by, updated_by, kind;
};
// Every invoice of the job (or of every job when job_id is empty), oldest first.
std::vector<InvoiceView> Invoices(const SqlSession& sql, const std::string& job_id = "");

}  // namespace billing::testing
