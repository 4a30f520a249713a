// What the installed schema has: the model asks the catalogue before it
// relies on an optional column or table.
#pragma once

#include <expected>
#include <string_view>

#include "pg/deadline.h"
#include "pg/error.h"
#include "pg/pool.h"

namespace billing::models {

// Whether public.<table> has the column (names compared exactly, letter case
// included). Any failure, a passed deadline included, answers false.
bool ColumnExists(const pg::Deadline& deadline, pg::Pool& pool, std::string_view table,
                  std::string_view column);

// Whether the table exists in schema public. Any failure answers false.
bool TableExists(const pg::Deadline& deadline, pg::Pool& pool, std::string_view table);

// The same questions with the failure kept, for callers that must tell a lost
// connection apart from an absent column.
std::expected<bool, pg::Error> ProbeColumn(const pg::Deadline& deadline, pg::Pool& pool,
                                           std::string_view table, std::string_view column);
std::expected<bool, pg::Error> ProbeTable(const pg::Deadline& deadline, pg::Pool& pool,
                                          std::string_view table);

// Advisory reads (probes, duplicate checks, the client lookup) count a failure
// as "no", except a lost connection: the run must not go on as if the server
// had answered.
std::expected<bool, pg::Error> FailureMeansNo(std::expected<bool, pg::Error> answer);

}  // namespace billing::models
