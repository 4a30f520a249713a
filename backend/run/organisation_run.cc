#include "run/organisation_run.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

namespace {

// A run of many: the run's answers stand for the probes, and the lock and the
// selections go out together, in one round trip; the selections are read
// whole when they are short. A selection the list says is empty is not sent.
// A selection that fails because the schema moved asks the catalogue again,
// once, and goes out again.
void OpenKnowingTheSchema(OrganisationRun::State& st, pg::Session& lead,
                          std::optional<KeptRunLock>& kept) {
  std::shared_ptr<const models::SchemaAnswers> answers = st.options.schema->Current();
  const models::OrgWork* listed = nullptr;
  if (st.options.known_work) {
    if (auto it = st.options.known_work->find(st.org_id); it != st.options.known_work->end()) {
      listed = &it->second;
    }
  }
  const CivilTime start = UtcTime(st.clock.Now());
  st.today = FormatIsoDate(start);
  st.period = FormatPeriod(start);
  // A session that waits for the lock takes it on its own first; one that
  // only tries sends its try with the selections.
  const bool waits = st.options.take_run_lock && !st.options.lock_only_once &&
                     lead.options().locking == pg::SessionOptions::Locking::kWait;
  // What the earlier organisation kept goes with the batch below, when one
  // goes; else on its own, now.
  if (waits || !answers->jobs || !answers->invoices || !answers->billing_type) {
    LetKeptRunLockGo(st.whole_run, lead, kept);
  }
  if (waits) {
    if (auto refused = TakeRunLock(st.deadline, st.pool, lead, st.org_id, st.observer, true)) {
      return st.queue.Fail(*std::move(refused));
    }
    st.lock_held = true;
  }
  for (bool renewed = false;; renewed = true) {
    for (const auto& [table, present] :
         {std::pair{"jobs", answers->jobs}, std::pair{"invoices", answers->invoices}}) {
      if (!present) {
        return st.queue.Fail(models::RunFailure{
            0, pg::Error::Client("no table " + std::string(table) + " in schema public"),
            models::RunStage::kNoTable, table});
      }
    }
    if (!answers->billing_type) return;  // nothing is due, and that is all
    std::vector<pg::Statement> batch;
    const bool let_go = kept.has_value();
    if (let_go) batch.push_back(RunUnlockStatement(kept->org_id));
    const std::size_t lock_at = batch.size();
    const bool lock = st.options.take_run_lock && !st.lock_held;
    if (lock) batch.push_back(TryRunLockStatement(st.org_id));
    const std::size_t jobs_at = batch.size();
    if (!listed || listed->recurring) batch.push_back(models::DueJobs::AtOnce(st.org_id, st.today));
    const std::size_t groups_at = batch.size();
    if (answers->groups && (!listed || listed->milestones)) {
      batch.push_back(models::DueMilestones::AtOnce(st.org_id, answers->is_locked));
    }
    std::vector<pg::Outcome> out = lead.Run(st.deadline, batch);
    if (let_go) {
      RunLockLetGo(out[0], lead, *kept);
      kept.reset();
    }
    if (lock) {
      if (auto refused = RunLockTried(out[lock_at], st.deadline, st.pool, st.org_id)) {
        return st.queue.Fail(*std::move(refused));
      }
      st.lock_held = true;
    }
    std::optional<pg::Error> failed;
    for (std::size_t i = jobs_at; i < out.size() && !failed; ++i) {
      if (!out[i]) failed = out[i].error();
    }
    if (failed && !renewed && models::SaysSchemaMoved(*failed)) {
      auto again = st.options.schema->AskAgain(st.deadline, st.pool, answers);
      if (!again) return st.queue.Fail(again.error(), models::RunStage::kProbe);
      answers = *std::move(again);
      continue;
    }
    if (failed) return st.queue.Fail(*std::move(failed), models::RunStage::kSelection);

    ItemQueue::Selected selected{.has_is_locked = answers->is_locked,
                                 .by_trigger = answers->billing_trigger};
    if (groups_at > jobs_at) {
      selected.jobs =
          models::DueJobs::FromWhole(*std::move(out[jobs_at]), st.org_id, st.today, st.period);
      if (!selected.jobs) {
        auto streamed =
            models::DueJobs::Select(st.deadline, st.pool, st.org_id, st.today, st.period);
        if (!streamed) return st.queue.Fail(streamed.error(), models::RunStage::kSelection);
        selected.jobs.emplace(*std::move(streamed));
      }
    }
    if (out.size() > groups_at) {
      selected.milestones = models::DueMilestones::FromWhole(
          *std::move(out[groups_at]), st.org_id, st.today, answers->is_locked, st.observer);
      if (selected.milestones) {
        selected.milestones->CheckDuplicatesByTrigger(answers->billing_trigger);
      } else {
        selected.stream_milestones = true;
      }
    }
    st.queue.StartWith(st.today, std::move(selected));
    return;
  }
}

}  // namespace

void OrganisationRun::Open(pg::Session& lead, std::optional<KeptRunLock>* kept) {
  State& st = *state_;
  std::lock_guard lock(st.mu);
  std::optional<KeptRunLock> none;
  std::optional<KeptRunLock>& earlier = kept != nullptr ? *kept : none;
  if (st.opened) return LetKeptRunLockGo(st.whole_run, lead, earlier);
  st.opened = true;
  if (st.options.schema) return OpenKnowingTheSchema(st, lead, earlier);
  LetKeptRunLockGo(st.whole_run, lead, earlier);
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
                                    .schema = st.options.schema.get(),
                                    .read_only_ends_session = st.options.read_only_ends_session},
                st.options.job_lock_wait, st.options.remember_probes, st.observer, st.raised,
                st.in_doubt)
      .Work();
}

std::expected<std::int64_t, models::RunFailure> OrganisationRun::Close(
    pg::Session& lead, std::optional<KeptRunLock>* keep) {
  State& st = *state_;
  std::lock_guard lock(st.mu);
  st.queue.Close();
  if (st.lock_held && keep != nullptr && !lead.lost() && !lead.InTransaction()) {
    keep->emplace(KeptRunLock{.org_id = st.org_id, .not_held = {}});
  } else if (st.lock_held) {
    LetRunLockGo(st.whole_run, lead, st.org_id, st.observer);
  }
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
