// Creating an invoice row from a record of fields.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "pg/conn.h"
#include "pg/deadline.h"
#include "pg/error.h"
#include "pg/pool.h"

namespace billing::models {

struct CreateInvoiceInput {
  std::string OrgID;
  std::string ActorUserID;  // recorded as creator and updater where the table has those columns
  std::string ClientID;     // empty: taken from the job where possible
  std::string JobID;
  std::string InvoiceNo;
  std::string Period;
  std::int64_t AmountCents = 0;
  std::string Currency;  // "INR" when empty
  std::string RaisedOn;  // YYYY-MM-DD, or empty
  std::string DueOn;     // YYYY-MM-DD, or empty
  std::string Status;    // a value of invoice_status; "draft" when empty
  std::string BillingTrigger;
  std::string SendToEmail;
  std::string LineDescription;
  std::string InvoiceKind;  // "manual" when blank
};

struct InvoiceCreated {
  std::string ID;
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
Statement buildInvoiceInsert(const CreateInvoiceInput& in, const InvoiceColumns& columns);

}  // namespace billing::models
