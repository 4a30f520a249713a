#include "run/organisation_run.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "models/due_items.h"
#include "models/item_billing.h"
#include "run/item_queue.h"
#include "run/run_lock.h"
#include "run/session_biller.h"

namespace billing::run {
namespace {

// How long a run that reconnected keeps trying for the organisation's lock
// before it leaves the organisation to the run that holds it: its own lost
// session may hold it until the server has ended that session's backend.
constexpr std::chrono::milliseconds kRetakeGrace{5000};

}  // namespace

// What the sessions billing one organisation share.
struct OrganisationRun::State {
  State(const pg::Deadline& org_deadline, const pg::Deadline& run_of_all, pg::Pool& run_pool,
        std::string org, std::string actor, models::RunObserver& run_observer,
        const Clock& run_clock, const RunOptions& run_options, InDoubtLedger* ledger)
      : deadline(org_deadline.OnStopRequest(pg::Deadline::OnStop::kEndNow)),
        work(org_deadline.OnStopRequest(pg::Deadline::OnStop::kGrace)),
        whole_run(run_of_all),
        pool(run_pool),
        org_id(std::move(org)),
        actor_user_id(std::move(actor)),
        observer(run_observer),
        clock(run_clock),
        options(run_options),
        queue(deadline, pool, org_id, observer),
        in_doubt(ledger != nullptr ? *ledger : own_in_doubt),
        settles_in_doubt(ledger == nullptr) {}

  const pg::Deadline deadline;   // the lock, probes and selections: a stop ends them at once
  const pg::Deadline work;       // an invoice's statements: a stop leaves them a moment
  const pg::Deadline whole_run;  // the run of every organisation's, for letting the lock go
  pg::Pool& pool;
  const std::string org_id;
  const std::string actor_user_id;
  models::RunObserver& observer;
  const Clock& clock;
  const RunOptions options;
  ItemQueue queue;
  std::atomic<std::int64_t> raised{0};
  InDoubtLedger own_in_doubt;
  InDoubtLedger& in_doubt;
  const bool settles_in_doubt;

  std::mutex mu;  // guards what follows
  bool opened = false;
  bool lock_held = false;
  std::string today, period;  // UTC, as the run began
};

OrganisationRun::OrganisationRun(const pg::Deadline& deadline, const pg::Deadline& whole_run,
                                 pg::Pool& pool, std::string_view org_id,
                                 std::string_view actor_user_id, models::RunObserver& observer,
                                 const Clock& clock, const RunOptions& options,
                                 InDoubtLedger* in_doubt)
    : state_(std::make_unique<State>(deadline, whole_run, pool, std::string(org_id),
                                     std::string(actor_user_id), observer, clock, options,
                                     in_doubt)) {}

OrganisationRun::~OrganisationRun() = default;

void OrganisationRun::Open(pg::Session& lead) {
  State& st = *state_;
  std::lock_guard lock(st.mu);
  if (st.opened) return;
  st.opened = true;
  if (st.options.take_run_lock) {
    if (auto refused = TakeRunLock(
            st.deadline, st.pool, lead, st.org_id, st.observer, !st.options.lock_only_once,
            st.options.lock_only_once ? kRetakeGrace : std::chrono::milliseconds(0))) {
      return st.queue.Fail(*std::move(refused));
    }
    st.lock_held = true;
  }
  auto schema = models::CheckRunSchema(st.deadline, lead);
  if (!schema) return st.queue.Fail(schema.error());
  if (!*schema) return;  // nothing is billed, and that is all
  const CivilTime start = UtcTime(st.clock.Now());
  st.today = FormatIsoDate(start);
  st.period = FormatPeriod(start);
  if (auto started = st.queue.Start(st.today, st.period); !started) {
    st.queue.Fail(started.error(), models::RunStage::kSelection);
  }
}

void OrganisationRun::Work(pg::Session& session) {
  State& st = *state_;
  {
    std::lock_guard lock(st.mu);
    if (!st.opened) return;
  }
  SessionBiller(st.queue, session, st.deadline, st.work,
                models::ItemBilling{.org_id = st.org_id,
                                    .actor_user_id = st.actor_user_id,
                                    .today = st.today,
                                    .period = st.period,
                                    .clock = &st.clock,
                                    .claims = &st.queue,
                                    .pool = &st.pool,
                                    .read_only_ends_session = st.options.read_only_ends_session},
                st.options.job_lock_wait, st.options.remember_probes, st.observer, st.raised,
                st.in_doubt)
      .Work();
}

std::expected<std::int64_t, models::RunFailure> OrganisationRun::Close(pg::Session& lead) {
  State& st = *state_;
  std::lock_guard lock(st.mu);
  st.queue.Close();
  if (st.lock_held) LetRunLockGo(st.whole_run, lead, st.org_id, st.observer);
  st.lock_held = false;
  if (st.settles_in_doubt) st.raised += st.in_doubt.Settle(st.pool, st.deadline, st.observer, true);
  if (auto f = st.queue.failure()) {
    f->created = st.raised;
    return std::unexpected(std::move(*f));
  }
  return st.raised.load();
}

std::expected<std::int64_t, models::RunFailure> RunRecurringBillingCron(
    const pg::Deadline& deadline, pg::Pool& pool, pg::Session& session, std::string_view org_id,
    std::string_view actor_user_id, models::RunObserver& observer, const Clock& clock,
    const RunOptions& options) {
  OrganisationRun run(deadline, deadline, pool, org_id, actor_user_id, observer, clock, options);
  run.Open(session);
  run.Work(session);
  return run.Close(session);
}

std::expected<std::int64_t, models::RunFailure> RunRecurringBillingCron(
    const pg::Deadline& deadline, pg::Pool& pool, std::string_view org_id,
    std::string_view actor_user_id, const Clock& clock) {
  auto session = pg::Session::Open(pool, deadline);
  if (!session) {
    return std::unexpected(models::RunFailure{0, session.error(), models::RunStage::kSession});
  }
  models::RunObserver nobody;
  return RunRecurringBillingCron(deadline, pool, **session, org_id, actor_user_id, nobody, clock);
}

}  // namespace billing::run
