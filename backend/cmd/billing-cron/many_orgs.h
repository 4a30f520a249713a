// A run of many organisations, as the command tells it: one summary line per
// organisation on standard output as each one's run ends, its lines on
// standard error naming it, its metrics file; then a line with the totals.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/billing-cron/args.h"
#include "cmd/billing-cron/run_settings.h"
#include "cmd/billing-cron/standard_streams.h"
#include "run/organisations_run.h"
#include "pg/deadline.h"
#include "pg/pool.h"
#include "pg/stop.h"

namespace billing::cmd {

struct ManyOrgsRun {
  std::vector<std::string> orgs;  // in the order this instance walks them
  std::string actor_user_id;
  std::string db_name, db_user;  // for the line of a run that finds no table
  bool dry_run = false;
  Format format = Format::kText;
  RunSettings settings;
  run::OrganisationsRunOptions options;
};

// Bills the organisations and returns the exit status: 0 when every
// organisation's run finished with nothing refused (those another run held
// are skipped, and fine), 1 otherwise. A stop request ends the process by its
// signal, once the runs going have finished their open invoices.
int BillManyOrganisations(const pg::Deadline& deadline, pg::Pool& pool, const ManyOrgsRun& run,
                          const pg::StopSignal& stop, const ClosedStreams& closed);

// The text of an --orgs-from file ("-": standard input), at most 16 MiB.
std::expected<std::string, std::string> ReadOrgListFile(const std::string& path);

// The organisations an --orgs-from file lists: one id a line, trimmed; blank
// lines and lines starting with "#" skipped. Pure: reads the text given.
std::vector<std::string> ParseOrgList(std::string_view text);

}  // namespace billing::cmd
