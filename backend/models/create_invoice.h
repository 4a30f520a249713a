// Creating an invoice row from a record of fields.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "pg/deadline.h"
#include "pg/error.h"
#include "pg/pool.h"

namespace billing::models {

struct CreateInvoiceInput {
  std::string org_id;
  std::string actor_user_id;  // recorded as creator and updater where the table has those columns
  std::string client_id;      // empty: taken from the job where possible
  std::string job_id;
  std::string invoice_no;
  std::string period;
  std::int64_t amount_cents = 0;
  std::string currency;   // "INR" when empty
  std::string raised_on;  // YYYY-MM-DD, or empty
  std::string due_on;     // YYYY-MM-DD, or empty
  std::string status;     // a value of invoice_status; "draft" when empty
  std::string billing_trigger;
  std::string send_to_email;
  std::string line_description;
  std::string invoice_kind;  // "manual" when blank
};

struct InvoiceCreated {
  std::string id;
};

// Inserts one invoice: fills in the defaults, takes the client from the job
// when none is given, writes only the optional columns the installed schema
// has, and then brings the job's billing figures up to date (a failure there
// does not fail the insert). Refusals of the insert come back unchanged.
std::expected<InvoiceCreated, pg::Error> CreateInvoice(const pg::Deadline& deadline, pg::Pool& pool,
                                                       CreateInvoiceInput in);

// Which optional columns of invoices the insert writes.
struct InvoiceColumns {
  bool billing_trigger = false;
  bool send_to_email = false;
  bool line_description = false;
  bool created_by_user_id = false;
  bool updated_by_user_id = false;
  bool invoice_kind = false;
};

struct Statement {
  std::string sql;
  pg::Params params;
};

// The insert statement for a record whose defaults are already filled in: the
// ten base columns, then each optional column present, with dense placeholder
// numbers. Only the value for invoice_kind is trimmed.
Statement BuildInvoiceInsert(const CreateInvoiceInput& in, const InvoiceColumns& columns);

}  // namespace billing::models
