#include "models/billing_run.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "models/billing_rules.h"
#include "models/create_invoice.h"
#include "models/db_schema.h"
#include "models/due_items.h"
#include "models/lock_holder.h"

namespace billing::models {
namespace {

// The date move, guarded by the selection's own condition: with the job's
// row locked it always matches.
constexpr std::string_view kNextDateSql =
    "UPDATE jobs SET next_billing_on=$2::date, updated_at=now() WHERE id::text=$1 AND "
    "next_billing_on <= $3::date";
// Bounds how long the item's transaction waits for its job's row, and then
// gives the rest of the transaction the session's own bound again.
constexpr std::string_view kJobLockWaitSql = "SELECT set_config('lock_timeout', $1, true)";
constexpr std::string_view kJobLockWaitEndSql = "SET LOCAL lock_timeout TO DEFAULT";

constexpr std::string_view kUndefinedColumn = "42703";
constexpr std::string_view kUniqueViolation = "23505";
constexpr std::string_view kLockNotAvailable = "55P03";

// When a run that waits for the organisation's lock says who holds it, and
// how often it tries again.
constexpr auto kLockWaitNotice = std::chrono::seconds(3);
constexpr auto kLockRetry = std::chrono::milliseconds(200);

std::unexpected<RunFailure> Fail(std::int64_t created, pg::Error error, RunStage stage) {
  return std::unexpected(RunFailure{created, std::move(error), stage});
}

Refusal RefusalOf(InvoiceStep step) {
  switch (step) {
    case InvoiceStep::kColumnProbe:
      return Refusal::kColumnProbe;
    case InvoiceStep::kClientLookup:
      return Refusal::kClientLookup;
    case InvoiceStep::kInsert:
      return Refusal::kInsert;
    case InvoiceStep::kDateMove:
      return Refusal::kDateMove;
    case InvoiceStep::kCommit:
      break;
  }
  return Refusal::kCommit;
}

bool Skipped(const pg::Outcome& o) { return !o && o.error().kind == pg::ErrorKind::kSkipped; }

// A session's own part of an organisation's run.
struct Worker {
  explicit Worker(pg::Session& s) : session(s) {}
  pg::Session& session;
  bool rollback_pending = false;    // an item passed over left its transaction open
  std::vector<pg::Outcome> opened;  // the opening of its next item, sent ahead
  InvoiceProbes probes;             // remembered, when the options say so
};

}  // namespace

// What the sessions billing one organisation share.
struct OrganisationRun::State {
  enum class Phase { kNotOpen, kPeriodic, kMovingOn, kMilestones, kDone };

  State(const pg::Deadline& run_deadline, pg::Pool& run_pool, std::string org, std::string actor,
        RunObserver& run_observer, const Clock& run_clock, const RunOptions& run_options)
      : deadline(run_deadline.OnStopRequest(pg::Deadline::OnStop::kEndNow)),
        work(run_deadline.OnStopRequest(pg::Deadline::OnStop::kGrace)),
        pool(run_pool),
        org_id(std::move(org)),
        actor_user_id(std::move(actor)),
        observer(run_observer),
        clock(run_clock),
        options(run_options),
        lock_wait(std::to_string(run_options.job_lock_wait.count()) + "ms"),
        lock_key({RunLockOrgId(org_id)}) {}

  const pg::Deadline deadline;  // the lock, probes and selections: a stop ends them at once
  const pg::Deadline work;      // an invoice's statements: a stop leaves them a moment
  pg::Pool& pool;
  const std::string org_id;
  const std::string actor_user_id;
  RunObserver& observer;
  const Clock& clock;
  const RunOptions options;
  const std::string lock_wait;  // job_lock_wait as the server reads it ("5000ms")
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

  // Whether an item's transaction waits (a while) for its job's row while
  // another session holds it, or leaves the item to that session at once.
  bool WaitsForJobs() const { return options.job_lock_wait.count() > 0; }
  // Where the recheck stands in an item's opening.
  std::size_t RecheckAt() const { return WaitsForJobs() ? 2 : 1; }

  // The opening of an item's transaction: begins it, locks the job's row and
  // reads the job again (waiting a bounded time for the row, or not at all),
  // and asks whether the item was billed already.
  std::vector<pg::Statement> OpeningOf(const DueItem& d, bool with_check = true) const {
    std::vector<pg::Statement> opening = {pg::Statement::BeginReadCommitted()};
    if (WaitsForJobs()) {
      opening.push_back(pg::Statement::Query(std::string(kJobLockWaitSql), {lock_wait}));
      opening.push_back(d.recheck);
      opening.push_back(pg::Statement::Query(std::string(kJobLockWaitEndSql)));
    } else {
      opening.push_back(d.recheck);
      opening.back().sql += " NOWAIT";
    }
    if (with_check) opening.push_back(d.duplicate_check);
    return opening;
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

  // Whether the milestone is raised, or being raised, in this run already;
  // if not, it is from now on.
  bool Claim(const BillingItem& item) {
    std::lock_guard lock(mu);
    return !claimed.insert({item.job_id, item.label}).second;
  }
  bool Claimed(const BillingItem& item) {
    std::lock_guard lock(mu);
    return claimed.contains({item.job_id, item.label});
  }
  void Unclaim(const BillingItem& item) {
    std::lock_guard lock(mu);
    claimed.erase({item.job_id, item.label});
  }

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
  Biller(State& run, pg::Session& session) : run_(run), w_(session) {}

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
      w_.opened = BillOne(*current, std::move(w_.opened), following ? &*following : nullptr);
      run_.Release(current->item.job_id);
      run_.observer.Progress(current->item.kind, run_.Counted(current->item.kind));
      if (w_.session.lost()) {
        const pg::Error& e = *w_.session.lost();
        run_.Fail(e,
                  e.kind == pg::ErrorKind::kInterrupted ? RunStage::kStopped : RunStage::kBilling);
        break;
      }
      current = std::move(following);
      if (!current) {
        if (!EndPassedOver()) break;
        current = run_.Take(w_, true);
      }
    }
    LeaveNothingOpen();
  }

 private:
  // Rolls back what the last item passed over left open; false when that failed.
  bool EndPassedOver() {
    if (!w_.rollback_pending || w_.session.lost()) return true;
    w_.rollback_pending = false;
    const pg::Statement rollback = pg::Statement::Rollback();
    if (auto out = w_.session.Run(run_.work, std::span(&rollback, 1)); !out[0]) {
      run_.Fail(out[0].error(), RunStage::kBilling);
      return false;
    }
    return true;
  }

  // Nothing is left on the session, also when a stop ended the run: a
  // transaction an early end left is rolled back, within a second of the
  // deadline; past it, the connection is closed instead.
  void LeaveNothingOpen() {
    if (!w_.session.InTransaction() || w_.session.lost()) return;
    const pg::Deadline let_go(
        std::min(run_.deadline.at(), pg::Deadline::Clock::now() + std::chrono::seconds(1)));
    const pg::Statement rollback = pg::Statement::Rollback();
    (void)w_.session.Run(let_go, std::span(&rollback, 1));
  }

  // Sends the item's opening (after the rollback of the item before, when
  // one is owed) and gives its outcomes.
  std::vector<pg::Outcome> Open(const DueItem& d, bool with_check) {
    std::vector<pg::Statement> batch;
    if (w_.rollback_pending) batch.push_back(pg::Statement::Rollback());
    const std::size_t at = batch.size();
    for (pg::Statement& s : run_.OpeningOf(d, with_check)) batch.push_back(std::move(s));
    w_.rollback_pending = false;
    std::vector<pg::Outcome> out = w_.session.Run(run_.work, batch);
    if (at > 0 && !out[0] && !w_.session.lost()) {
      // The item before's transaction could not be rolled back: its opening and
      // this one are no answer. (Rolled back when the session closes.)
      run_.observer.Refused(d.item, Refusal::kJobLock, out[0].error());
    }
    return {std::make_move_iterator(out.begin() + static_cast<std::ptrdiff_t>(at)),
            std::make_move_iterator(out.end())};
  }

  enum class Admission { kBill, kPassedOver, kTryAgain };

  // Opens the item's transaction, unless its opening was sent ahead, and
  // decides from what it says whether the item is billed. An item passed
  // over leaves its transaction to be rolled back with the next opening.
  Admission Admit(const DueItem& d, std::vector<pg::Outcome> opened) {
    bool with_check = true;
    const auto unanswered = [&] {
      return opened.size() != run_.OpeningOf(d, with_check).size() ||
             std::any_of(opened.begin(), opened.end(), Skipped);
    };
    if (unanswered()) opened = Open(d, with_check);
    const bool milestone = d.item.kind == BillingKind::kMilestone;
    const auto pass_over = [&] {
      w_.rollback_pending = w_.session.InTransaction();
      return Admission::kPassedOver;
    };
    RunObserver& observer = run_.observer;
    for (;;) {
      if (w_.session.lost()) return Admission::kPassedOver;
      const std::size_t recheck_at = run_.RecheckAt();
      const std::size_t statements = with_check ? opened.size() - 1 : opened.size();
      for (std::size_t i = 0; i < statements; ++i) {
        if (opened[i]) continue;
        const pg::Error& e = opened[i].error();
        if (i == recheck_at && e.sqlstate == kLockNotAvailable) {
          observer.Skipped(d.item, DesignedSkip::kJobLockedElsewhere, e.message);
        } else if (pg::IsRetryableTransaction(e)) {
          pass_over();
          return Admission::kTryAgain;
        } else if (!e.ended() && e.kind != pg::ErrorKind::kSkipped) {
          observer.Refused(d.item, Refusal::kJobLock, e);
        }
        return pass_over();
      }
      auto still_due = StillDue(d, opened[recheck_at]);
      if (!still_due) {
        observer.Refused(d.item, Refusal::kJobLock, still_due.error());
        return pass_over();
      }
      if (!*still_due) {
        observer.Skipped(d.item, DesignedSkip::kChangedSinceRunBegan, "");
        return pass_over();
      }
      if (!with_check) return Admission::kBill;
      auto answer = ExistsAnswer(opened.back());
      if (!answer) {
        if (answer.error().sqlstate == kUndefinedColumn) {
          // Without invoice_kind a milestone cannot be told apart from an
          // earlier one and is passed over; a recurring job counts as not
          // billed yet, in a transaction opened again without the check.
          if (milestone) {
            observer.Skipped(d.item, DesignedSkip::kUnknownDuplicates, answer.error().message);
            return pass_over();
          }
          w_.rollback_pending = true;
          with_check = false;
          opened = Open(d, with_check);
          continue;
        }
        if (!answer.error().ended() && answer.error().kind != pg::ErrorKind::kSkipped) {
          observer.Refused(d.item, Refusal::kDuplicateCheck, answer.error());
        }
        return pass_over();
      }
      // What this run raises counts too: a dry run keeps nothing for the
      // check to find. (A recurring job comes once in its selection: only
      // milestones need remembering.)
      if (*answer) {
        if (milestone && run_.Claimed(d.item)) {
          observer.Skipped(d.item, DesignedSkip::kSharedLabel, "");
        }
        return pass_over();
      }
      if (milestone && run_.Claim(d.item)) {
        observer.Skipped(d.item, DesignedSkip::kSharedLabel, "");
        return pass_over();
      }
      return Admission::kBill;
    }
  }

  // Bills one item, its transaction's opening given when it was sent ahead;
  // returns the opening of the following item's when it went along.
  std::vector<pg::Outcome> BillOne(const DueItem& d, std::vector<pg::Outcome> opened,
                                   const DueItem* following) {
    const bool milestone = d.item.kind == BillingKind::kMilestone;
    const Clock& clock = run_.clock;
    RunObserver& observer = run_.observer;
    for (int attempt = 1;; ++attempt) {
      // A transaction the server asks to try again is tried once more, from
      // its beginning: the lock, the recheck and the check included.
      const Admission admitted =
          Admit(d, attempt == 1 ? std::move(opened) : std::vector<pg::Outcome>{});
      if (admitted == Admission::kTryAgain && attempt == 1) continue;
      if (admitted != Admission::kBill) return {};

      std::int64_t amount = d.amount_cents;
      CreateDraftInvoiceInput draft{
          .org_id = run_.org_id,
          .actor_user_id = run_.actor_user_id,
          .job_id = d.item.job_id,
      };
      if (milestone) {
        const std::optional<std::int64_t> share =
            d.group_total_cents < 0 ? std::nullopt : MilestoneAmount(d.group_total_cents, d.share);
        if (!share) {
          observer.Refused(d.item, Refusal::kAmountTooLarge,
                           pg::Error::Client("the milestone's share of its group does not fit in "
                                             "64 bits"));
          run_.Unclaim(d.item);
          w_.rollback_pending = true;
          return {};
        }
        amount = *share;
        draft.currency = d.currency;
        draft.invoice_kind = "milestone";
        draft.line_description = d.item.group_name + " - " + d.item.label;
        draft.billing_trigger = d.item.label;
        draft.period = d.item.label;
        draft.due_on = d.due_on;
      } else {
        draft.currency = d.currency;
        draft.invoice_kind = "periodic";
        draft.line_description = PeriodicLineDescription(LocalTime(clock.Now()));
        draft.billing_trigger = d.cycle;
        draft.period = run_.period;
      }
      draft.amount_cents = amount;
      CreateInvoiceInput input = DraftInvoice(draft, clock);
      std::optional<pg::Statement> date_move;
      if (!milestone) {
        const std::string next_on =
            FormatIsoDate(UtcTime(NextBillingDateFrom(clock.Now(), d.cycle)));
        date_move =
            pg::Statement::Query(std::string(kNextDateSql), {d.item.job_id, next_on, run_.today});
      }
      RaisedInvoice raised{.item = d.item,
                           .invoice_no = input.invoice_no,
                           .period = input.period,
                           .amount_cents = amount,
                           .currency = input.currency.empty() ? "INR" : input.currency};
      InvoiceUnitResult result = RaiseInvoice(
          run_.work, w_.session,
          InvoiceUnit{.input = std::move(input),
                      .recomputations = 2,
                      .last = std::move(date_move),
                      .then = following ? run_.OpeningOf(*following) : std::vector<pg::Statement>{},
                      .opened = true,
                      .remembered = run_.options.remember_probes ? &w_.probes : nullptr});
      if (!result.created && attempt == 1 && !w_.session.lost() &&
          (pg::IsRetryableTransaction(result.created.error().error) ||
           pg::IsStalePlan(result.created.error().error))) {
        if (milestone) run_.Unclaim(d.item);
        continue;
      }
      for (const FiguresProblem& p : result.figures) {
        if (p.error.ended() || p.error.lost()) continue;
        observer.Skipped(
            d.item, p.null_fee ? DesignedSkip::kNullAgreedFee : DesignedSkip::kFiguresNotWritten,
            p.error.message);
      }
      if (result.created) {
        ++run_.count;
        raised.invoice_id = result.created->id;
        observer.Raised(raised);
      } else {
        if (milestone) run_.Unclaim(d.item);
        if (!w_.session.lost() && !result.created.error().error.ended()) {
          const InvoiceFailure& f = result.created.error();
          if (f.step == InvoiceStep::kInsert && f.error.sqlstate == kUniqueViolation) {
            observer.Skipped(d.item, DesignedSkip::kInvoiceNumberTaken, f.error.message);
          } else {
            observer.Refused(d.item, RefusalOf(f.step), f.error);
          }
        }
      }
      return std::move(result.then);
    }
  }

  State& run_;
  Worker w_;
};

}  // namespace

OrganisationRun::OrganisationRun(const pg::Deadline& deadline, pg::Pool& pool,
                                 std::string_view org_id, std::string_view actor_user_id,
                                 RunObserver& observer, const Clock& clock,
                                 const RunOptions& options)
    : state_(std::make_unique<State>(deadline, pool, std::string(org_id),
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
  // The lock let go, also when a stop ended the run: a pooler that keeps
  // server sessions would hand it on. A second at most, within the deadline.
  const pg::Deadline let_go(
      std::min(st.deadline.at(), pg::Deadline::Clock::now() + std::chrono::seconds(1)));
  if (st.lock_held && !lead.lost() && !let_go.Expired() && !lead.InTransaction()) {
    auto held = lead.Unlock(let_go, kRunLockKeySql, st.lock_key);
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
  OrganisationRun run(deadline, pool, org_id, actor_user_id, observer, clock, options);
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
  if (!session) return Fail(0, session.error(), RunStage::kLock);
  RunObserver nobody;
  return RunRecurringBillingCron(deadline, pool, **session, org_id, actor_user_id, nobody, clock);
}

}  // namespace billing::models
