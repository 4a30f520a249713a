// Which organisations have work for a run: a recurring job due by the run's
// own selection, or a one-time billing group on an active, unlocked job.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "pg/deadline.h"
#include "pg/error.h"
#include "pg/pool.h"

namespace billing::models {

// The organisations with work today (the UTC date, YYYY-MM-DD), each once,
// in their ids' order (canonical text). A group's JSON is not decoded here:
// one bad value must not fail the list for everyone, so every organisation
// with a one-time group on an active, unlocked job is listed, and its own run
// finds what is due. Asks the catalogue first, as a run does: without
// jobs.billing_type no organisation has work.
[[nodiscard]] std::expected<std::vector<std::string>, pg::Error> OrganisationsWithWork(
    const pg::Deadline& deadline, pg::Pool& pool, std::string_view today);

// The organisations in the order one instance of several walks them: the
// whole list, started at an offset, so that instances started together do
// not queue for the same organisation's lock. "INDEX/COUNT" (such as "2/3")
// starts at that share of the list; any other name at a place its hash gives.
std::vector<std::string> InInstanceOrder(std::vector<std::string> orgs, std::string_view instance);

}  // namespace billing::models
