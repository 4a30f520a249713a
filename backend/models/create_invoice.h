// Raising an invoice: the reads that decide how to write it, then one
// transaction with the insert and the job's figures.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "models/invoice_input.h"
#include "models/invoice_transaction.h"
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
  kDateMove,  // the job's update that comes with the invoice (its next billing date)
  kCommit,    // the transaction itself (COMMIT, or one of its savepoints)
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
// then the insert, an optional update of its job that must change exactly
// one row (a recurring job's date move), and the recomputations of the job's
// figures, in one transaction.
struct InvoiceUnit {
  CreateInvoiceInput input;
  int recomputations = 1;
  // Sent with the insert, so that its row count is known before the COMMIT
  // goes out: any other count than one, and nothing of the invoice is kept.
  std::optional<pg::Statement> job_update;
  // Where the probes' answers are remembered and taken from, when given.
  InvoiceProbes* remembered = nullptr;
  // The answers the run asked for once (a run of many), each one given: the
  // insert and the client lookup are built from them, and no probe is asked.
  const InvoiceProbes* known = nullptr;
};

struct InvoiceUnitResult {
  std::expected<InvoiceCreated, InvoiceFailure> created;
  // Its COMMIT went out and the answer never came: the invoice, under this
  // id, may have been kept or not (created then holds the error).
  std::optional<InvoiceCreated> in_doubt;
  std::vector<FiguresProblem> figures;  // recomputations that wrote nothing
};

// Raises the invoice in the transaction, which the caller has opened (and in
// which it has locked the job), and ends the transaction: committed, rolled
// back, or in doubt. It fills in the defaults, takes the client from the job
// when none is given, writes only the optional columns the installed schema
// has, and brings the job's figures up to date (a failed recomputation is
// rolled back to its savepoint and does not fail the insert). Nothing of it
// is written unless its COMMIT succeeds; a failed probe or client lookup, a
// refused insert, or a job update that does not change exactly one row comes
// back unchanged, the transaction rolled back.
[[nodiscard]] InvoiceUnitResult RaiseInvoice(InvoiceTransaction& tx, InvoiceUnit unit);

// The same in a transaction of its own on the session (a plain BEGIN), which
// runs once more when the server asks to try it again (a serialization
// failure, a deadlock, a plan the schema outdated).
[[nodiscard]] InvoiceUnitResult RaiseInvoice(const pg::Deadline& deadline, pg::Session& session,
                                             InvoiceUnit unit);

}  // namespace billing::models
