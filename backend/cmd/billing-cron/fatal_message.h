// The last line of a run that failed: what happened, in the operator's terms.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "models/run_observer.h"

namespace billing::cmd {

struct RunContext {
  std::string_view org_id;
  std::string_view db_name;
  std::string_view db_user;
  std::chrono::seconds run_timeout;
};

// "billing-cron: " and what ended the run: the wrong database (a missing
// table), waiting for another run of the organisation, the run's own
// deadline (and where it fell), or the server's or the layer's own words.
std::string FatalMessage(const models::RunFailure& failure, const RunContext& run);

}  // namespace billing::cmd
