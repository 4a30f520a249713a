#include "run/organisations_run.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "run/organisation_run.h"

namespace billing::run {
namespace {

// An organisation whose run has org, as the sessions see it.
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

  // Leads one organisation's run: opens it, works on it, waits for the
  // sessions that helped, closes it.
  void Lead(InFlight& org, pg::Session& session);

  std::unique_ptr<pg::Session> OpenSession();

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
};

std::expected<void, pg::Error> Scheduler::Run() {
  const int sessions = std::max(1, options_.sessions);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(sessions));
  for (int i = 0; i < sessions; ++i) threads.emplace_back([this] { Serve(); });
  for (std::thread& t : threads) t.join();
  if (end_) return std::unexpected(*end_);
  if (deadline_.StopRequested()) return std::unexpected(pg::Error::Interrupted());
  // The whole run's deadline passed with organisations not org: they are
  // left for the next run, and this one did not bill all it was given.
  if (next_ < orgs_.size()) {
    pg::Error e = pg::Error::DeadlinePassed();
    e.message = "the whole run's deadline passed with " + std::to_string(orgs_.size() - next_) +
                " organisation(s) not org; the next run bills them";
    return std::unexpected(std::move(e));
  }
  return {};
}

void Scheduler::Serve() {
  std::unique_ptr<pg::Session> session;
  auto ready = [&]() -> pg::Session* {
    if (session && !session->StillUsable()) session.reset();
    if (!session) session = OpenSession();
    return session.get();
  };
  for (;;) {
    std::unique_lock lock(mu_);
    if (EndedLocked()) return;
    if (next_ < orgs_.size()) {
      InFlight& org = in_flight_.emplace_back(InFlight{.org_id = orgs_[next_++]});
      lock.unlock();
      pg::Session* s = ready();
      if (s == nullptr) {
        Abandon(org);
        return;
      }
      Lead(org, *s);
      continue;
    }
    // Every organisation has org: help one still going, once its lead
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

void Scheduler::Lead(InFlight& org, pg::Session& session) {
  const pg::Deadline org_deadline = deadline_.Within(
      std::chrono::duration_cast<pg::Deadline::Clock::duration>(options_.org_timeout));
  models::RunObserver& observer = listener_.Begin(org.org_id);
  org.run = std::make_unique<OrganisationRun>(org_deadline, deadline_, pool_, org.org_id, actor_,
                                              observer, clock_, options_.run);
  org.run->Open(session);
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
  const auto result = org.run->Close(session);
  listener_.End(org.org_id, result);
  std::lock_guard lock(mu_);
  in_flight_.remove_if([&](const InFlight& b) { return &b == &org; });
  changed_.notify_all();
}

std::unique_ptr<pg::Session> Scheduler::OpenSession() {
  auto session = pg::Session::Open(pool_, deadline_, options_.session);
  if (session) return *std::move(session);
  std::lock_guard lock(mu_);
  if (!end_) end_ = session.error();
  changed_.notify_all();
  return nullptr;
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
