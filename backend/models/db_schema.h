// What the installed schema has: the model asks the catalogue before it
// relies on an optional column or table.
#pragma once

#include <expected>
#include <string_view>

#include "pg/deadline.h"
#include "pg/error.h"
#include "pg/pool.h"
#include "pg/session.h"

namespace billing::models {

// The catalogue questions, as statements: whether public.<table> has the
// column, whether the table exists in schema public. Names compare exactly,
// letter case included; what the role may not touch is not listed.
pg::Statement ColumnProbe(std::string_view table, std::string_view column);
pg::Statement TableProbe(std::string_view table);

// The answer of a "SELECT EXISTS(...)" statement, or why there is none: a
// failure is never taken for an answer.
[[nodiscard]] std::expected<bool, pg::Error> ExistsAnswer(const pg::Outcome& outcome);

// One probe on its own, on the session, its failure kept.
[[nodiscard]] std::expected<bool, pg::Error> ProbeColumn(const pg::Deadline& deadline,
                                                         pg::Session& session,
                                                         std::string_view table,
                                                         std::string_view column);
[[nodiscard]] std::expected<bool, pg::Error> ProbeTable(const pg::Deadline& deadline,
                                                        pg::Session& session,
                                                        std::string_view table);

// The same on a connection of the pool, its failure kept.
[[nodiscard]] std::expected<bool, pg::Error> AskCatalogue(const pg::Deadline& deadline,
                                                          pg::Pool& pool,
                                                          const pg::Statement& probe);

}  // namespace billing::models
