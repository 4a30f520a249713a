#include "pg/resolve.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

namespace billing::pg {
namespace {

using namespace std::chrono_literals;

// Sets the test rules for the lookups of one test.
class TestRules {
 public:
  explicit TestRules(std::initializer_list<std::string> rules) {
    std::string text;
    for (const std::string& rule : rules) text += (text.empty() ? "" : ";") + rule;
    SetLookupTestRules(std::move(text));
  }
  ~TestRules() { SetLookupTestRules(""); }
  TestRules(const TestRules&) = delete;
  TestRules& operator=(const TestRules&) = delete;
};

std::string Value(const ConnOptions& options, const std::string& key) {
  for (const auto& [k, v] : options) {
    if (k == key) return v;
  }
  return "(none)";
}

// Whether this process has no child left, running or waiting to be reaped.
bool NoChildLeft() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

constexpr Deadline::Clock::time_point kNoCap = Deadline::Clock::time_point::max();

TEST(LookUpNames, AnswersInOrderAndAbandonsWhatIsLate) {
  TestRules rules({"one=10.0.0.1,10.0.0.3", "slow=~60000", "bad=!Name or service not known",
                   "two=10.0.0.1,10.0.0.2", "localhost=~300"});
  const auto start = std::chrono::steady_clock::now();
  const auto answers =
      LookUpNames({"one", "slow", "bad", "two", "localhost"}, Deadline::After(2s), kNoCap);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_EQ(answers[0], LookupResult(std::vector<std::string>{"10.0.0.1", "10.0.0.3"}));
  EXPECT_FALSE(answers[1].has_value());
  EXPECT_EQ(answers[2], LookupResult(std::unexpected("Name or service not known")));
  EXPECT_EQ(answers[3], LookupResult(std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  // A rule's wait, then the resolver's answer.
  ASSERT_TRUE(answers[4].has_value() && answers[4]->has_value());
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 20s);  // not the minute the slow lookup would take
}

// glibc's resolver, in the process: no helper, no child.
TEST(LookUpNames, TheSystemResolver) {
  const auto answers = LookUpNames({"localhost"}, Deadline::After(30s), kNoCap);
  ASSERT_TRUE(answers[0].has_value() && answers[0]->has_value())
      << (answers[0] ? answers[0]->error() : "no answer");
  EXPECT_NE(std::find((*answers[0])->begin(), (*answers[0])->end(), "127.0.0.1"),
            (*answers[0])->end());
  EXPECT_TRUE(NoChildLeft());
}

// A stop request ends the wait, whenever it comes.
TEST(LookUpNames, AStopRequestEndsTheWait) {
  TestRules rules({"slow=~60000"});
  StopSignal stop;
  const Deadline deadline = Deadline::After(60s).Stoppable(&stop, Deadline::OnStop::kEndNow);
  const auto start = std::chrono::steady_clock::now();
  auto lookup = std::async(std::launch::async, [&] {
    return LookUpNames({"slow", "localhost"}, deadline, kNoCap);
  });
  stop.Notify(SIGTERM);
  const auto answers = lookup.get();
  EXPECT_FALSE(answers[0].has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

// Lookups given up at once, while glibc may still run them: each is freed
// once glibc is done with it, not before (valgrind would see a write into a
// freed request; ASan cannot see glibc's writes).
TEST(LookUpNames, AbandonedLookupsAreFreedOnceDone) {
  for (int i = 0; i < 20; ++i) {
    // Sent, then given up within microseconds, whatever the answers.
    const auto answers = LookUpNames({"localhost", "localhost", "localhost"}, Deadline::After(30s),
                                     Deadline::Clock::now() + 50us);
    for (const auto& answer : answers) {
      if (answer) {  // in time after all
        EXPECT_TRUE(answer->has_value()) << answer->error();
      }
    }
  }
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (LookupsStillRunning() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(LookupsStillRunning(), 0u);
}

// A lookup that never answers ends at the deadline, or at connect_timeout
// when that comes first.
TEST(ResolveHosts, ALookupThatNeverAnswersIsBounded) {
  TestRules rules({"db.example.test=~60000"});
  const struct {
    const char* conninfo;
    std::chrono::milliseconds deadline;
    ErrorKind kind;
    const char* says;
    std::chrono::milliseconds took;
  } cases[] = {
      {"host=db.example.test", 500ms, ErrorKind::kDeadline, "deadline exceeded", 500ms},
      {"host=db.example.test connect_timeout=1", 30s, ErrorKind::kConnectionLost, "timeout expired",
       2s},  // libpq takes 1 for 2 seconds
      {"host=db.example.test connect_timeout=' 2 '", 30s, ErrorKind::kConnectionLost,
       "timeout expired", 2s},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const auto resolved = ResolveHosts(*ReadHostSettings(c.conninfo), Deadline::After(c.deadline));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(resolved.has_value()) << c.conninfo;
    EXPECT_EQ(resolved.error().kind, c.kind) << c.conninfo;
    EXPECT_EQ(
        resolved.error().message,
        std::string("could not translate host name \"db.example.test\" to address: ") + c.says);
    EXPECT_GE(took, c.took) << c.conninfo;
    EXPECT_LT(took, c.took + 8s) << c.conninfo;
  }

  // Nothing to look up: no lookup at all.
  for (const char* conninfo : {"host=/run/pg", "host=127.0.0.1", "host=db hostaddr=10.0.0.5"}) {
    const auto resolved = ResolveHosts(*ReadHostSettings(conninfo), Deadline::After(500ms));
    ASSERT_TRUE(resolved.has_value()) << conninfo;
    EXPECT_TRUE(resolved->options.empty()) << conninfo;
  }
}

TEST(ResolveHosts, AddressesForTheNames) {
  TestRules rules({"a=10.0.0.1", "b=10.0.0.2"});
  const auto resolved =
      ResolveHosts(*ReadHostSettings("host=a,b,/run/pg port=1,2,3"), Deadline::After(30s));
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message;
  EXPECT_EQ(Value(resolved->options, "host"), "a,b,/run/pg");
  EXPECT_EQ(Value(resolved->options, "hostaddr"), "10.0.0.1,10.0.0.2,");
  EXPECT_EQ(Value(resolved->options, "port"), "1,2,3");
}

}  // namespace
}  // namespace billing::pg
