/*
 * Judges what runs of the command printed against what the invoices table holds. RunsTogether
 * starts several, waits for each and adds up what those that ended well claim; the Expect
 * functions compare that sum with the table, then let one more run bill the rest.
 * BillTogetherThenAlone is that sequence in its fixed order, and needs the table empty at the
 * start. InterruptionTrials stands apart: it decides how often a test repeats an interrupted run
 * and where each interruption falls.
 */
#include "testing/trials.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <regex>

#include "testing/fixtures.h"

namespace billing::testing {

long long CreatedBy(const ProcessResult& r) {
  static const std::regex kTotals(R"(\d+ failed; created (\d+) draft invoice\(s\)\n$)");
  // A match takes the newline before its line but leaves the one after it, which the next line's
  // match needs.
  static const std::regex kOrgLine(
      R"((?:^|\n)billing-cron: created (\d+) draft invoice\(s\) for org [^\n]+)");
  std::smatch m;
  if (std::regex_search(r.out, m, kTotals)) return std::stoll(m[1]);
  long long created = -1;
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), kOrgLine);
       it != std::sregex_iterator(); ++it) {
    // The max turns the starting -1 into 0 at the first line found: lines of 3 and 4 give 3, then
    // 7, and a lone line of 0 gives 0, not -1.
    created = std::max(created, 0LL) + std::stoll((*it)[1]);
  }
  return created;
}

bool FailedItsConnectionCheck(const ProcessResult& r) {
  if (r.status != 1 || !r.out.empty() || !IsOneLogLine(r.err)) return false;
  return r.err.find(" db: the connection check did not finish within 3 s: ") != std::string::npos;
}

Launch CommandLaunch(std::vector<std::string> env, const std::vector<std::string>& args) {
  Launch launch{.argv = CommandArgv(), .env = std::move(env)};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  return launch;
}

RunsTogether::RunsTogether(const std::vector<Launch>& launches) {
  for (const Launch& launch : launches) {
    runs_.push_back(std::make_unique<Process>(launch.argv, launch.env, "/tmp"));
  }
}

void RunsTogether::Wait(std::chrono::milliseconds timeout,
                        const std::set<std::size_t>& interrupted) {
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    // Interrupted runs keep their result too, so that result(i) belongs to run i, but they enter
    // none of the counts.
    results_.push_back(runs_[i]->Wait(timeout));
    if (interrupted.contains(i)) continue;
    const ProcessResult& r = results_.back();
    if (r.status == 0 && CreatedBy(r) >= 0) {
      ++ended_well_;
      created_ += CreatedBy(r);
    } else if (FailedItsConnectionCheck(r)) {
      ++check_failures_;
    } else {
      ADD_FAILURE() << "run " << i << " of " << runs_.size()
                    << " neither ended well nor failed its connection check: status " << r.status
                    << (r.timed_out ? " (timed out)" : "") << "\nout: " << r.out
                    << "\nerr: " << r.err;
    }
  }
  std::printf("runs together: %zu started, %d ended well, %d failed their connection check\n",
              runs_.size(), ended_well_, check_failures_);
}

std::string BilledAtMostOnce(const SqlSession& sql) {
  const std::string twice = sql.Value(
      "SELECT (SELECT count(*) FROM (SELECT job_id, period FROM invoices WHERE invoice_kind = "
      "'periodic' GROUP BY job_id, period HAVING count(*) > 1) p) || ' job(s) and ' || "
      "(SELECT count(*) FROM (SELECT job_id, period FROM invoices WHERE invoice_kind = "
      "'milestone' GROUP BY job_id, period HAVING count(*) > 1) m) || ' milestone(s) billed "
      "twice'");
  // Must stay word for word what the query builds. The numbers count pairs of job and period, not
  // surplus invoices: three periodic invoices for one job and period give "1 job(s)".
  return twice == "0 job(s) and 0 milestone(s) billed twice" ? "" : twice;
}

void ExpectBilledAsTheySaid(const SqlSession& sql, const RunsTogether& runs) {
  EXPECT_EQ(std::stoll(sql.Value("SELECT count(*) FROM invoices")), runs.created())
      << "the invoices written, against what the runs that ended well said they created";
  EXPECT_EQ(BilledAtMostOnce(sql), "");
}

void ExpectACleanRunBillsTheRest(const SqlSession& sql, const Launch& clean, int jobs, int groups) {
  // Counted before the clean run adds its own. With 10 jobs, 3 groups and 12 invoices kept, that
  // run must report 10 + 6 - 12 = 4; with nothing left it must still report 0, since a missing
  // summary reads as -1.
  const long long kept = std::stoll(sql.Value("SELECT count(*) FROM invoices"));
  const ProcessResult r = Process(clean.argv, clean.env, "/tmp").Wait(std::chrono::minutes(5));
  EXPECT_EQ(r.status, 0) << "the clean run: " << r.out << r.err;
  EXPECT_EQ(CreatedBy(r), jobs + 2LL * groups - kept) << "the clean run: " << r.out;
  EXPECT_EQ(BilledExactlyOnce(sql, jobs, groups), "");
}

std::unique_ptr<RunsTogether> BillTogetherThenAlone(const SqlSession& sql,
                                                    const std::vector<Launch>& launches,
                                                    const Launch& clean, int jobs, int groups,
                                                    std::chrono::milliseconds timeout) {
  auto runs = std::make_unique<RunsTogether>(launches);
  runs->Wait(timeout);
  EXPECT_GE(runs->ended_well(), 1) << "no run ended well: the trial showed nothing of runs side "
                                      "by side";
  // Has to come before the clean run, whose invoices are not part of created().
  ExpectBilledAsTheySaid(sql, *runs);
  ExpectACleanRunBillsTheRest(sql, clean, jobs, groups);
  return runs;
}

// The trace puts the seed into failures reported while the object lives, so seed_ must be declared
// before it. The bound is at least 1, or Point's range would be empty. With 5 trials and 3
// interruptions wanted, the default limit is 3 * 5 = 15.
InterruptionTrials::InterruptionTrials(std::string family, long long first_bound, int min_trials,
                                       int min_interrupted, int max_trials)
    : family_(std::move(family)),
      seed_(std::random_device{}()),
      random_(seed_),
      trace_(__FILE__, __LINE__, family_ + " trials, seed " + std::to_string(seed_)),
      bound_(std::max(first_bound, 1LL)),
      min_trials_(min_trials),
      min_interrupted_(min_interrupted),
      max_trials_(max_trials > 0 ? max_trials : 3 * std::max(min_trials, min_interrupted)) {}

InterruptionTrials::~InterruptionTrials() {
  std::printf("%s: %d of %d runs really interrupted (at least %d wanted; seed %u)\n",
              family_.c_str(), interrupted_, trials_, min_interrupted_, seed_);
  std::string key = "interrupted_" + family_;  // a name an XML report takes as it is
  for (char& c : key) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  ::testing::Test::RecordProperty(key,
                                  std::to_string(interrupted_) + " of " + std::to_string(trials_));
  // A trial that stopped the test has said what went wrong already.
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_GE(interrupted_, min_interrupted_)
      << "too few runs were still at work when their interruption came";
}

bool InterruptionTrials::More() const {
  if (::testing::Test::HasFatalFailure()) return false;
  // The minimum holds even above max_trials. With 5 trials and 3 interruptions wanted and a limit
  // of 15, five trials with 2 interruptions lead to a sixth; the loop then ends at the third
  // interruption or at trial 15.
  if (trials_ < min_trials_) return true;
  return interrupted_ < min_interrupted_ && trials_ < max_trials_;
}

long long InterruptionTrials::Point() {
  return std::uniform_int_distribution<long long>(1, bound_)(random_);
}

void InterruptionTrials::Done(bool interrupted) {
  ++trials_;
  if (interrupted) {
    ++interrupted_;
  } else {
    // Later points are drawn from an earlier part of the work: 90, 45, 22, 11, down to 1. The
    // bound does not grow back.
    bound_ = std::max(bound_ / 2, 1LL);
  }
}

}  // namespace billing::testing
