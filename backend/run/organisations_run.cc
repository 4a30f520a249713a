#include "run/organisations_run.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "base/seed.h"
#include "run/organisation_run.h"

namespace billing::run {
namespace {

// How many times a run may lose its sessions in a row, with no invoice raised
// between, before it gives up; and the pauses before it tries to reconnect.
// Sessions lost together (a server that went, with every session of the
// run on it) count once.
constexpr int kMaxLossesInARow = 5;
constexpr std::chrono::milliseconds kFirstReconnectPause{100};
constexpr std::chrono::milliseconds kLastReconnectPause{5000};

// An organisation whose run has begun, as the sessions see it.
struct InFlight {
  std::string org_id;
  std::unique_ptr<OrganisationRun> run;
  bool opened = false;     // its lead has opened it: others may join
  bool exhausted = false;  // a session found nothing more to take: nobody joins
  int working = 0;         // sessions in its Work
};

class Scheduler {
 public:
  Scheduler(const pg::Deadline& deadline, pg::Pool& pool, const std::vector<std::string>& orgs,
            std::string_view actor, OrganisationsListener& listener,
            const OrganisationsRunOptions& options, const Clock& clock)
      : deadline_(deadline.OnStopRequest(pg::Deadline::OnStop::kEndNow)),
        pool_(pool),
        orgs_(orgs),
        actor_(actor),
        listener_(listener),
        options_(options),
        clock_(clock) {}

  std::expected<void, pg::Error> Run();

 private:
  // One session's life: organisations one after another until none is left.
  // The session is opened when there is work for it, and replaced when it
  // was lost, or ended by the server while it waited.
  void Serve();

  // An organisation whose run never could be (no session): it failed,
  // and nobody waits for it.
  void Abandon(InFlight& org);

  // Leads one organisation's run: runs it, and when its session is lost,
  // reconnects and runs it again (the lock taken again, what is still due
  // selected again) until it ends; tells the listener once.
  // `kept`: an organisation's lock the session still holds (see
  // KeptRunLock), let go as the organisation's run opens; the organisation's
  // own is kept there in turn when its run is over.
  void Lead(InFlight& org, std::unique_ptr<pg::Session>& session, std::optional<KeptRunLock>& kept);
  // One run of the organisation: opens it, works on it, waits for the
  // sessions that helped, closes it.
  std::expected<std::int64_t, models::RunFailure> RunOnce(InFlight& org, pg::Session& session,
                                                          const pg::Deadline& org_deadline,
                                                          models::RunObserver& observer,
                                                          InDoubtLedger& in_doubt,
                                                          const RunOptions& options,
                                                          std::optional<KeptRunLock>& kept);
  // Whether a run that ended so is run again after a reconnection: its
  // session was lost, there is time left, and the run has not lost its
  // sessions too often in a row. A session in use since before the last
  // loss that counted (`in_use_since`) was lost with it, and adds nothing.
  bool Reconnects(const models::RunFailure& f, const pg::Deadline& deadline,
                  pg::Deadline::Clock::time_point in_use_since);
  // A session, tried for again and again after a growing pause (100 ms, then
  // twice as long each time up to 5 s, each with a random part) while the
  // server cannot be had and there is time left; nullptr, with why in end_,
  // when it cannot be had (or the run does not reconnect).
  std::unique_ptr<pg::Session> Connect(const pg::Deadline& deadline);
  std::chrono::milliseconds Jittered(std::chrono::milliseconds pause);

  bool EndedLocked() const;

  const pg::Deadline deadline_;
  pg::Pool& pool_;
  const std::vector<std::string>& orgs_;
  const std::string actor_;
  OrganisationsListener& listener_;
  const OrganisationsRunOptions options_;
  const Clock& clock_;

  std::mutex mu_;  // guards what follows
  std::condition_variable changed_;
  std::size_t next_ = 0;
  std::list<InFlight> in_flight_;  // stable addresses: sessions hold on to them
  std::optional<pg::Error> end_;
  std::minstd_rand random_{NextSeed()};
  std::atomic<int> losses_in_a_row_{0};
  pg::Deadline::Clock::time_point last_counted_loss_{};
};

std::expected<void, pg::Error> Scheduler::Run() {
  const int sessions = std::max(1, options_.sessions);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(sessions));
  for (int i = 0; i < sessions; ++i) threads.emplace_back([this] { Serve(); });
  for (std::thread& t : threads) t.join();
  if (end_) return std::unexpected(*end_);
  if (deadline_.StopRequested()) return std::unexpected(pg::Error::Interrupted());
  // The whole run's deadline passed with organisations not begun: they are
  // left for the next run, and this one did not bill all it was given.
  if (next_ < orgs_.size()) {
    pg::Error e = pg::Error::DeadlinePassed();
    e.message = "the whole run's deadline passed with " + std::to_string(orgs_.size() - next_) +
                " organisation(s) not begun; the next run bills them";
    return std::unexpected(std::move(e));
  }
  return {};
}

void Scheduler::Serve() {
  std::unique_ptr<pg::Session> session;
  std::optional<KeptRunLock> kept;  // held on `session`
  // Before the session does anything else, or ends.
  auto let_kept_go = [&] {
    if (kept && session) LetKeptRunLockGo(deadline_, *session, kept);
    kept.reset();
  };
  auto ready = [&]() -> pg::Session* {
    if (session && !session->StillUsable()) {
      let_kept_go();
      session.reset();
    }
    if (!session) {
      kept.reset();  // its connection is closed: the server let it go
      session = Connect(deadline_);
    }
    return session.get();
  };
  for (;;) {
    std::unique_lock lock(mu_);
    if (EndedLocked()) {
      lock.unlock();
      let_kept_go();
      return;
    }
    if (next_ < orgs_.size()) {
      InFlight& org = in_flight_.emplace_back(InFlight{.org_id = orgs_[next_++]});
      lock.unlock();
      if (ready() == nullptr) {
        Abandon(org);
        return;
      }
      Lead(org, session, kept);
      continue;
    }
    if (kept) {
      lock.unlock();
      let_kept_go();
      continue;
    }
    // Every organisation has begun: help one still going, once its lead
    // has opened it; or wait for one being opened; or stop.
    InFlight* help = nullptr;
    bool opening = false;
    for (InFlight& b : in_flight_) {
      if (!b.opened) opening = true;
      if (b.opened && !b.exhausted) {
        help = &b;
        break;
      }
    }
    if (help == nullptr) {
      if (!opening) return;
      changed_.wait(lock);
      continue;
    }
    ++help->working;
    lock.unlock();
    if (pg::Session* s = ready()) help->run->Work(*s);
    lock.lock();
    help->exhausted = true;
    --help->working;
    changed_.notify_all();
  }
}

void Scheduler::Abandon(InFlight& org) {
  pg::Error why;
  {
    std::lock_guard lock(mu_);
    why = end_.value_or(pg::Error::Lost("no session could be opened"));
  }
  listener_.Begin(org.org_id);
  listener_.End(org.org_id,
                std::unexpected(models::RunFailure{0, std::move(why), models::RunStage::kSession}));
  std::lock_guard lock(mu_);
  in_flight_.remove_if([&](const InFlight& b) { return &b == &org; });
  changed_.notify_all();
}

void Scheduler::Lead(InFlight& org, std::unique_ptr<pg::Session>& session,
                     std::optional<KeptRunLock>& kept) {
  const pg::Deadline org_deadline = deadline_.Within(
      std::chrono::duration_cast<pg::Deadline::Clock::duration>(options_.org_timeout));
  models::RunObserver& observer = listener_.Begin(org.org_id);
  InDoubtLedger in_doubt;
  RunOptions options = options_.run;
  options.read_only_ends_session = options.reconnect;
  std::int64_t raised = 0;
  auto in_use_since = pg::Deadline::Clock::now();
  for (;;) {
    auto result = RunOnce(org, *session, org_deadline, observer, in_doubt, options, kept);
    const std::int64_t now_raised = result ? *result : result.error().created;
    raised += now_raised;
    if (now_raised > 0) losses_in_a_row_ = 0;
    if (!result && options.lock_only_once && result.error().stage == models::RunStage::kLock &&
        result.error().error.kind == pg::ErrorKind::kLocked) {
      observer.HandedOver(result.error().lock_holders);
    }
    if (result || !Reconnects(result.error(), org_deadline, in_use_since)) {
      if (kept) {
        kept->not_held = [this, id = org.org_id] { listener_.RunLockLost(id); };
      }
      raised += in_doubt.Settle(pool_, org_deadline, observer, true);
      if (result) {
        result = raised;
      } else {
        result.error().created = raised;
      }
      listener_.End(org.org_id, result);
      break;
    }
    // The run goes again: its lock is taken again, so it is let go first.
    LetKeptRunLockGo(deadline_, *session, kept);
    const models::RunFailure& lost = result.error();
    observer.SessionLost(lost.where.empty() ? session->where() : lost.where, lost.error);
    // A server that turned read-only is reconnected once: a second time it is
    // a server that refuses, and its refusals are told.
    if (lost.error.message.starts_with("the server is read-only")) {
      options.read_only_ends_session = false;
    }
    const auto began = pg::Deadline::Clock::now();
    if (session->lost() || !session->StillUsable()) session = Connect(org_deadline);
    if (!session) {
      // The server could not be had again in time: the run ends with its
      // loss, and what was in flight is told (looked up once more, in case
      // the server has come back meanwhile).
      raised += in_doubt.Settle(pool_, org_deadline, observer, true);
      listener_.End(org.org_id, std::unexpected(models::RunFailure{raised, lost.error, lost.stage,
                                                                   "", "", lost.where}));
      break;
    }
    in_use_since = pg::Deadline::Clock::now();
    observer.Reconnected(session->where(), std::chrono::duration_cast<std::chrono::milliseconds>(
                                               in_use_since - began));
    // What was in flight is settled before the run carries on; the lock is
    // then taken again, if another run has not taken it meanwhile.
    raised += in_doubt.Settle(pool_, org_deadline, observer, false);
    options.lock_only_once = true;
  }
  std::lock_guard lock(mu_);
  in_flight_.remove_if([&](const InFlight& b) { return &b == &org; });
  changed_.notify_all();
}

std::expected<std::int64_t, models::RunFailure> Scheduler::RunOnce(
    InFlight& org, pg::Session& session, const pg::Deadline& org_deadline,
    models::RunObserver& observer, InDoubtLedger& in_doubt, const RunOptions& options,
    std::optional<KeptRunLock>& kept) {
  {
    std::lock_guard lock(mu_);
    org.opened = false;
    org.exhausted = false;
  }
  org.run = std::make_unique<OrganisationRun>(org_deadline, deadline_, pool_, org.org_id, actor_,
                                              observer, clock_, options, &in_doubt);
  org.run->Open(session, &kept);
  {
    std::lock_guard lock(mu_);
    org.opened = true;
    ++org.working;
  }
  changed_.notify_all();
  org.run->Work(session);
  {
    std::unique_lock lock(mu_);
    org.exhausted = true;
    --org.working;
    changed_.wait(lock, [&] { return org.working == 0; });
  }
  return org.run->Close(session, &kept);
}

bool Scheduler::Reconnects(const models::RunFailure& f, const pg::Deadline& deadline,
                           pg::Deadline::Clock::time_point in_use_since) {
  if (!options_.run.reconnect || !f.error.lost() || deadline.Expired()) return false;
  {
    std::lock_guard lock(mu_);
    if (in_use_since <= last_counted_loss_) return true;
    last_counted_loss_ = pg::Deadline::Clock::now();
  }
  // More losses in a row than this, with no invoice raised between, and the
  // server is not coming back for good.
  return ++losses_in_a_row_ <= kMaxLossesInARow;
}

std::unique_ptr<pg::Session> Scheduler::Connect(const pg::Deadline& deadline) {
  std::chrono::milliseconds pause = kFirstReconnectPause;
  for (;;) {
    auto session = pg::Session::Open(pool_, deadline, options_.session);
    if (session) return *std::move(session);
    const bool again = options_.run.reconnect && session.error().lost() && !deadline.Expired() &&
                       !deadline.StopRequested();
    if (!again) {
      std::lock_guard lock(mu_);
      if (!end_) end_ = session.error();
      changed_.notify_all();
      return nullptr;
    }
    pg::Pause(deadline, Jittered(pause));
    pause = std::min(pause * 2, kLastReconnectPause);
  }
}

std::chrono::milliseconds Scheduler::Jittered(std::chrono::milliseconds pause) {
  std::lock_guard lock(mu_);
  std::uniform_int_distribution<long long> part(pause.count() / 2, pause.count());
  return std::chrono::milliseconds(part(random_));
}

bool Scheduler::EndedLocked() const {
  return end_.has_value() || deadline_.StopRequested() || deadline_.Expired();
}

}  // namespace

std::expected<void, pg::Error> BillOrganisations(const pg::Deadline& deadline, pg::Pool& pool,
                                                 const std::vector<std::string>& org_ids,
                                                 std::string_view actor_user_id,
                                                 OrganisationsListener& listener,
                                                 const OrganisationsRunOptions& options,
                                                 const Clock& clock) {
  return Scheduler(deadline, pool, org_ids, actor_user_id, listener, options, clock).Run();
}

}  // namespace billing::run
