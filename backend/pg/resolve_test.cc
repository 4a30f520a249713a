/*
 * Checks how a connection string becomes a list of addresses for libpq: the settings are read, the
 * names among the hosts are picked out, looked up under a deadline, and written back as matching
 * host, hostaddr and port lists. The steps that only handle lists and text get fixed answers. The
 * lookups run in a real child process, whose answers the tests steer through the environment
 * variable kLookupTestHookVar. Which program that child runs is a setting shared by the whole test
 * process, so a test that changes it has to put it back.
 */
#include "pg/resolve.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <thread>

#include "testing/scoped_env.h"
#include "testing/subprocess.h"

namespace billing::pg {
namespace {

using namespace std::chrono_literals;
using billing::testing::ScopedEnv;

// Each rule of the test hook, as the helper reads it.
std::string Rules(std::initializer_list<std::string> rules) {
  // Rules are joined with a semicolon and none is added at either end: "a=1" and "b=2" become
  // "a=1;b=2".
  std::string out;
  for (const std::string& rule : rules) out += (out.empty() ? "" : ";") + rule;
  return out;
}

// The fallback text tells a missing key from one that is present with an empty value.
std::string Value(const ConnOptions& options, const std::string& key) {
  for (const auto& [k, v] : options) {
    if (k == key) return v;
  }
  return "(none)";
}

// Whether this process has no child left, running or waiting to be reaped.
bool NoChildLeft() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

// In the long list, socket paths, the empty entry and numeric addresses of both families need no
// lookup, scoped ones included. A name that appears twice is asked for once, in the place where it
// first appeared.
TEST(NamesToLookUp, OnlyNamesThatLibpqWouldLookUp) {
  const struct {
    HostSettings settings;
    std::vector<std::string> want;
  } cases[] = {
      {{.host = "db"}, {"db"}},
      {{.host = "db", .hostaddr = "10.0.0.5"}, {}},  // libpq connects to the address given
      {{.host = "/run/pg,@abstract,,127.0.0.1,::1,fe80::1%lo,db,db,other"}, {"db", "other"}},
      {{.host = ""}, {}},                            // the default socket
      {{.host = "a,b", .port = "1,2"}, {"a", "b"}},  // a port each
      {{.host = "a,b", .port = "1"}, {"a", "b"}},    // one port for all
      {{.host = "a,b", .port = "1,2,3"}, {}},        // libpq refuses the lists
  };
  for (const auto& c : cases) EXPECT_EQ(NamesToLookUp(c.settings), c.want) << c.settings.host;
}

// The lists libpq takes are matched by position, so a name with two addresses has to appear twice
// in host, and any port list has to grow with it.
TEST(AddressOptions, OneEntryPerAddressAndTheNameKept) {
  using Answers = std::vector<std::pair<std::string, LookupResult>>;
  const std::vector<std::string> two = {"10.0.0.5", "fd00::5"};
  {
    const auto got = AddressOptions({.host = "db", .port = "5432"}, Answers{{"db", two}});
    ASSERT_TRUE(got.has_value());
    // The single port is not repeated in the options: one port applies to every host, however many
    // entries the name turns into.
    EXPECT_EQ(got->options, (ConnOptions{{"host", "db,db"}, {"hostaddr", "10.0.0.5,fd00::5"}}));
    EXPECT_EQ(got->failures, "");
  }
  {
    // Other hosts stay as they are, each port goes with its host, and a name
    // without an address is left out.
    const auto got = AddressOptions(
        {.host = "db,/run/pg,10.0.0.9,gone", .port = "1,2,3,4"},
        Answers{{"db", two}, {"gone", std::unexpected("Name or service not known")}});
    ASSERT_TRUE(got.has_value());
    // db takes two places and brings port 1 to both; the socket and the numeric host keep ports 2
    // and 3 with an empty hostaddr each, hence the two trailing commas. Port 4 goes out together
    // with the name that had no address.
    EXPECT_EQ(got->options, (ConnOptions{{"host", "db,db,/run/pg,10.0.0.9"},
                                         {"hostaddr", "10.0.0.5,fd00::5,,"},
                                         {"port", "1,1,2,3"}}));
    // One failed name does not fail the call while other hosts remain, but its reason is kept for
    // a later connection error to report.
    EXPECT_EQ(got->failures,
              "could not translate host name \"gone\" to address: Name or service not known");
  }
  {
    const auto got = AddressOptions(
        {.host = "a,b"}, Answers{{"a", std::unexpected("x")}, {"b", std::unexpected("y")}});
    // With no host left to try the call itself fails, and the error gives each name's reason in
    // the order of the hosts.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(),
              "could not translate host name \"a\" to address: x; could not translate host name "
              "\"b\" to address: y");
  }
}

// Given addresses, libpq reports addresses, so the name is put back in front of each one by its
// position in the lists. The third host has an empty hostaddr and was given as a number, so its
// part of the message stays as it is. Reasons from failed lookups come first.
TEST(WithHostNames, NamesTheServersGivenByAddress) {
  const ResolvedHosts resolved{
      .options = {{"host", "db,db,10.0.0.9"},
                  {"hostaddr", "10.0.0.5,10.0.0.6,"},
                  {"port", "1,2,3"}},
      .failures = "could not translate host name \"gone\" to address: unknown"};
  const Error e = WithHostNames(
      Error::Lost("connection to server at \"10.0.0.5\", port 1 failed: refused connection to "
                  "server at \"10.0.0.6\", port 2 failed: refused connection to server at "
                  "\"10.0.0.9\", port 3 failed: refused"),
      resolved);
  EXPECT_EQ(e.message,
            "could not translate host name \"gone\" to address: unknown; connection to server at "
            "\"db\" (10.0.0.5), port 1 failed: refused connection to server at \"db\" "
            "(10.0.0.6), port 2 failed: refused connection to server at \"10.0.0.9\", port 3 "
            "failed: refused");
  // Only the text is rewritten; callers that decide by the kind of error see the same one.
  EXPECT_EQ(e.kind, ErrorKind::kConnectionLost);
}

// libpq takes what the string leaves out from the environment.
TEST(ReadHostSettings, TheStringThenTheEnvironment) {
  // These variables stay set for the whole test, so each later string that leaves out hostaddr
  // gets this address as well.
  ScopedEnv pghostaddr("PGHOSTADDR", "10.0.0.7");
  ScopedEnv timeout("PGCONNECT_TIMEOUT", "4");
  const auto settings = ReadHostSettings("host='db' port='6543'");
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->host, "db");
  EXPECT_EQ(settings->hostaddr, "10.0.0.7");
  EXPECT_EQ(settings->port, "6543");
  EXPECT_EQ(settings->connect_timeout, "4");
  EXPECT_EQ(settings->target_session_attrs, "any");  // libpq's default
  EXPECT_TRUE(NamesToLookUp(*settings).empty());     // PGHOSTADDR is honoured

  EXPECT_EQ(ReadHostSettings("host=db hostaddr=''")->hostaddr, "");
  // The URI form pairs each host with its port; both come back as separate lists in the same
  // order.
  EXPECT_EQ(ReadHostSettings("postgresql://a:1,b:2/d")->host, "a,b");
  EXPECT_EQ(ReadHostSettings("postgresql://a:1,b:2/d")->port, "1,2");
  // An unclosed quote is an error, and so is a string that names a service here, even though it
  // gives a host too.
  EXPECT_FALSE(ReadHostSettings("host='db").has_value());
  EXPECT_FALSE(ReadHostSettings("service=elsewhere host=db").has_value());
}

// libpq reads connect_timeout with strtol, white space allowed around it.
TEST(ParseConnectTimeout, WhatLibpqAccepts) {
  using std::chrono::seconds;
  // Zero, negative and empty values mean no limit, and 1 is raised to 2 seconds. The largest and
  // smallest 32-bit integers mark the ends of the accepted range.
  const struct {
    const char* text;
    std::optional<seconds> want;  // nullopt: no limit
  } accepted[] = {
      {"", std::nullopt},
      {"0", std::nullopt},
      {"-3", std::nullopt},
      {"1", seconds(2)},
      {"2", seconds(2)},
      {"2 ", seconds(2)},
      {" 2", seconds(2)},
      {"\t10\n", seconds(10)},
      {"+5", seconds(5)},
      {"007", seconds(7)},
      {"2147483647", seconds(2147483647)},
      {"-2147483648", std::nullopt},
  };
  for (const auto& c : accepted) {
    const auto got = ParseConnectTimeout(c.text);
    ASSERT_TRUE(got.has_value()) << "'" << c.text << "': " << got.error();
    EXPECT_EQ(*got, c.want) << "'" << c.text << "'";
  }
  // White space alone is refused although an empty text is accepted, and 2147483648 is one past
  // the largest 32-bit integer.
  for (const char* text : {" ", "2s", "1.5", "- 2", "+-2", "0x10", "2 2", "2147483648",
                           "99999999999999999999", "two"}) {
    const auto got = ParseConnectTimeout(text);
    ASSERT_FALSE(got.has_value()) << "'" << text << "'";
    // The message quotes the text exactly as given, surrounding white space included.
    EXPECT_EQ(got.error(), "invalid integer value \"" + std::string(text) +
                               "\" for connection option \"connect_timeout\"");
  }
}

// One attempt per address, in libpq's order; nullopt where libpq must go
// through the lists itself.
TEST(ConnectAttempts, OneAddressEach) {
  // Stands for a lookup that had nothing to do: the attempts then come from the settings alone.
  const ResolvedHosts none;
  const ResolvedHosts db{.options = {{"host", "db,db"}, {"hostaddr", "10.0.0.5,fd00::5"}}};
  const ResolvedHosts mixed{
      .options = {{"host", "a,/run/pg,10.0.0.9"}, {"hostaddr", "10.0.0.1,,"}, {"port", "1,2,3"}}};
  // A single port is copied into every attempt, while a port list is dealt out one by one. An
  // attempt whose hostaddr entry is empty leaves that key out altogether. Lists that differ in
  // length, or that have an empty entry among several, give nullopt.
  const struct {
    const char* name;
    HostSettings settings;
    // A reference, so the objects it names must be declared before the table and outlive it.
    const ResolvedHosts& resolved;
    std::optional<std::vector<ConnOptions>> want;
  } cases[] = {
      {"a name's addresses",
       {.host = "db", .port = "5432"},
       db,
       std::vector<ConnOptions>{{{"host", "db"}, {"hostaddr", "10.0.0.5"}, {"port", "5432"}},
                                {{"host", "db"}, {"hostaddr", "fd00::5"}, {"port", "5432"}}}},
      {"a port each",
       {.host = "a,/run/pg,10.0.0.9", .port = "1,2,3"},
       mixed,
       std::vector<ConnOptions>{{{"host", "a"}, {"hostaddr", "10.0.0.1"}, {"port", "1"}},
                                {{"host", "/run/pg"}, {"port", "2"}},
                                {{"host", "10.0.0.9"}, {"port", "3"}}}},
      {"the default socket", {.port = "5432"}, none, std::vector<ConnOptions>{{{"port", "5432"}}}},
      {"addresses given",
       {.hostaddr = "10.0.0.1,10.0.0.2", .port = "5432"},
       none,
       std::vector<ConnOptions>{{{"hostaddr", "10.0.0.1"}, {"port", "5432"}},
                                {{"hostaddr", "10.0.0.2"}, {"port", "5432"}}}},
      {"names and addresses given",
       {.host = "x,y", .hostaddr = "10.0.0.1,10.0.0.2", .port = "5432"},
       none,
       std::vector<ConnOptions>{{{"host", "x"}, {"hostaddr", "10.0.0.1"}, {"port", "5432"}},
                                {{"host", "y"}, {"hostaddr", "10.0.0.2"}, {"port", "5432"}}}},
      {"more names than addresses",
       {.host = "x,y,z", .hostaddr = "10.0.0.1,10.0.0.2"},
       none,
       std::nullopt},
      {"an empty entry", {.host = "10.0.0.1,,10.0.0.2", .port = "5432"}, none, std::nullopt},
      {"an empty port", {.host = "10.0.0.1,10.0.0.2", .port = "1,"}, none, std::nullopt},
      {"ports that do not match",
       {.host = "10.0.0.1,10.0.0.2", .port = "1,2,3"},
       none,
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConnectAttempts(c.settings, c.resolved), c.want) << c.name;
  }
}

// Three names are answered by rules at once and one would take a minute, so the call has to wait
// out its full five seconds and still return the three answers in the order of the names.
TEST(LookUpNames, AnswersInOrderAndAbandonsWhatIsLate) {
  ScopedEnv hook(kLookupTestHookVar,
                 Rules({"one=10.0.0.1,10.0.0.3", "slow=~60000", "bad=!Name or service not known",
                        "two=10.0.0.1,10.0.0.2"}));
  const auto start = std::chrono::steady_clock::now();
  // Long enough for each quick answer's helper to start and answer on a
  // loaded machine (in the sanitizer build too), short of the slow one's.
  const auto answers = LookUpNames({"one", "slow", "bad", "two"}, Deadline::After(5s),
                                   Deadline::Clock::time_point::max());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0], LookupResult(std::vector<std::string>{"10.0.0.1", "10.0.0.3"}));
  // No value at all means the answer was late. The failed lookup below does hold a value, whose
  // content is the error.
  EXPECT_FALSE(answers[1].has_value());
  EXPECT_EQ(answers[2], LookupResult(std::unexpected("Name or service not known")));
  EXPECT_EQ(answers[3], LookupResult(std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  // The lower bound shows that the quick answers did not cut the wait short for the slow name.
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 30s);  // not the minute the slow lookup would take
  // The abandoned lookup's child must also have been ended and reaped by the time the call
  // returns.
  EXPECT_TRUE(NoChildLeft());
}

TEST(LookUpNames, TheSystemResolver) {
  const auto answers =
      LookUpNames({"localhost"}, Deadline::After(30s), Deadline::Clock::time_point::max());
  // There are two layers to check: the outer one says whether an answer came in time, the inner
  // one whether the lookup succeeded. The message reads the inner error only when the outer value
  // exists.
  ASSERT_TRUE(answers[0].has_value() && answers[0]->has_value())
      << (answers[0] ? answers[0]->error() : "no answer");
  // Searched for rather than compared, since the system may list an IPv6 address for localhost
  // too.
  EXPECT_NE(std::find((*answers[0])->begin(), (*answers[0])->end(), "127.0.0.1"),
            (*answers[0])->end());
  EXPECT_TRUE(NoChildLeft());
}

// Puts the test programs' helper back at the end of a test that changes it.
class HelperSetting {
 public:
  explicit HelperSetting(LookupHelper helper) { SetLookupHelper(std::move(helper)); }
  // Sets a fixed helper, not the one that was there before, so these objects must not be nested.
  ~HelperSetting() { SetLookupHelper({.path = BILLING_CRON_BINARY, .test_hooks = true}); }
  HelperSetting(const HelperSetting&) = delete;
  HelperSetting& operator=(const HelperSetting&) = delete;
};

// The rule makes localhost fail, so a successful lookup proves that the hook was ignored and a
// failure with the rule's text proves that it was read.
TEST(LookUpNames, WhatTheHelperIsGiven) {
  ScopedEnv hook(kLookupTestHookVar, "localhost=!refused by the test hook");
  {
    // The command's own helper never takes the test hook from its environment.
    HelperSetting command({.path = BILLING_CRON_BINARY});
    const auto answers =
        LookUpNames({"localhost"}, Deadline::After(30s), Deadline::Clock::time_point::max());
    ASSERT_TRUE(answers[0].has_value() && answers[0]->has_value())
        << (answers[0] ? answers[0]->error() : "no answer");
  }
  // A helper that is not set or cannot be started counts as an answer holding an error, not as a
  // late one, so the caller learns the reason without waiting for the deadline.
  const struct {
    LookupHelper helper;
    const char* says;
  } cases[] = {
      {{.path = BILLING_CRON_BINARY, .test_hooks = true}, "refused by the test hook"},
      {{}, "no program to look names up with is set"},
      {{.path = "/nonexistent/billing-cron"}, "cannot start the lookup: No such file or directory"},
  };
  for (const auto& c : cases) {
    HelperSetting setting(c.helper);
    const auto answers =
        LookUpNames({"localhost"}, Deadline::After(30s), Deadline::Clock::time_point::max());
    ASSERT_TRUE(answers[0].has_value()) << c.says;
    EXPECT_EQ(*answers[0], LookupResult(std::unexpected(c.says)));
  }
  EXPECT_TRUE(NoChildLeft());
}

// The helper is a program of its own: it holds no descriptor of this process
// but its answer pipe, even one opened without close-on-exec; it starts with
// no signal blocked or ignored, in a process group of its own, and without
// the passwords of the environment.
TEST(LookUpNames, TheHelperStartsClean) {
  ScopedEnv hook(kLookupTestHookVar, "slow=~60000");
  ScopedEnv password("DB_PASSWORD", "not for the helper");
  const int leaky = ::socket(AF_INET, SOCK_STREAM, 0);  // as a careless library would open it
  ASSERT_GE(leaky, 0);
  // An ignored signal stays ignored across exec, so the helper would inherit this unless it is
  // reset.
  const auto ignored = ::signal(SIGUSR2, SIG_IGN);
  StopSignal stop;
  // The rule keeps the helper alive for a minute, long enough to inspect; the stop request then
  // ends the wait at once.
  const Deadline deadline = Deadline::After(60s).Stoppable(&stop, Deadline::OnStop::kEndNow);
  // The lookup needs a thread of its own so that this one can look at the helper meanwhile. The
  // signal is blocked in that thread because a new process inherits the mask of the thread that
  // starts it.
  auto lookup = std::async(std::launch::async, [&] {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    return LookUpNames({"slow"}, deadline, Deadline::Clock::time_point::max());
  });
  const pid_t helper = billing::testing::WaitForChildRunningWith(::getpid(), kLookupHelperArg);
  const std::map<int, std::string> fds = billing::testing::StandardDescriptorsOnly(helper);
  // Everything under /proc is read before the stop request, as it goes away with the process.
  std::string status, environment;
  {
    std::ifstream in("/proc/" + std::to_string(helper) + "/status");
    status.assign(std::istreambuf_iterator<char>(in), {});
    std::ifstream env("/proc/" + std::to_string(helper) + "/environ");
    environment.assign(std::istreambuf_iterator<char>(env), {});
  }
  const pid_t group = ::getpgid(helper);
  // No assertion that returns early may stand between starting the lookup and this point: the
  // future's destructor would wait for a lookup that nobody had stopped.
  stop.Notify(SIGTERM);
  const auto answers = lookup.get();
  ::signal(SIGUSR2, ignored);
  ::close(leaky);

  ASSERT_GT(helper, 0);
  EXPECT_FALSE(answers[0].has_value());
  // Exactly the three standard descriptors: the socket opened above must not be among them.
  ASSERT_EQ(fds.size(), 3u);
  EXPECT_EQ(fds.at(0), "/dev/null");
  EXPECT_TRUE(fds.at(1).starts_with("pipe:")) << fds.at(1);
  EXPECT_EQ(fds.at(2), "/dev/null");
  // glibc keeps its own two signals (32 and 33) ignored in a new program.
  constexpr unsigned long long kGlibcOwn = (1ULL << 31) | (1ULL << 32);
  std::istringstream lines(status);
  int masks = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:")) {
      ++masks;
      // Both labels are seven characters long, and a hexadecimal mask follows. Signal n is bit
      // n-1, so a blocked signal 10 would show as 200.
      EXPECT_EQ(std::stoull(line.substr(7), nullptr, 16) & ~kGlibcOwn, 0u) << line;
    }
  }
  // Both lines must have been seen; otherwise an unreadable status file would pass the loop
  // unchecked.
  EXPECT_EQ(masks, 2);
  EXPECT_NE(environment.find("BILLING_TEST_LOOKUP="), std::string::npos);  // it is read
  EXPECT_EQ(environment.find("DB_PASSWORD="), std::string::npos);
  // A process whose group equals its own id leads that group.
  EXPECT_EQ(group, helper);
  EXPECT_TRUE(billing::testing::Ended(helper));
  EXPECT_TRUE(NoChildLeft());
}

// A lookup that never answers ends at the deadline, or at connect_timeout
// when that comes first.
TEST(ResolveHosts, ALookupThatNeverAnswersIsBounded) {
  // Whichever limit comes first decides the kind of error: the 500 ms deadline gives kDeadline,
  // while a connect_timeout of 2 seconds within a 30 second deadline gives kConnectionLost with
  // libpq's own wording.
  ScopedEnv hook(kLookupTestHookVar, "db.example.test=~60000");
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
    // The eight seconds of slack allow for a loaded machine and remain far below the minute the
    // rule would take.
    EXPECT_LT(took, c.took + 8s) << c.conninfo;
  }
  EXPECT_TRUE(NoChildLeft());

  // Nothing to look up: no lookup at all.
  for (const char* conninfo : {"host=/run/pg", "host=127.0.0.1", "host=db hostaddr=10.0.0.5"}) {
    const auto resolved = ResolveHosts(*ReadHostSettings(conninfo), Deadline::After(500ms));
    ASSERT_TRUE(resolved.has_value()) << conninfo;
    // Empty options mean that nothing has to be added to the connection string.
    EXPECT_TRUE(resolved->options.empty()) << conninfo;
  }
}

// Each name has one address, so host and port come back unchanged; the socket path adds the empty
// last entry to hostaddr.
TEST(ResolveHosts, AddressesForTheNames) {
  ScopedEnv hook(kLookupTestHookVar, "a=10.0.0.1;b=10.0.0.2");
  const auto resolved =
      ResolveHosts(*ReadHostSettings("host=a,b,/run/pg port=1,2,3"), Deadline::After(30s));
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message;
  EXPECT_EQ(Value(resolved->options, "host"), "a,b,/run/pg");
  EXPECT_EQ(Value(resolved->options, "hostaddr"), "10.0.0.1,10.0.0.2,");
  EXPECT_EQ(Value(resolved->options, "port"), "1,2,3");
}

}  // namespace
}  // namespace billing::pg
