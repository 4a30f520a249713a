#include "models/db_schema.h"

namespace billing::models {
namespace {

std::expected<bool, pg::Error> AskExists(const pg::Deadline& deadline, pg::Pool& pool,
                                         std::string_view sql, const pg::Params& params) {
  auto row = pool.QueryRow(deadline, sql, params);
  if (!row) return std::unexpected(row.error());
  bool exists = false;
  if (auto read = row->Scan(exists); !read) return std::unexpected(read.error());
  return exists;
}

}  // namespace

std::expected<bool, pg::Error> ProbeColumn(const pg::Deadline& deadline, pg::Pool& pool,
                                           std::string_view table, std::string_view column) {
  return AskExists(deadline, pool,
                   "SELECT EXISTS ( SELECT 1 FROM information_schema.columns WHERE "
                   "table_schema='public' AND table_name=$1 AND column_name=$2 )",
                   {table, column});
}

std::expected<bool, pg::Error> ProbeTable(const pg::Deadline& deadline, pg::Pool& pool,
                                          std::string_view table) {
  return AskExists(deadline, pool,
                   "SELECT EXISTS ( SELECT 1 FROM information_schema.tables WHERE "
                   "table_schema='public' AND table_name=$1 )",
                   {table});
}

bool ColumnExists(const pg::Deadline& deadline, pg::Pool& pool, std::string_view table,
                  std::string_view column) {
  return ProbeColumn(deadline, pool, table, column).value_or(false);
}

bool TableExists(const pg::Deadline& deadline, pg::Pool& pool, std::string_view table) {
  return ProbeTable(deadline, pool, table).value_or(false);
}

std::expected<bool, pg::Error> FailureMeansNo(std::expected<bool, pg::Error> answer) {
  if (answer) return *answer;
  if (answer.error().lost()) return std::unexpected(answer.error());
  return false;
}

}  // namespace billing::models
