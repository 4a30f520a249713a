// Trials of the command that load the machine: several runs started
// together, and runs interrupted on purpose (killed, stopped, their
// connection cut). Such a trial asserts only what holds whatever the load:
// a run started beside others may honestly fail its connection check, and a
// run may finish before its interruption comes.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "testing/pgtest.h"
#include "testing/subprocess.h"

namespace billing::testing {

// The invoices a run says it created: the totals line of a run of many
// organisations, else its "created N draft invoice(s) for org ..." lines
// summed; -1 when it printed neither.
long long CreatedBy(const ProcessResult& r);

// Whether the run failed the command's connection check and did nothing
// else: exit 1, nothing on standard output, and one log line saying the
// check did not finish within its 3 s. The limit is the command's own; on a
// loaded machine a run started beside others may honestly run out of it.
bool FailedItsConnectionCheck(const ProcessResult& r);

// One start of the command.
struct Launch {
  std::vector<std::string> argv;
  std::vector<std::string> env;
};
// The command as CommandArgv() starts it, with `args` after it, in `env`.
Launch CommandLaunch(std::vector<std::string> env, const std::vector<std::string>& args = {});

// Runs of the command started together.
class RunsTogether {
 public:
  // Starts every launch at once.
  explicit RunsTogether(const std::vector<Launch>& launches);

  std::size_t size() const { return runs_.size(); }
  pid_t pid(std::size_t i) const { return runs_.at(i)->pid(); }

  // Waits for every run (each up to `timeout`) and judges each but those
  // the trial interrupted itself (theirs to judge): it ended well (exit 0
  // and its summary) or failed its connection check honestly. Anything else
  // fails the running test. Prints how many of each there were.
  void Wait(std::chrono::milliseconds timeout = std::chrono::minutes(5),
            const std::set<std::size_t>& interrupted = {});

  // After Wait.
  const ProcessResult& result(std::size_t i) const { return results_.at(i); }
  int ended_well() const { return ended_well_; }
  int check_failures() const { return check_failures_; }
  // What the runs that ended well say they created, together.
  long long created() const { return created_; }

 private:
  std::vector<std::unique_ptr<Process>> runs_;
  std::vector<ProcessResult> results_;
  int ended_well_ = 0;
  int check_failures_ = 0;
  long long created_ = 0;
};

// "" when no due item holds more than one invoice (a recurring job two of
// one period, a milestone two); else what is wrong.
std::string BilledAtMostOnce(const SqlSession& sql);

// The database holds exactly what the runs that ended well said they
// created, so that a run that failed its check billed nothing, and no item
// twice. Only for runs that were all judged (none interrupted).
void ExpectBilledAsTheySaid(const SqlSession& sql, const RunsTogether& runs);

// `clean`, started alone once the runs before it have ended, ends well and
// bills exactly what they left; then each of the `jobs` due recurring jobs
// and `groups` groups' two milestones (as SeedDue makes them, for one
// organisation or many) has exactly one draft.
void ExpectACleanRunBillsTheRest(const SqlSession& sql, const Launch& clean, int jobs, int groups);

// The whole trial of runs started together over items seeded as SeedDue
// does: `launches` at once, each ended well or failed its check honestly,
// at least one ended well (else the trial showed nothing of runs side by
// side), the database as they said, then `clean` alone bills the rest.
// Gives the runs, for checks of the trial's own.
std::unique_ptr<RunsTogether> BillTogetherThenAlone(
    const SqlSession& sql, const std::vector<Launch>& launches, const Launch& clean, int jobs,
    int groups, std::chrono::milliseconds timeout = std::chrono::minutes(5));

// A family of trials that each interrupt a run (a kill, a stop, a cut
// connection) at a random point of its work. A trial whose run finished
// before the interruption came proves nothing about interruption, so the
// family goes on past `min_trials` until `min_interrupted` runs were really
// interrupted (had not finished when it came), up to `max_trials` in all,
// and draws its points from a bound that halves after each run that
// finished first. At the end it reports the counts (a printed line and the
// test's properties) and fails the test when too few were interrupted.
// max_trials 0 stands for three times min_trials or min_interrupted,
// whichever is more.
//
//   InterruptionTrials trials("SIGKILL", kTotal * 9 / 10, 5);
//   while (trials.More()) {
//     ... wait for trials.Point() invoices, kill, ...
//     trials.Done(r.status == 128 + SIGKILL && kept < kTotal);
//   }
class InterruptionTrials {
 public:
  InterruptionTrials(std::string family, long long first_bound, int min_trials,
                     int min_interrupted = 3, int max_trials = 0);
  ~InterruptionTrials();
  InterruptionTrials(const InterruptionTrials&) = delete;
  InterruptionTrials& operator=(const InterruptionTrials&) = delete;

  // Whether another trial is wanted.
  bool More() const;
  // Where the next trial interrupts, in the units of first_bound: at random
  // in [1, bound].
  long long Point();
  // The family's random numbers, for the trial's other choices.
  std::mt19937& random() { return random_; }
  // One trial's end: whether its run was really interrupted.
  void Done(bool interrupted);

  int trials() const { return trials_; }
  int interrupted() const { return interrupted_; }

 private:
  std::string family_;
  unsigned seed_;
  std::mt19937 random_;
  ::testing::ScopedTrace trace_;
  long long bound_;
  int min_trials_, min_interrupted_, max_trials_;
  int trials_ = 0, interrupted_ = 0;
};

}  // namespace billing::testing
