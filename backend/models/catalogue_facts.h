// Reading what the preflight check needs to know from the server: its state,
// the tables and columns a run uses with the role's rights on them, what
// fills invoices.id, and who holds the organisation's run lock.
#pragma once

#include <expected>
#include <string_view>

#include "models/run_requirements.h"
#include "pg/deadline.h"
#include "pg/error.h"
#include "pg/pool.h"

namespace billing::models {

// Plain reads of the catalogue and the statistics views on pooled
// connections: nothing is written and no lock is taken. The tables' and
// optional columns' presence is asked with the run's own probes, so that
// "absent" means what it means to a run. Any failure is returned as it is.
std::expected<CatalogueFacts, pg::Error> ReadCatalogueFacts(const pg::Deadline& deadline,
                                                            pg::Pool& pool,
                                                            std::string_view org_id);

// The columns' facts from the JSON array the server builds for them, in the
// order of the names asked for; an error for text of another shape.
std::expected<std::vector<ColumnFacts>, std::string> ParseColumnFacts(std::string_view json);
// invoices.id's sequences from the JSON array the server builds for them.
std::expected<std::vector<IdDefaultFacts::Sequence>, std::string> ParseSequences(
    std::string_view json);

}  // namespace billing::models
