#include "models/create_invoice.h"

#include <string_view>
#include <vector>

#include "base/text.h"
#include "models/db_schema.h"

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

}  // namespace

pg::Statement BuildInvoiceInsert(const CreateInvoiceInput& in, const InvoiceColumns& columns) {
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
  return pg::Statement::Query(
      "INSERT INTO invoices (" + Join(names) + ") VALUES (" + Join(values) + ") RETURNING id::text",
      std::move(params));
}

namespace {

constexpr std::string_view kClientLookupSql =
    "SELECT COALESCE(client_id::text,'') FROM jobs WHERE id::text=$1 LIMIT 1";
constexpr const char* kFiguresSavepoint = "billing_figures";

// The optional columns of invoices, in the order they are probed.
constexpr const char* kOptionalColumns[] = {"billing_trigger",    "send_to_email",
                                            "line_description",   "created_by_user_id",
                                            "updated_by_user_id", "invoice_kind"};

bool Skipped(const pg::Outcome& o) { return !o && o.error().kind == pg::ErrorKind::kSkipped; }

// The first error of a call that is not a mere skip; the first error of all
// when every one is.
pg::Error FirstError(const std::vector<pg::Outcome>& out) {
  std::optional<pg::Error> skipped;
  for (const pg::Outcome& o : out) {
    if (o) continue;
    if (!Skipped(o)) return o.error();
    if (!skipped) skipped = o.error();
  }
  return skipped.value_or(pg::Error::Skipped());
}

// Where the last call of a transaction keeps its end.
struct Ending {
  std::optional<std::size_t> last, commit;
  std::size_t then = 0;  // where the statements sent after the COMMIT begin
};

void AppendEnding(std::vector<pg::Statement>& batch, const InvoiceUnit& unit, Ending& at) {
  if (unit.last) {
    at.last = batch.size();
    batch.push_back(*unit.last);
  }
  at.commit = batch.size();
  batch.push_back(pg::Statement::Commit());
  at.then = batch.size();
  batch.insert(batch.end(), unit.then.begin(), unit.then.end());
}

// The outcomes of what was sent after the COMMIT.
std::vector<pg::Outcome> ThenOf(std::vector<pg::Outcome>& out, const Ending& at) {
  if (!at.commit || at.then >= out.size()) return {};
  return {std::make_move_iterator(out.begin() + static_cast<std::ptrdiff_t>(at.then)),
          std::make_move_iterator(out.end())};
}

void AppendReads(std::vector<pg::Statement>& batch, std::string_view org_id,
                 std::string_view job_id, std::size_t& fee_at) {
  batch.push_back(pg::Statement::Savepoint(kFiguresSavepoint));
  fee_at = batch.size();
  batch.push_back(FeeRead(org_id, job_id));
  batch.push_back(BilledRead(org_id, job_id));
}

// The transaction of one invoice (begun here, unless the caller has begun
// it). On failure it has been rolled back.
std::expected<InvoiceCreated, InvoiceFailure> RunTransaction(
    const pg::Deadline& deadline, pg::Session& session, const InvoiceUnit& unit,
    const pg::Statement& insert, const std::string& job_id, InvoiceUnitResult& result) {
  const std::string& org_id = unit.input.org_id;
  auto fail = [&](InvoiceStep step, pg::Error e) -> std::unexpected<InvoiceFailure> {
    if (!session.lost()) {
      const pg::Statement rollback = pg::Statement::Rollback();
      (void)session.Run(deadline, std::span(&rollback, 1));
    }
    return std::unexpected(InvoiceFailure{step, std::move(e)});
  };
  const int recomputations = job_id.empty() ? 0 : unit.recomputations;

  std::vector<pg::Statement> batch;
  if (!unit.opened) batch.push_back(pg::Statement::Begin());
  const std::size_t insert_at = batch.size();
  batch.push_back(insert);
  std::size_t fee_at = 0;
  Ending at;
  if (recomputations > 0) {
    AppendReads(batch, org_id, job_id, fee_at);
  } else {
    AppendEnding(batch, unit, at);
  }
  std::vector<pg::Outcome> out = session.Run(deadline, batch);
  if (!unit.opened && !out[0]) return fail(InvoiceStep::kCommit, out[0].error());
  if (!out[insert_at]) return fail(InvoiceStep::kInsert, out[insert_at].error());
  InvoiceCreated created;
  if (auto read = out[insert_at]->RowCount() < 1
                      ? std::expected<void, pg::Error>(std::unexpected(pg::Error::NoRows()))
                      : out[insert_at]->ScanRow(0, created.id);
      !read) {
    return fail(InvoiceStep::kInsert, read.error());
  }

  for (int r = 1; r <= recomputations; ++r) {
    if (!out[fee_at - 1]) return fail(InvoiceStep::kCommit, out[fee_at - 1].error());
    FiguresDecision d = DecideFigures(org_id, job_id, out[fee_at], out[fee_at + 1]);
    if (d.problem) result.figures.push_back(*d.problem);
    batch.clear();
    // A read that failed on the server failed the transaction: back to the
    // savepoint, and the invoice stands without these figures.
    if (d.failed_on_server) batch.push_back(pg::Statement::RollbackTo(kFiguresSavepoint));
    std::optional<std::size_t> update_at;
    if (d.update) {
      update_at = batch.size();
      batch.push_back(*std::move(d.update));
    }
    batch.push_back(pg::Statement::Release(kFiguresSavepoint));
    const bool last = r == recomputations;
    if (last) {
      AppendEnding(batch, unit, at);
    } else {
      AppendReads(batch, org_id, job_id, fee_at);
    }
    out = session.Run(deadline, batch);
    if (update_at && !out[*update_at] && !Skipped(out[*update_at]) && !session.lost()) {
      // The figures could not be written: the invoice stands without them.
      result.figures.push_back(FiguresProblem{false, out[*update_at].error()});
      batch[*update_at] = pg::Statement::RollbackTo(kFiguresSavepoint);
      out = session.Run(deadline, batch);
    }
    // A COMMIT that succeeded stands, whatever became of the session after it.
    const bool committed = last && out[*at.commit].has_value();
    if (session.lost() && !committed) return fail(InvoiceStep::kCommit, *session.lost());
    // The savepoint statements themselves.
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const pg::Statement::Kind kind = batch[i].kind;
      if ((kind == pg::Statement::Kind::kRollbackTo || kind == pg::Statement::Kind::kRelease ||
           kind == pg::Statement::Kind::kSavepoint) &&
          !out[i]) {
        result.then = ThenOf(out, at);
        return fail(InvoiceStep::kCommit, FirstError(out));
      }
    }
  }

  result.then = ThenOf(out, at);
  if (at.last && !out[*at.last]) return fail(InvoiceStep::kDateMove, out[*at.last].error());
  if (!out[*at.commit]) {
    if (Skipped(out[*at.commit])) return fail(InvoiceStep::kCommit, FirstError(out));
    // A COMMIT that fails has ended the transaction already.
    return std::unexpected(InvoiceFailure{InvoiceStep::kCommit, out[*at.commit].error()});
  }
  return created;
}

// What the catalogue says of the columns the insert may write, remembered
// where the unit says so. Fails as the probes fail.
std::expected<void, InvoiceFailure> ReadColumns(const pg::Deadline& deadline, pg::Session& session,
                                                InvoiceUnit& unit, const std::string& job_id,
                                                InvoiceColumns& columns) {
  CreateInvoiceInput& in = unit.input;
  InvoiceProbes* remembered = unit.remembered;
  auto fail = [](InvoiceStep step, pg::Error e) {
    return std::unexpected(InvoiceFailure{step, std::move(e)});
  };
  // The client comes from the job when none is given and jobs has the column.
  bool look_up_client = false;
  if (TrimSpace(in.client_id).empty() && !job_id.empty()) {
    if (remembered && remembered->jobs_client_id) {
      look_up_client = *remembered->jobs_client_id;
    } else {
      const pg::Statement probe = ColumnProbe("jobs", "client_id");
      auto answer = ExistsAnswer(session.Run(deadline, std::span(&probe, 1))[0]);
      if (!answer) return fail(InvoiceStep::kColumnProbe, answer.error());
      look_up_client = *answer;
      if (remembered) remembered->jobs_client_id = look_up_client;
    }
  }
  const bool probe_columns = !remembered || !remembered->columns;
  std::vector<pg::Statement> reads;
  if (look_up_client)
    reads.push_back(pg::Statement::Query(std::string(kClientLookupSql), {job_id}));
  if (probe_columns) {
    for (const char* column : kOptionalColumns) reads.push_back(ColumnProbe("invoices", column));
  }
  if (reads.empty()) {
    columns = *remembered->columns;
    return {};
  }
  std::vector<pg::Outcome> out = session.Run(deadline, reads);
  std::size_t next = 0;
  if (look_up_client) {
    const pg::Outcome& row = out[next++];
    if (!row) return fail(InvoiceStep::kClientLookup, row.error());
    if (row->RowCount() > 0) {  // no such job: the client stays as given
      std::string client;
      if (auto read = row->ScanRow(0, client); !read) {
        return fail(InvoiceStep::kClientLookup, read.error());
      }
      in.client_id = std::move(client);
    }
  }
  if (!probe_columns) {
    columns = *remembered->columns;
    return {};
  }
  for (bool* present :
       {&columns.billing_trigger, &columns.send_to_email, &columns.line_description,
        &columns.created_by_user_id, &columns.updated_by_user_id, &columns.invoice_kind}) {
    auto answer = ExistsAnswer(out[next++]);
    if (!answer) return fail(InvoiceStep::kColumnProbe, answer.error());
    *present = *answer;
  }
  if (remembered) remembered->columns = columns;
  return {};
}

}  // namespace

InvoiceUnitResult RaiseInvoice(const pg::Deadline& deadline, pg::Session& session,
                               InvoiceUnit unit) {
  InvoiceUnitResult result;
  CreateInvoiceInput& in = unit.input;
  if (in.currency.empty()) in.currency = "INR";
  if (in.status.empty()) in.status = "draft";
  const std::string job_id(TrimSpace(in.job_id));

  InvoiceColumns columns;
  if (auto read = ReadColumns(deadline, session, unit, job_id, columns); !read) {
    // A failed read fails a transaction the caller has begun: it ends here.
    if (session.InTransaction() && !session.lost()) {
      const pg::Statement rollback = pg::Statement::Rollback();
      (void)session.Run(deadline, std::span(&rollback, 1));
    }
    result.created = std::unexpected(read.error());
    return result;
  }
  const pg::Statement insert = BuildInvoiceInsert(in, columns);
  for (int attempt = 1;; ++attempt) {
    result.figures.clear();
    result.then.clear();
    auto created = RunTransaction(deadline, session, unit, insert, job_id, result);
    const bool again = !created && !unit.opened && attempt == 1 && !session.lost() &&
                       (pg::IsRetryableTransaction(created.error().error) ||
                        pg::IsStalePlan(created.error().error));
    if (!again) {
      result.created = std::move(created);
      return result;
    }
  }
}

}  // namespace billing::models
