// What the catalogue says of the schema, as a run needs it, asked once for a
// run of many organisations: the schema is the database's, not an
// organisation's. A run of one organisation asks its probes on its way
// instead (db_schema.h), in its fixed order.
#pragma once

#include <expected>
#include <memory>
#include <mutex>

#include "models/create_invoice.h"
#include "pg/deadline.h"
#include "pg/error.h"
#include "pg/pool.h"

namespace billing::models {

// The answers to every probe a run asks, from one statement: the same
// catalogue views (information_schema, schema public, names compared
// exactly, what the role may not touch left out), so that "absent" means
// what it means to a probe.
struct SchemaAnswers {
  bool jobs = false;  // the tables
  bool invoices = false;
  bool groups = false;           // engagement_letter_billing_groups
  bool billing_type = false;     // jobs.billing_type: without it nothing is due
  bool is_locked = false;        // jobs.is_locked, which the groups' selection reads when there
  bool billing_trigger = false;  // invoices.billing_trigger: where a milestone's invoice is found
  // Both services_json and milestones_json are jsonb (or a domain over it):
  // every stored value is valid JSON, and SQL may read it.
  bool groups_jsonb = false;
  // jobs.client_id and the invoices' optional columns, every one answered.
  InvoiceProbes invoice;
};

[[nodiscard]] std::expected<SchemaAnswers, pg::Error> AskSchema(const pg::Deadline& deadline,
                                                                pg::Pool& pool);

// Whether an error says the schema moved under a statement built from the
// answers: a column (42703) or a table (42P01) it names is not there.
bool SaysSchemaMoved(const pg::Error& e);

// The answers a run of many shares between its organisations' runs and their
// sessions (thread-safe). When a statement built from them fails because the
// schema moved, the catalogue is asked again, once for every statement that
// saw the same answers.
class SharedSchema {
 public:
  explicit SharedSchema(SchemaAnswers answers)
      : current_(std::make_shared<const SchemaAnswers>(std::move(answers))) {}

  std::shared_ptr<const SchemaAnswers> Current() const;

  // Answers newer than `seen`: asked now, unless another caller has asked
  // since `seen` was current (its answers are then given).
  [[nodiscard]] std::expected<std::shared_ptr<const SchemaAnswers>, pg::Error> AskAgain(
      const pg::Deadline& deadline, pg::Pool& pool,
      const std::shared_ptr<const SchemaAnswers>& seen);

  // How many times the catalogue was asked again.
  int asked_again() const;

 private:
  mutable std::mutex mu_;  // guards what follows; held while the catalogue is asked again
  std::shared_ptr<const SchemaAnswers> current_;
  int asked_again_ = 0;
};

}  // namespace billing::models
