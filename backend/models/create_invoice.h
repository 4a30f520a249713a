// Raising an invoice: the reads that decide how to write it, then one
// transaction with the insert and the job's figures.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "models/invoice_input.h"
#include "models/job_figures.h"
#include "pg/deadline.h"
#include "pg/error.h"
#include "pg/session.h"

namespace billing::models {

// Which optional columns of invoices the insert writes.
struct InvoiceColumns {
  bool billing_trigger = false;
  bool send_to_email = false;
  bool line_description = false;
  bool created_by_user_id = false;
  bool updated_by_user_id = false;
  bool invoice_kind = false;
};

// The insert statement for a record whose defaults are already filled in: the
// ten base columns, then each optional column present, with dense placeholder
// numbers. Only the value for invoice_kind is trimmed.
pg::Statement BuildInvoiceInsert(const CreateInvoiceInput& in, const InvoiceColumns& columns);

// The steps of raising an invoice, to say which one failed.
enum class InvoiceStep {
  kColumnProbe,   // a probe of an optional column
  kClientLookup,  // the job's client
  kInsert,
  kDateMove,
  kCommit,  // the transaction itself (COMMIT, or one of its savepoints)
};

struct InvoiceFailure {
  InvoiceStep step;
  pg::Error error;
};

// What the catalogue said of the optional columns an invoice is written
// with, kept when a run remembers the probes' answers.
struct InvoiceProbes {
  std::optional<bool> jobs_client_id;
  std::optional<InvoiceColumns> columns;
};

// One invoice as one unit of work: the reads that decide how to write it,
// then one transaction with the insert, the recomputations of the job's
// figures, and an optional last statement (the date move of a recurring job).
struct InvoiceUnit {
  CreateInvoiceInput input;
  int recomputations = 1;
  std::optional<pg::Statement> last;
  // Statements sent after the COMMIT, with it (the next item's opening).
  std::vector<pg::Statement> then;
  // The caller has begun the transaction (and locked the job) already; it
  // then also decides whether a transaction the server refused is tried again.
  bool opened = false;
  // Where the probes' answers are remembered and taken from, when given.
  InvoiceProbes* remembered = nullptr;
};

struct InvoiceUnitResult {
  std::expected<InvoiceCreated, InvoiceFailure> created;
  std::vector<FiguresProblem> figures;  // recomputations that wrote nothing
  // The outcomes of `then` when they were sent (kSkipped where the server did
  // not run them: they then must be asked again); empty when not sent.
  std::vector<pg::Outcome> then;
};

// Raises the invoice: fills in the defaults, takes the client from the job
// when none is given, writes only the optional columns the installed schema
// has, and brings the job's figures up to date (a failed recomputation is
// rolled back to its savepoint and does not fail the insert). Nothing of it
// is written unless its COMMIT succeeds; a failed probe or client lookup, or
// a refused insert, comes back unchanged, its transaction rolled back. A
// transaction it began itself that the server asks to try again (a
// serialization failure, a deadlock, a plan the schema outdated) runs once
// more.
[[nodiscard]] InvoiceUnitResult RaiseInvoice(const pg::Deadline& deadline, pg::Session& session,
                                             InvoiceUnit unit);

}  // namespace billing::models
