// A job's billing figures: its billed total (sent, paid and overdue invoices)
// and the budget left of its agreed fee, as statements and the rule that
// turns what they read into what is written.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pg/deadline.h"
#include "pg/error.h"
#include "pg/session.h"

namespace billing::models {

pg::Statement FeeRead(std::string_view org_id, std::string_view job_id);
pg::Statement BilledRead(std::string_view org_id, std::string_view job_id);
pg::Statement FiguresUpdate(std::string_view org_id, std::string_view job_id,
                            std::int64_t billed_cents, std::int64_t left_cents);

// Why a recomputation wrote nothing while the job exists.
struct FiguresProblem {
  bool null_fee = false;  // the job's agreed fee is NULL
  pg::Error error;
};

// What one recomputation's two reads come to.
struct FiguresDecision {
  std::optional<pg::Statement> update;    // the figures to write
  std::optional<FiguresProblem> problem;  // why none are written (a job that is not there is none)
  bool failed_on_server = false;          // a read failed on the server: its transaction failed
};

// From the fee read and the billed-total read (sent together, before the fee
// was known): no job, nothing; a fee that cannot be read or a billed total
// that cannot be read, nothing written; else the billed total and the budget
// left (never below 0).
FiguresDecision DecideFigures(std::string_view org_id, std::string_view job_id,
                              const pg::Outcome& fee, const pg::Outcome& billed);

// One recomputation on its own: derives the job's billed total and the
// budget left of its agreed fee, and writes both back. A blank job id, or a
// job the organisation does not have, changes nothing. Reports a fee or a
// billed total that cannot be read (a NULL fee included), and a failed
// update; nothing is written then. (An invoice's own transaction runs the
// same statements inside it, with a savepoint.)
[[nodiscard]] std::expected<void, pg::Error> RecomputeJobBilling(const pg::Deadline& deadline,
                                                                 pg::Session& session,
                                                                 std::string_view org_id,
                                                                 std::string_view job_id);

}  // namespace billing::models
