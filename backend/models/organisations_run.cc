#include "models/organisations_run.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace billing::models {
namespace {

// An organisation whose run has begun.
struct Begun {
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

  std::expected<void, pg::Error> Run() {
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

 private:
  // One session's life: organisations one after another until none is left.
  // The session is opened when there is work for it, and replaced when it
  // was lost, or ended by the server while it waited.
  void Serve() {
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
        Begun& begun = begun_.emplace_back(Begun{.org_id = orgs_[next_++]});
        lock.unlock();
        pg::Session* s = ready();
        if (s == nullptr) {
          Abandon(begun);
          return;
        }
        Lead(begun, *s);
        continue;
      }
      // Every organisation has begun: help one still going, once its lead
      // has opened it; or wait for one being opened; or stop.
      Begun* help = nullptr;
      bool opening = false;
      for (Begun& b : begun_) {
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

  // An organisation begun whose run never could be (no session): it failed,
  // and nobody waits for it.
  void Abandon(Begun& begun) {
    pg::Error why;
    {
      std::lock_guard lock(mu_);
      why = end_.value_or(pg::Error::Lost("no session could be opened"));
    }
    listener_.Begin(begun.org_id);
    listener_.End(begun.org_id, std::unexpected(RunFailure{0, std::move(why), RunStage::kSession}));
    std::lock_guard lock(mu_);
    begun_.remove_if([&](const Begun& b) { return &b == &begun; });
    changed_.notify_all();
  }

  // Leads one organisation's run: opens it, works on it, waits for the
  // sessions that helped, closes it.
  void Lead(Begun& begun, pg::Session& session) {
    const pg::Deadline org_deadline = deadline_.Within(
        std::chrono::duration_cast<pg::Deadline::Clock::duration>(options_.org_timeout));
    RunObserver& observer = listener_.Begin(begun.org_id);
    begun.run = std::make_unique<OrganisationRun>(org_deadline, deadline_, pool_, begun.org_id,
                                                  actor_, observer, clock_, options_.run);
    begun.run->Open(session);
    {
      std::lock_guard lock(mu_);
      begun.opened = true;
      ++begun.working;
    }
    changed_.notify_all();
    begun.run->Work(session);
    {
      std::unique_lock lock(mu_);
      begun.exhausted = true;
      --begun.working;
      changed_.wait(lock, [&] { return begun.working == 0; });
    }
    const auto result = begun.run->Close(session);
    listener_.End(begun.org_id, result);
    std::lock_guard lock(mu_);
    begun_.remove_if([&](const Begun& b) { return &b == &begun; });
    changed_.notify_all();
  }

  std::unique_ptr<pg::Session> OpenSession() {
    auto session = pg::Session::Open(pool_, deadline_, options_.session);
    if (session) return *std::move(session);
    std::lock_guard lock(mu_);
    if (!end_) end_ = session.error();
    changed_.notify_all();
    return nullptr;
  }

  bool EndedLocked() const {
    return end_.has_value() || deadline_.StopRequested() || deadline_.Expired();
  }
  bool Ended() {
    std::lock_guard lock(mu_);
    return EndedLocked();
  }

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
  std::list<Begun> begun_;  // stable addresses: sessions hold on to them
  std::optional<pg::Error> end_;
};

}  // namespace

std::expected<void, pg::Error> BillOrganisations(const pg::Deadline& deadline, pg::Pool& pool,
                                                 const std::vector<std::string>& org_ids,
                                                 std::string_view actor_user_id,
                                                 OrganisationsListener& listener,
                                                 const OrganisationsRunOptions& options,
                                                 const Clock& clock) {
  return Scheduler(deadline, pool, org_ids, actor_user_id, listener, options, clock).Run();
}

}  // namespace billing::models
