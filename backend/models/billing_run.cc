#include "models/billing_run.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <utility>

#include "models/billing_rules.h"
#include "models/create_invoice.h"
#include "models/db_schema.h"
#include "models/due_items.h"
#include "models/item_billing.h"
#include "models/lock_holder.h"

namespace billing::models {
namespace {

// When a run that waits for the organisation's lock says who holds it, and
// how often it tries again.
constexpr auto kLockWaitNotice = std::chrono::seconds(3);
constexpr auto kLockRetry = std::chrono::milliseconds(200);
// How many times an item's transaction is tried when the server asks for it
// to be tried again, and the pause before the second try (doubled for each
// one after, with a random part as long again).
constexpr int kTries = 5;
constexpr auto kFirstRetryPause = std::chrono::milliseconds(20);
// How long letting the organisation's lock go may take.
constexpr auto kLetGo = std::chrono::seconds(1);

std::unexpected<RunFailure> Fail(std::int64_t created, pg::Error error, RunStage stage) {
  return std::unexpected(RunFailure{created, std::move(error), stage});
}

// A session's own part of an organisation's run.
struct Worker {
  explicit Worker(pg::Session& s) : session(s) {}
  pg::Session& session;
  std::optional<OpenedAhead> ahead;  // the next item's opening, sent with the last end
  InvoiceProbes probes;              // remembered, when the options say so
};

}  // namespace

// What the sessions billing one organisation share.
struct OrganisationRun::State {
  enum class Phase { kNotOpen, kPeriodic, kMovingOn, kMilestones, kDone };

  State(const pg::Deadline& org_deadline, const pg::Deadline& run_of_all, pg::Pool& run_pool,
        std::string org, std::string actor, RunObserver& run_observer, const Clock& run_clock,
        const RunOptions& run_options)
      : deadline(org_deadline.OnStopRequest(pg::Deadline::OnStop::kEndNow)),
        work(org_deadline.OnStopRequest(pg::Deadline::OnStop::kGrace)),
        whole_run(run_of_all),
        pool(run_pool),
        org_id(std::move(org)),
        actor_user_id(std::move(actor)),
        observer(run_observer),
        clock(run_clock),
        options(run_options),
        lock_key({RunLockOrgId(org_id)}) {}

  const pg::Deadline deadline;   // the lock, probes and selections: a stop ends them at once
  const pg::Deadline work;       // an invoice's statements: a stop leaves them a moment
  const pg::Deadline whole_run;  // the run of every organisation's, for letting the lock go
  pg::Pool& pool;
  const std::string org_id;
  const std::string actor_user_id;
  RunObserver& observer;
  const Clock& clock;
  const RunOptions options;
  const pg::Params lock_key;
  std::atomic<std::int64_t> count{0};

  std::mutex mu;                     // guards what follows
  std::condition_variable moved_on;  // the milestones' selection is there (or not)
  Phase phase = Phase::kNotOpen;
  bool lock_held = false;
  std::string today, period;
  std::optional<DueJobs> jobs;
  std::optional<DueMilestones> milestones;
  std::optional<RunFailure> failure;  // the first thing that ended the run
  std::int64_t items[kBillingKindCount] = {0, 0};
  // Milestones raised in this run, or being raised: (job, label).
  std::set<std::pair<std::string, std::string>> claimed;
  // Jobs whose items a worker holds: the worker, and how many it holds.
  std::map<std::string, std::pair<Worker*, int>> held;
  std::deque<DueItem> aside;  // items whose job another worker holds

  void FailLocked(pg::Error error, RunStage stage) {
    if (!failure) failure = RunFailure{0, std::move(error), stage};
    phase = Phase::kDone;
  }
  void Fail(pg::Error error, RunStage stage) {
    std::lock_guard lock(mu);
    FailLocked(std::move(error), stage);
  }
  bool Failed() {
    std::lock_guard lock(mu);
    return failure.has_value();
  }

  // Takes the organisation's lock: tries once for a session that only tries
  // (a dry run); else tries again and again until the deadline, and once the
  // wait has gone on for a while, tells who holds it. A run that does not get
  // it says who held it.
  std::optional<RunFailure> TakeRunLock(pg::Session& session) {
    const bool wait = session.options().locking == pg::SessionOptions::Locking::kWait;
    const auto started = pg::Deadline::Clock::now();
    bool told = false;
    for (;;) {
      auto taken = session.TryLock(deadline, kRunLockKeySql, lock_key);
      if (!taken) return RunFailure{0, taken.error(), RunStage::kLock};
      if (*taken) return std::nullopt;
      if (!wait) break;
      if (!told && pg::Deadline::Clock::now() - started >= kLockWaitNotice) {
        told = true;
        observer.WaitingForRunLock(LockHolders());
      }
      pg::Pause(deadline, kLockRetry);
      if (deadline.Expired()) break;
    }
    RunFailure f{
        0, wait ? deadline.Expiry() : pg::Error{pg::ErrorKind::kLocked, "", "the lock is held"},
        RunStage::kLock};
    f.lock_holders = LockHolders();
    return f;
  }

  // Who holds the organisation's lock, as a log line tells it; empty when
  // that cannot be asked (the run's own deadline has passed, say).
  std::string LockHolders() {
    const pg::Deadline ask(
        std::min(deadline.at(), pg::Deadline::Clock::now() + std::chrono::seconds(10)));
    auto holders = FindRunLockHolders(ask, pool, RunLockOrgId(org_id));
    if (!holders) return "";
    std::string out;
    for (const LockHolder& h : *holders) {
      if (!h.granted) continue;
      if (!out.empty()) out += "; ";
      out += DescribeLockHolder(h);
    }
    return out;
  }

  // The lock, the schema, and the recurring jobs' selection, on the lead
  // session. Called with mu held.
  void OpenLocked(pg::Session& lead) {
    phase = Phase::kDone;
    if (options.take_run_lock) {
      if (auto refused = TakeRunLock(lead)) {
        failure = std::move(refused);
        return;
      }
      lock_held = true;
    }
    // A database without these is the wrong one: not a run with nothing due.
    for (std::string_view table : {"jobs", "invoices"}) {
      auto present = ProbeTable(deadline, lead, table);
      if (!present) return FailLocked(present.error(), RunStage::kProbe);
      if (!*present) {
        failure =
            RunFailure{0, pg::Error::Client("no table " + std::string(table) + " in schema public"),
                       RunStage::kNoTable, std::string(table)};
        return;
      }
    }
    auto has_billing_type = ProbeColumn(deadline, lead, "jobs", "billing_type");
    if (!has_billing_type) return FailLocked(has_billing_type.error(), RunStage::kProbe);
    if (!*has_billing_type) return;  // nothing is billed, and that is all

    const CivilTime start = UtcTime(clock.Now());
    today = FormatIsoDate(start);
    period = FormatPeriod(start);
    auto selected = DueJobs::Select(deadline, pool, org_id, today, period);
    if (!selected) return FailLocked(selected.error(), RunStage::kSelection);
    jobs.emplace(*std::move(selected));
    phase = Phase::kPeriodic;
  }

  // The milestones' selection, once the recurring jobs are all handed out, on
  // the session of the worker that asks first, with nothing open on it.
  // Called without mu: a worker that waits for mu may hold a transaction
  // open (its next item's, sent ahead), and with it, behind a transaction
  // pooler, a server connection that these statements could be waiting for.
  struct MovedOn {
    std::optional<DueMilestones> milestones;  // none: no groups table
    std::optional<std::pair<pg::Error, RunStage>> failure;
  };
  MovedOn SelectMilestones(pg::Session& session) {
    MovedOn out;
    auto fail = [&](pg::Error e, RunStage stage) {
      out.failure.emplace(std::move(e), stage);
      return std::move(out);
    };
    auto has_groups = ProbeTable(deadline, session, "engagement_letter_billing_groups");
    if (!has_groups) return fail(has_groups.error(), RunStage::kProbe);
    if (!*has_groups) return out;
    auto has_lock = ProbeColumn(deadline, session, "jobs", "is_locked");
    if (!has_lock) return fail(has_lock.error(), RunStage::kProbe);
    auto selected = DueMilestones::Select(deadline, pool, org_id, today, *has_lock, observer);
    if (!selected) return fail(selected.error(), RunStage::kSelection);
    auto has_trigger = ProbeColumn(deadline, session, "invoices", "billing_trigger");
    if (!has_trigger) return fail(has_trigger.error(), RunStage::kProbe);
    out.milestones.emplace(*std::move(selected));
    out.milestones->CheckDuplicatesByTrigger(*has_trigger);
    return out;
  }

  // The next item for a worker; nullopt when there is none. No two workers
  // hold items of one job at once: an item whose job another worker holds
  // waits aside until that worker is done with it. A phase's end moves the
  // run on to the next phase only for a worker that may (it has nothing in
  // flight): the others get nullopt, finish what they hold and ask again.
  std::optional<DueItem> Take(Worker& w, bool may_move_on) {
    std::unique_lock lock(mu);
    if (failure) return std::nullopt;
    for (auto it = aside.begin(); it != aside.end(); ++it) {
      if (Hold(w, it->item.job_id)) {
        DueItem d = std::move(*it);
        aside.erase(it);
        return d;
      }
    }
    for (;;) {
      if (failure) return std::nullopt;
      if (phase == Phase::kMovingOn) {
        if (!may_move_on) return std::nullopt;
        moved_on.wait(lock);
        continue;
      }
      ItemSource* source = phase == Phase::kPeriodic     ? static_cast<ItemSource*>(&*jobs)
                           : phase == Phase::kMilestones ? static_cast<ItemSource*>(&*milestones)
                                                         : nullptr;
      if (source == nullptr) return std::nullopt;
      auto next = source->Next();
      if (!next) {
        FailLocked(next.error(), RunStage::kSelection);
        return std::nullopt;
      }
      if (*next) {
        if (Hold(w, (*next)->item.job_id)) return *std::move(next);
        aside.push_back(**std::move(next));
        continue;
      }
      if (!may_move_on) return std::nullopt;
      if (phase == Phase::kPeriodic) {
        jobs.reset();
        phase = Phase::kMovingOn;
        lock.unlock();
        MovedOn moved = SelectMilestones(w.session);
        lock.lock();
        phase = Phase::kDone;
        if (moved.failure) {
          FailLocked(std::move(moved.failure->first), moved.failure->second);
        } else if (moved.milestones) {
          milestones.emplace(*std::move(moved.milestones));
          phase = Phase::kMilestones;
        }
        moved_on.notify_all();
      } else {
        milestones.reset();
        phase = Phase::kDone;
      }
    }
  }

  // Takes the job for the worker, unless another worker holds it. Called
  // with mu held.
  bool Hold(Worker& w, const std::string& job) {
    auto [it, first] = held.try_emplace(job, &w, 0);
    if (!first && it->second.first != &w) return false;
    ++it->second.second;
    return true;
  }
  // The worker is done with an item of the job.
  void Release(const std::string& job) {
    std::lock_guard lock(mu);
    auto it = held.find(job);
    if (it != held.end() && --it->second.second == 0) held.erase(it);
  }

  // The milestones raised in this run, or being raised.
  class Claims final : public LabelClaims {
   public:
    explicit Claims(State& st) : st_(st) {}
    bool Claim(const BillingItem& item) override {
      std::lock_guard lock(st_.mu);
      return st_.claimed.insert({item.job_id, item.label}).second;
    }
    bool Claimed(const BillingItem& item) override {
      std::lock_guard lock(st_.mu);
      return st_.claimed.contains({item.job_id, item.label});
    }
    void Unclaim(const BillingItem& item) override {
      std::lock_guard lock(st_.mu);
      st_.claimed.erase({item.job_id, item.label});
    }

   private:
    State& st_;
  };
  Claims claims{*this};

  std::int64_t Counted(BillingKind phase_of_item) {
    std::lock_guard lock(mu);
    return ++items[IndexOf(phase_of_item)];
  }
};

namespace {

// Bills what the organisation's run hands one session.
class Biller {
 public:
  using State = OrganisationRun::State;
  Biller(State& run, pg::Session& session)
      : run_(run),
        w_(session),
        billing_{.org_id = run.org_id,
                 .actor_user_id = run.actor_user_id,
                 .today = run.today,
                 .period = run.period,
                 .clock = &run.clock,
                 .claims = &run.claims,
                 .pool = &run.pool,
                 .remembered = run.options.remember_probes ? &w_.probes : nullptr} {}

  void Work() {
    std::optional<DueItem> current = run_.Take(w_, true);
    while (current) {
      if (run_.deadline.StopRequested()) {
        run_.Fail(pg::Error::Interrupted(), RunStage::kStopped);
        break;
      }
      if (run_.work.Expired()) {
        run_.Fail(run_.work.Expiry(), RunStage::kBilling);
        break;
      }
      // A row that cannot be read ends the run, after the item before it.
      std::optional<DueItem> following = run_.Take(w_, false);
      Tell(Bill(*current, following ? &*following : nullptr));
      run_.Release(current->item.job_id);
      run_.observer.Progress(current->item.kind, run_.Counted(current->item.kind));
      if (w_.session.lost()) {
        const pg::Error& e = *w_.session.lost();
        run_.Fail(e,
                  e.kind == pg::ErrorKind::kInterrupted ? RunStage::kStopped : RunStage::kBilling);
        break;
      }
      current = std::move(following);
      if (!current) current = run_.Take(w_, true);
    }
    LeaveNothingOpen();
  }

 private:
  // Bills the item, trying its transaction again while the server asks for
  // that, a few times, with a short pause of a random length between.
  ItemOutcome Bill(const DueItem& d, const DueItem* following) {
    const std::chrono::milliseconds lock_wait = run_.options.job_lock_wait;
    std::optional<OpenedAhead> ahead = std::exchange(w_.ahead, std::nullopt);
    bool with_check = true;
    for (int tries = 1;;) {
      const Opening opening = OpeningOf(d, lock_wait, with_check);
      InvoiceTransaction tx =
          ahead ? InvoiceTransaction::Adopt(w_.session, run_.work, opening.statements,
                                            *std::exchange(ahead, std::nullopt))
                : InvoiceTransaction::Open(w_.session, run_.work, opening.statements);
      ItemTry t = BillItemOnce(
          billing_, d, tx, opening,
          following ? OpeningOf(*following, lock_wait).statements : std::vector<pg::Statement>{});
      switch (t.next) {
        case ItemTry::Next::kDone:
          w_.ahead = tx.TakeOpenedAhead();
          return std::move(t.outcome);
        case ItemTry::Next::kWithoutCheck:
          with_check = false;
          continue;
        case ItemTry::Next::kTryAgain:
          break;
      }
      if (w_.session.lost()) {
        const pg::Error& e = *w_.session.lost();
        return ItemOutcome::EndsRun(
            d.item, e.kind == pg::ErrorKind::kInterrupted ? RunStage::kStopped : RunStage::kBilling,
            e);
      }
      if (tries == kTries) {
        pg::Error e = t.why;
        e.message += " (tried " + std::to_string(kTries) + " times)";
        return ItemOutcome::Refused(d.item, Refusal::kRetriesSpent, std::move(e));
      }
      pg::Pause(run_.work, RetryPause(tries++));
      if (run_.work.Expired()) {
        const pg::Error e = run_.work.Expiry();
        return ItemOutcome::EndsRun(
            d.item, e.kind == pg::ErrorKind::kInterrupted ? RunStage::kStopped : RunStage::kBilling,
            e);
      }
    }
  }

  // The pause after the n-th try.
  std::chrono::milliseconds RetryPause(int n) {
    const auto base = kFirstRetryPause * (1 << (n - 1));
    std::uniform_int_distribution<long long> extra(0, base.count());
    return base + std::chrono::milliseconds(extra(random_));
  }

  // Tells the item's outcome: to the observer, or, for what ends the run, as
  // the run's failure.
  void Tell(const ItemOutcome& o) {
    RunObserver& observer = run_.observer;
    for (const auto& [why, detail] : o.notes) observer.Skipped(o.item, why, detail);
    switch (o.kind) {
      case ItemOutcome::Kind::kRaised:
        ++run_.count;
        observer.Raised(o.invoice);
        break;
      case ItemOutcome::Kind::kSkipped:
        observer.Skipped(o.item, o.skip, o.detail);
        break;
      case ItemOutcome::Kind::kRefused:
        if (o.ends_run) {
          run_.Fail(o.error, *o.ends_run);
        } else {
          observer.Refused(o.item, o.refusal, o.error);
        }
        break;
      case ItemOutcome::Kind::kInDoubt:
        observer.InDoubt(o.invoice, o.error);
        break;
    }
  }

  // Nothing is left on the session, also when a stop ended the run: a
  // transaction an early end left (the next item's, opened ahead) is rolled
  // back, within a second of the deadline; past it, the connection is closed
  // instead.
  void LeaveNothingOpen() {
    w_.ahead.reset();
    if (!w_.session.InTransaction() || w_.session.lost()) return;
    const pg::Statement rollback = pg::Statement::Rollback();
    (void)w_.session.Run(run_.deadline.Within(kLetGo), std::span(&rollback, 1));
    if (w_.session.InTransaction() && !w_.session.lost()) {
      w_.session.Close(pg::Error::Lost("closed: a transaction it held could not be rolled back"));
    }
  }

  State& run_;
  Worker w_;
  ItemBilling billing_;
  std::minstd_rand random_{std::random_device{}()};
};

}  // namespace

OrganisationRun::OrganisationRun(const pg::Deadline& deadline, const pg::Deadline& whole_run,
                                 pg::Pool& pool, std::string_view org_id,
                                 std::string_view actor_user_id, RunObserver& observer,
                                 const Clock& clock, const RunOptions& options)
    : state_(std::make_unique<State>(deadline, whole_run, pool, std::string(org_id),
                                     std::string(actor_user_id), observer, clock, options)) {}

OrganisationRun::~OrganisationRun() = default;

void OrganisationRun::Open(pg::Session& lead) {
  std::lock_guard lock(state_->mu);
  if (state_->phase == State::Phase::kNotOpen) state_->OpenLocked(lead);
}

void OrganisationRun::Work(pg::Session& session) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->phase == State::Phase::kNotOpen) return;
  }
  Biller(*state_, session).Work();
}

std::expected<std::int64_t, RunFailure> OrganisationRun::Close(pg::Session& lead) {
  State& st = *state_;
  std::lock_guard lock(st.mu);
  st.jobs.reset();
  st.milestones.reset();
  // The lock let go, also when the organisation's deadline has passed or a
  // stop ended the run: a second at most, within the whole run's deadline.
  // A session that cannot let it go is closed, so that the server lets it go
  // (a pooler that kept the server session would hand it on).
  if (st.lock_held && !lead.lost()) {
    const pg::Deadline let_go =
        st.whole_run.OnStopRequest(pg::Deadline::OnStop::kFinish).Within(kLetGo);
    std::optional<bool> held;
    if (!lead.InTransaction() && !let_go.Expired()) {
      if (auto unlocked = lead.Unlock(let_go, kRunLockKeySql, st.lock_key)) held = *unlocked;
    }
    if (!held && !lead.lost()) {
      lead.Close(pg::Error::Lost("closed: the organisation's lock could not be let go"));
    }
    if (held && !*held) st.observer.RunLockLost();
  }
  st.lock_held = false;
  st.phase = State::Phase::kDone;
  if (st.failure) {
    RunFailure f = *st.failure;
    f.created = st.count;
    return std::unexpected(std::move(f));
  }
  return st.count.load();
}

std::expected<std::int64_t, RunFailure> RunRecurringBillingCron(
    const pg::Deadline& deadline, pg::Pool& pool, pg::Session& session, std::string_view org_id,
    std::string_view actor_user_id, RunObserver& observer, const Clock& clock,
    const RunOptions& options) {
  OrganisationRun run(deadline, deadline, pool, org_id, actor_user_id, observer, clock, options);
  run.Open(session);
  run.Work(session);
  return run.Close(session);
}

std::expected<std::int64_t, RunFailure> RunRecurringBillingCron(const pg::Deadline& deadline,
                                                                pg::Pool& pool,
                                                                std::string_view org_id,
                                                                std::string_view actor_user_id,
                                                                const Clock& clock) {
  auto session = pg::Session::Open(pool, deadline);
  if (!session) return Fail(0, session.error(), RunStage::kSession);
  RunObserver nobody;
  return RunRecurringBillingCron(deadline, pool, **session, org_id, actor_user_id, nobody, clock);
}

}  // namespace billing::models
