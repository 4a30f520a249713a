/*
 * Asks the catalogue whether a table or column exists in schema public and turns the reply into a
 * bool or an error. ColumnProbe and TableProbe build the statements, which a caller may send on
 * its own; ProbeColumn and ProbeTable send them on a session and read the reply through
 * ExistsAnswer, and AskCatalogue does the like on a pool. Nothing is remembered between calls, so
 * each answer reflects the schema at that moment.
 */
#include "models/db_schema.h"

#include <string>

namespace billing::models {
namespace {

// EXISTS yields one row whether or not the column is there, so absence arrives as false and not as
// an empty result.
constexpr std::string_view kColumnProbeSql =
    "SELECT EXISTS ( SELECT 1 FROM information_schema.columns WHERE "
    "table_schema='public' AND table_name=$1 AND column_name=$2 )";
constexpr std::string_view kTableProbeSql =
    "SELECT EXISTS ( SELECT 1 FROM information_schema.tables WHERE "
    "table_schema='public' AND table_name=$1 )";

std::expected<bool, pg::Error> RunAlone(const pg::Deadline& deadline, pg::Session& session,
                                        pg::Statement statement) {
  // Sends a batch of one. Reading out[0] relies on Run giving an outcome for the statement even
  // when it failed.
  std::vector<pg::Outcome> out = session.Run(deadline, std::span(&statement, 1));
  return ExistsAnswer(out[0]);
}

}  // namespace

pg::Statement ColumnProbe(std::string_view table, std::string_view column) {
  return pg::Statement::Query(std::string(kColumnProbeSql), {table, column});
}

pg::Statement TableProbe(std::string_view table) {
  return pg::Statement::Query(std::string(kTableProbeSql), {table});
}

std::expected<bool, pg::Error> ExistsAnswer(const pg::Outcome& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  // An EXISTS query has a row to give, so an empty result is an error here and must not pass for
  // "absent".
  if (outcome->RowCount() < 1) return std::unexpected(pg::Error::NoRows());
  bool exists = false;
  if (auto read = outcome->ScanRow(0, exists); !read) return std::unexpected(read.error());
  return exists;
}

std::expected<bool, pg::Error> ProbeColumn(const pg::Deadline& deadline, pg::Session& session,
                                           std::string_view table, std::string_view column) {
  return RunAlone(deadline, session, ColumnProbe(table, column));
}

std::expected<bool, pg::Error> ProbeTable(const pg::Deadline& deadline, pg::Session& session,
                                          std::string_view table) {
  return RunAlone(deadline, session, TableProbe(table));
}

std::expected<bool, pg::Error> AskCatalogue(const pg::Deadline& deadline, pg::Pool& pool,
                                            const pg::Statement& probe) {
  auto row = pool.QueryRow(deadline, probe.sql, probe.params);
  if (!row) return std::unexpected(row.error());
  bool exists = false;
  if (auto read = row->Scan(exists); !read) return std::unexpected(read.error());
  return exists;
}

}  // namespace billing::models
