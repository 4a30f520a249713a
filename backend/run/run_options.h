// How an organisation's run goes about its work.
#pragma once

#include <chrono>
#include <memory>

#include "models/org_list.h"
#include "models/schema_answers.h"

namespace billing::run {

// How a run goes about its work; the defaults are those of a run on a
// direct connection.
struct RunOptions {
  // Whether the run holds the organisation's session-level lock from start
  // to end, so that runs of one organisation take turns instead of doing the
  // same work. Each invoice is billed once either way: its own transaction
  // locks its job's row, reads the job again and looks for an earlier
  // invoice. Behind a transaction pooler a session-level lock means nothing.
  bool take_run_lock = true;
  // How long an invoice's transaction waits for its job's row (and its
  // groups') while another session holds it; past that the item is passed
  // over (a later run bills it). Zero: not at all (NOWAIT), the item left to
  // that session.
  std::chrono::milliseconds job_lock_wait{5000};
  // Whether the invoices' catalogue probes are asked once by each session
  // and their answers remembered (else every invoice asks again).
  bool remember_probes = false;
  // Whether a lost session is replaced and the run carried on (not in a
  // dry run: it moves no dates, and would show recurring items twice).
  bool reconnect = true;
  // Whether a server found read-only in the middle of the run ends its
  // session, to be reconnected (a failover can leave a demoted primary
  // answering); else an invoice it refuses is refused.
  bool read_only_ends_session = false;
  // Whether the organisation's lock is only tried for, whatever the
  // session's way of locking: taking it again after a reconnection, when
  // another run may have taken the organisation meanwhile.
  bool lock_only_once = false;
  // A run of many: the catalogue's answers, asked once for the whole run and
  // shared by every organisation's run, which then asks no probe and sends
  // its lock and its selections together. None: a run of one organisation,
  // which asks its probes on its way, in its fixed order.
  std::shared_ptr<models::SharedSchema> schema;
  // What the list of organisations with work said of each (--all-orgs): a
  // selection it says is empty is not sent. With schema only.
  std::shared_ptr<const models::KnownWork> known_work;
};

}  // namespace billing::run
