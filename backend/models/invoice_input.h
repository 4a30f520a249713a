// The record an invoice is written from.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace billing::models
