/*
 * Writes one invoice, with an optional update of its job and optional recomputations of the
 * billing figures, in a single transaction. ReadColumns must come first, since the text of the
 * INSERT depends on which optional columns exist and its client may come from the job;
 * BuildInvoiceInsert then makes the statement, and RunWrites sends it, checks the answers and
 * commits. A failed insert or job update undoes everything, while figures that cannot be worked
 * out or written are only noted in the result. The RaiseInvoice that takes a session opens the
 * transaction itself and may try a second time.
 */
#include "models/create_invoice.h"

#include <string_view>
#include <vector>

#include "base/text.h"
#include "models/db_schema.h"

namespace billing::models {
// The names, values and params must stay in step: the ten fixed columns use $1 to $10 in the order
// of params. NULLIF turns an empty text into NULL, without which the casts to uuid and date would
// fail on it.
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
  // Adds an optional column only if the table has it. The parameter goes in before its placeholder
  // is written, so the new size is its number: the first column present gets $11, whichever it is,
  // and absent ones leave no gap.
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
  // A kind that is empty or only blanks is stored as manual, so this column is not left NULL by
  // the NULLIF.
  std::string_view kind = TrimSpace(in.invoice_kind);
  append(columns.invoice_kind, "invoice_kind", "", kind.empty() ? "manual" : kind);
  return pg::Statement::Query("INSERT INTO invoices (" + JoinWith(names, ", ") + ") VALUES (" +
                                  JoinWith(values, ", ") + ") RETURNING id::text",
                              std::move(params));
}

namespace {

// Comparing the id as text lets a malformed job id match no row instead of failing a cast and the
// transaction with it. A job without a client gives an empty text, which the insert turns back
// into NULL.
constexpr std::string_view kClientLookupSql =
    "SELECT COALESCE(client_id::text,'') FROM jobs WHERE id::text=$1 LIMIT 1";
constexpr const char* kFiguresSavepoint = "billing_figures";

// The optional columns of invoices, in the order they are probed.
constexpr const char* kOptionalColumns[] = {"billing_trigger",    "send_to_email",
                                            "line_description",   "created_by_user_id",
                                            "updated_by_user_id", "invoice_kind"};

// The first error of a call that is not a mere skip; the first error of all
// when every one is.
pg::Error FirstError(const std::vector<pg::Outcome>& out) {
  std::optional<pg::Error> skipped;
  for (const pg::Outcome& o : out) {
    if (o) continue;
    if (!pg::IsSkipped(o)) return o.error();
    if (!skipped) skipped = o.error();
  }
  // With no error in the list the result is still a skip error, so a caller has something to
  // report.
  return skipped.value_or(pg::Error::Skipped());
}

// Sets fee_at to the index of the fee read, with the savepoint just before it and the billed read
// just after. Behind an insert and a job update these are 2, 3 and 4, and fee_at is 3.
void AppendReads(std::vector<pg::Statement>& batch, std::string_view org_id,
                 std::string_view job_id, std::size_t& fee_at) {
  batch.push_back(pg::Statement::Savepoint(kFiguresSavepoint));
  fee_at = batch.size();
  batch.push_back(FeeRead(org_id, job_id));
  batch.push_back(BilledRead(org_id, job_id));
}

bool IsSavepointStep(const pg::Statement& st) {
  return st.kind == pg::Statement::Kind::kRollbackTo || st.kind == pg::Statement::Kind::kRelease ||
         st.kind == pg::Statement::Kind::kSavepoint;
}

// The writes of one invoice in its transaction, and its end. On failure the
// transaction has ended (rolled back), unless its COMMIT is in doubt.
std::expected<InvoiceCreated, InvoiceFailure> RunWrites(InvoiceTransaction& tx,
                                                        const InvoiceUnit& unit,
                                                        const pg::Statement& insert,
                                                        const std::string& job_id,
                                                        InvoiceUnitResult& result) {
  const std::string& org_id = unit.input.org_id;
  // Rolls back only an open transaction: one that has ended or is in doubt has nothing left to
  // undo from here.
  auto fail = [&](InvoiceStep step, pg::Error e) -> std::unexpected<InvoiceFailure> {
    if (tx.state() == InvoiceTransaction::State::kOpen) tx.RollBack();
    return std::unexpected(InvoiceFailure{step, std::move(e)});
  };
  const int recomputations = job_id.empty() ? 0 : unit.recomputations;

  // The insert and the job's update first: their answers come back before
  // the COMMIT goes out.
  std::vector<pg::Statement> batch = {insert};
  std::optional<std::size_t> job_update_at;
  if (unit.job_update) {
    job_update_at = batch.size();
    batch.push_back(*unit.job_update);
  }
  std::size_t fee_at = 0;
  if (recomputations > 0) AppendReads(batch, org_id, job_id, fee_at);
  // An insert with nothing to follow it goes out together with its COMMIT, in one call. With a job
  // update the COMMIT has to wait, because the number of rows changed is checked first.
  const bool alone = recomputations == 0 && !unit.job_update;
  std::vector<pg::Outcome> out = alone ? tx.Commit(batch) : tx.Run(batch);
  if (!out[0]) return fail(InvoiceStep::kInsert, out[0].error());
  InvoiceCreated created;
  if (auto read = out[0]->RowCount() < 1
                      ? std::expected<void, pg::Error>(std::unexpected(pg::Error::NoRows()))
                      : out[0]->ScanRow(0, created.id);
      !read) {
    return fail(InvoiceStep::kInsert, read.error());
  }
  if (job_update_at) {
    const pg::Outcome& moved = out[*job_update_at];
    if (!moved) return fail(InvoiceStep::kDateMove, moved.error());
    // No row or several rows changed undoes the invoice too, so the invoice and the job's update
    // stand or fall together.
    if (const std::int64_t rows = moved->AffectedRows(); rows != 1) {
      return fail(InvoiceStep::kDateMove,
                  pg::Error::Client("it changed " + std::to_string(rows) +
                                    " rows of jobs, not one (a trigger on jobs?)"));
    }
  }

  // Each round decides on the figures read by the call before it. With two recomputations there
  // are three calls: the insert and first reads, then the first figures with the second reads,
  // then the second figures with the COMMIT.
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
    // ROLLBACK TO keeps the savepoint itself, so the release is right after a failed read as well,
    // and savepoints of one name do not pile up over the rounds.
    batch.push_back(pg::Statement::Release(kFiguresSavepoint));
    const bool last = r == recomputations;
    if (!last) AppendReads(batch, org_id, job_id, fee_at);
    out = last ? tx.Commit(batch) : tx.Run(batch);
    if (update_at && !out[*update_at] && !pg::IsSkipped(out[*update_at]) && !tx.session().lost() &&
        tx.state() == InvoiceTransaction::State::kOpen) {
      // The figures could not be written: the invoice stands without them.
      result.figures.push_back(FiguresProblem{false, out[*update_at].error()});
      // The rollback takes the failed update's place in the batch and the whole batch is sent
      // again. As no index shifts, fee_at still points at the next round's reads.
      batch[*update_at] = pg::Statement::RollbackTo(kFiguresSavepoint);
      out = last ? tx.Commit(batch) : tx.Run(batch);
    }
    if (!last && tx.session().lost()) return fail(InvoiceStep::kCommit, *tx.session().lost());
    if (last) break;
    // Only savepoint steps are fatal here. A failed read is left in out for DecideFigures to judge
    // in the next round.
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (IsSavepointStep(batch[i]) && !out[i]) return fail(InvoiceStep::kCommit, FirstError(out));
    }
  }
  if (recomputations == 0 && !alone) out = tx.Commit({});

  switch (tx.state()) {
    case InvoiceTransaction::State::kCommitted:
      return created;
    case InvoiceTransaction::State::kInDoubt:
      // The COMMIT may or may not have taken effect, so the new id is handed back beside the
      // error, and its presence keeps the invoice from being tried again.
      result.in_doubt = created;
      return std::unexpected(InvoiceFailure{InvoiceStep::kCommit, out.back().error()});
    case InvoiceTransaction::State::kRolledBack:
      // A COMMIT that fails has ended the transaction already.
      return std::unexpected(InvoiceFailure{InvoiceStep::kCommit, FirstError(out)});
    case InvoiceTransaction::State::kOpen:
      break;
  }
  // A savepoint statement before the COMMIT failed, and the server skipped the rest.
  return fail(InvoiceStep::kCommit, FirstError(out));
}

// What the catalogue says of the columns the insert may write, remembered
// where the unit says so. Fails as the probes fail.
std::expected<void, InvoiceFailure> ReadColumns(InvoiceTransaction& tx, InvoiceUnit& unit,
                                                const std::string& job_id,
                                                InvoiceColumns& columns) {
  CreateInvoiceInput& in = unit.input;
  InvoiceProbes* remembered = unit.remembered;
  // Answers the run has already stand for remembered ones: nothing is asked.
  InvoiceProbes known;
  if (unit.known != nullptr) {
    // The run's answers take precedence over unit.remembered. They are copied, so anything still
    // asked for below is noted in the local copy and not in the caller's.
    known = *unit.known;
    remembered = &known;
  }
  auto fail = [](InvoiceStep step, pg::Error e) {
    return std::unexpected(InvoiceFailure{step, std::move(e)});
  };
  // The client comes from the job when none is given and jobs has the column.
  bool look_up_client = false;
  if (TrimSpace(in.client_id).empty() && !job_id.empty()) {
    if (remembered && remembered->jobs_client_id) {
      look_up_client = *remembered->jobs_client_id;
    } else {
      // This probe needs a call of its own before the lookup: a SELECT naming a column that jobs
      // lacks would fail the transaction.
      const pg::Statement probe = ColumnProbe("jobs", "client_id");
      auto answer = ExistsAnswer(tx.Run(std::span(&probe, 1))[0]);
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
  std::vector<pg::Outcome> out = tx.Run(reads);
  // Walks the answers in the order the reads were added: with a client lookup it is answer 0 and
  // the probes are 1 to 6, without one they are 0 to 5.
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
  // This order must match kOptionalColumns, or one column's answer would set another's flag and
  // the insert could name a column that does not exist.
  for (bool* present :
       {&columns.billing_trigger, &columns.send_to_email, &columns.line_description,
        &columns.created_by_user_id, &columns.updated_by_user_id, &columns.invoice_kind}) {
    auto answer = ExistsAnswer(out[next++]);
    if (!answer) return fail(InvoiceStep::kColumnProbe, answer.error());
    *present = *answer;
  }
  // Stored only once all the probes have answered, so a set read halfway is not remembered.
  if (remembered) remembered->columns = columns;
  return {};
}

}  // namespace

InvoiceUnitResult RaiseInvoice(InvoiceTransaction& tx, InvoiceUnit unit) {
  InvoiceUnitResult result;
  CreateInvoiceInput& in = unit.input;
  // Currency and status are bound without NULLIF, so an empty text would otherwise reach the
  // insert as it is.
  if (in.currency.empty()) in.currency = "INR";
  if (in.status.empty()) in.status = "draft";
  const std::string job_id(TrimSpace(in.job_id));

  InvoiceColumns columns;
  if (auto read = ReadColumns(tx, unit, job_id, columns); !read) {
    // A failed read fails the transaction: it ends here.
    tx.RollBack();
    result.created = std::unexpected(read.error());
    return result;
  }
  const pg::Statement insert = BuildInvoiceInsert(in, columns);
  result.created = RunWrites(tx, unit, insert, job_id, result);
  return result;
}

// Makes at most two attempts, each in a new transaction. The unit is passed by value, so a client
// looked up in the first attempt does not carry over, but probe answers kept through
// unit.remembered do.
InvoiceUnitResult RaiseInvoice(const pg::Deadline& deadline, pg::Session& session,
                               InvoiceUnit unit) {
  const pg::Statement begin = pg::Statement::Begin();
  for (int attempt = 1;; ++attempt) {
    InvoiceTransaction tx = InvoiceTransaction::Open(session, deadline, std::span(&begin, 1));
    InvoiceUnitResult result;
    if (!tx.opening()[0]) {
      result.created =
          std::unexpected(InvoiceFailure{InvoiceStep::kCommit, tx.opening()[0].error()});
      return result;
    }
    result = RaiseInvoice(tx, unit);
    // A second attempt needs a live session and an error that a fresh transaction may get past. An
    // invoice in doubt is not tried again, since the first may exist and a second would bill the
    // item twice.
    const bool again = !result.created && !result.in_doubt && attempt == 1 && !session.lost() &&
                       (pg::IsRetryableTransaction(result.created.error().error) ||
                        pg::IsStalePlan(result.created.error().error));
    if (!again) return result;
  }
}

}  // namespace billing::models
