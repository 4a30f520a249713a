/*
 * Raises an invoice as a chain of separate calls on the pool: the client is looked up on the job,
 * the catalogue is asked about the optional columns, the insert is built from the answers and
 * sent, and the job's figures are recomputed. CreateInvoice opens no transaction around them, so
 * the insert stands whatever becomes of the recomputation. The builder expects the defaults to be
 * in place, which is why they are filled in first.
 */
#include "models/crm_create_model.h"

#include <string_view>
#include <vector>

#include "base/text.h"
#include "models/db_schema.h"
#include "models/job_billing_model.h"

namespace billing::models {
namespace {

// The separator depends on whether anything has been written yet, so an empty first part would get
// no comma after it. The names and values joined here are all non-empty.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

// The job's client, or the empty text when it has none. A missing job or a
// refused lookup leaves the caller's value; only a lost connection is reported.
std::expected<void, pg::Error> inferClient(const pg::Deadline& deadline, pg::Pool& pool,
                                           const std::string& job_id, std::string& client_id) {
  // Asked first because a select that names a missing column is refused as a whole.
  auto has_column = advisoryAnswer(probeColumn(deadline, pool, "jobs", "client_id"));
  if (!has_column) return std::unexpected(has_column.error());
  if (!*has_column) return {};
  // The id is compared as text, so an id that is no uuid finds no row instead of failing in a
  // cast.
  auto row = pool.QueryRow(
      deadline, "SELECT COALESCE(client_id::text,'') FROM jobs WHERE id::text=$1 LIMIT 1",
      {job_id});
  std::string client;
  if (!row) {
    if (row.error().lost()) return std::unexpected(row.error());
    return {};
  }
  // A job without a client replaces the caller's blank value with the empty text, which the insert
  // then stores as NULL.
  if (row->Scan(client)) client_id = std::move(client);
  return {};
}

}  // namespace

Statement buildInvoiceInsert(const CreateInvoiceInput& in, const InvoiceColumns& columns) {
  // The names, values and parameters run in parallel: the third of each belongs to job_id. A new
  // base column needs an entry at the same place in all three lists, and the placeholders after it
  // renumbered.
  std::vector<std::string> names = {"org_id", "client_id",    "job_id",   "invoice_no",
                                    "period", "amount_cents", "currency", "raised_on",
                                    "due_on", "status"};
  // NULLIF stores an empty text as NULL, and does so before the cast, since an empty text is no
  // valid uuid or date. Invoice number and currency have no NULLIF and are stored as they come.
  std::vector<std::string> values = {"$1",
                                     "NULLIF($2,'')::uuid",
                                     "NULLIF($3,'')::uuid",
                                     "$4",
                                     "NULLIF($5,'')",
                                     "$6",
                                     "$7",
                                     "NULLIF($8,'')::date",
                                     "NULLIF($9,'')::date",
                                     "$10::invoice_status"};
  pg::Params params = {in.OrgID,       in.ClientID, in.JobID,    in.InvoiceNo, in.Period,
                       in.AmountCents, in.Currency, in.RaisedOn, in.DueOn,     in.Status};
  // The placeholder number is the parameter count just after the value was added, so absent
  // columns leave no gap. With the ten base values in place, the first column present gets $11; if
  // send_to_email is absent and the two around it are present, line_description gets $12.
  auto append = [&](bool present, std::string_view name, std::string_view cast,
                    std::string_view value) {
    if (!present) return;
    params.emplace_back(value);
    names.emplace_back(name);
    values.push_back("NULLIF($" + std::to_string(params.size()) + ",'')" + std::string(cast));
  };
  append(columns.billing_trigger, "billing_trigger", "", in.BillingTrigger);
  append(columns.send_to_email, "send_to_email", "", in.SendToEmail);
  append(columns.line_description, "line_description", "", in.LineDescription);
  append(columns.created_by_user_id, "created_by_user_id", "::uuid", in.ActorUserID);
  append(columns.updated_by_user_id, "updated_by_user_id", "::uuid", in.ActorUserID);
  std::string_view kind = TrimSpace(in.InvoiceKind);
  append(columns.invoice_kind, "invoice_kind", "", kind.empty() ? "manual" : kind);
  return Statement{
      "INSERT INTO invoices (" + join(names) + ") VALUES (" + join(values) + ") RETURNING id::text",
      std::move(params)};
}

std::expected<InvoiceCreated, pg::Error> CreateInvoice(const pg::Deadline& deadline, pg::Pool& pool,
                                                       CreateInvoiceInput in) {
  // The test is for empty, not blank: a currency of one space is kept.
  if (in.Currency.empty()) in.Currency = "INR";
  if (in.Status.empty()) in.Status = "draft";
  // The trimmed id serves the client lookup and the recomputation, while the insert is given JobID
  // untrimmed.
  const std::string job_id(TrimSpace(in.JobID));
  if (TrimSpace(in.ClientID).empty() && !job_id.empty()) {
    if (auto ok = inferClient(deadline, pool, job_id, in.ClientID); !ok) {
      return std::unexpected(ok.error());
    }
  }

  InvoiceColumns columns;
  // Pairs each column name with the flag it sets, so one loop fills the whole struct at the cost
  // of one catalogue query for each of the six columns.
  for (auto [name, present] : {std::pair{"billing_trigger", &columns.billing_trigger},
                               std::pair{"send_to_email", &columns.send_to_email},
                               std::pair{"line_description", &columns.line_description},
                               std::pair{"created_by_user_id", &columns.created_by_user_id},
                               std::pair{"updated_by_user_id", &columns.updated_by_user_id},
                               std::pair{"invoice_kind", &columns.invoice_kind}}) {
    auto exists = advisoryAnswer(probeColumn(deadline, pool, "invoices", name));
    if (!exists) return std::unexpected(exists.error());
    *present = *exists;
  }

  const Statement insert = buildInvoiceInsert(in, columns);
  auto row = pool.QueryRow(deadline, insert.sql, insert.params);
  if (!row) return std::unexpected(row.error());
  InvoiceCreated created;
  if (auto read = row->Scan(created.ID); !read) return std::unexpected(read.error());

  (void)RecomputeJobBilling(deadline, pool, in.OrgID, job_id);
  return created;
}

}  // namespace billing::models
