#include "models/create_invoice.h"

#include <string_view>
#include <vector>

#include "base/text.h"
#include "models/db_schema.h"
#include "models/job_billing_model.h"

namespace billing::models {
namespace {

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

// The job's client, or the empty text when it has none. A missing job or a
// refused lookup leaves the caller's value; only a lost connection is reported.
std::expected<void, pg::Error> InferClient(const pg::Deadline& deadline, pg::Pool& pool,
                                           const std::string& job_id, std::string& client_id) {
  auto has_column = FailureMeansNo(ProbeColumn(deadline, pool, "jobs", "client_id"));
  if (!has_column) return std::unexpected(has_column.error());
  if (!*has_column) return {};
  auto row = pool.QueryRow(
      deadline, "SELECT COALESCE(client_id::text,'') FROM jobs WHERE id::text=$1 LIMIT 1",
      {job_id});
  std::string client;
  if (!row) {
    if (row.error().lost()) return std::unexpected(row.error());
    return {};
  }
  if (row->Scan(client)) client_id = std::move(client);
  return {};
}

}  // namespace

Statement BuildInvoiceInsert(const CreateInvoiceInput& in, const InvoiceColumns& columns) {
  std::vector<std::string> names = {"org_id", "client_id",    "job_id",   "invoice_no",
                                    "period", "amount_cents", "currency", "raised_on",
                                    "due_on", "status"};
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
  pg::Params params = {in.org_id,       in.client_id, in.job_id,    in.invoice_no, in.period,
                       in.amount_cents, in.currency,  in.raised_on, in.due_on,     in.status};
  auto append = [&](bool present, std::string_view name, std::string_view cast,
                    std::string_view value) {
    if (!present) return;
    params.emplace_back(value);
    names.emplace_back(name);
    values.push_back("NULLIF($" + std::to_string(params.size()) + ",'')" + std::string(cast));
  };
  append(columns.billing_trigger, "billing_trigger", "", in.billing_trigger);
  append(columns.send_to_email, "send_to_email", "", in.send_to_email);
  append(columns.line_description, "line_description", "", in.line_description);
  append(columns.created_by_user_id, "created_by_user_id", "::uuid", in.actor_user_id);
  append(columns.updated_by_user_id, "updated_by_user_id", "::uuid", in.actor_user_id);
  std::string_view kind = TrimSpace(in.invoice_kind);
  append(columns.invoice_kind, "invoice_kind", "", kind.empty() ? "manual" : kind);
  return Statement{
      "INSERT INTO invoices (" + Join(names) + ") VALUES (" + Join(values) + ") RETURNING id::text",
      std::move(params)};
}

std::expected<InvoiceCreated, pg::Error> CreateInvoice(const pg::Deadline& deadline, pg::Pool& pool,
                                                       CreateInvoiceInput in) {
  if (in.currency.empty()) in.currency = "INR";
  if (in.status.empty()) in.status = "draft";
  const std::string job_id(TrimSpace(in.job_id));
  if (TrimSpace(in.client_id).empty() && !job_id.empty()) {
    if (auto ok = InferClient(deadline, pool, job_id, in.client_id); !ok) {
      return std::unexpected(ok.error());
    }
  }

  InvoiceColumns columns;
  for (auto [name, present] : {std::pair{"billing_trigger", &columns.billing_trigger},
                               std::pair{"send_to_email", &columns.send_to_email},
                               std::pair{"line_description", &columns.line_description},
                               std::pair{"created_by_user_id", &columns.created_by_user_id},
                               std::pair{"updated_by_user_id", &columns.updated_by_user_id},
                               std::pair{"invoice_kind", &columns.invoice_kind}}) {
    auto exists = FailureMeansNo(ProbeColumn(deadline, pool, "invoices", name));
    if (!exists) return std::unexpected(exists.error());
    *present = *exists;
  }

  const Statement insert = BuildInvoiceInsert(in, columns);
  auto row = pool.QueryRow(deadline, insert.sql, insert.params);
  if (!row) return std::unexpected(row.error());
  InvoiceCreated created;
  if (auto read = row->Scan(created.id); !read) return std::unexpected(read.error());

  (void)RecomputeJobBilling(deadline, pool, in.org_id, job_id);
  return created;
}

}  // namespace billing::models
