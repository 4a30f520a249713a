// What a connection string says of where it goes, and the attempts libpq
// makes there: without a server.
#include "pg/hosts.h"

#include <gtest/gtest.h>

#include <chrono>

#include "testing/scoped_env.h"
#include "testing/subprocess.h"

namespace billing::pg {
namespace {

using billing::testing::ScopedEnv;

// Needs no name server, as the code under test only sorts entries by their form. In the long list
// the paths, the empty entry and the three numeric addresses drop out, and the second "db" is a
// repeat, which leaves "db" and "other". The scoped address counts as numeric where an interface
// named lo exists.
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
  // The host list is printed on failure, since the cases carry no names.
  for (const auto& c : cases) EXPECT_EQ(NamesToLookUp(c.settings), c.want) << c.settings.host;
}

// Three outcomes are checked: a single name with two addresses, a mixed list in which one name
// fails, and a list in which no name has an address.
TEST(AddressOptions, OneEntryPerAddressAndTheNameKept) {
  using Answers = std::vector<std::pair<std::string, LookupResult>>;
  // One IPv4 and one IPv6 address: both families go into the same list, in the order given.
  const std::vector<std::string> two = {"10.0.0.5", "fd00::5"};
  {
    const auto got = AddressOptions({.host = "db", .port = "5432"}, Answers{{"db", two}});
    ASSERT_TRUE(got.has_value());
    // No "port" option is expected: the single 5432 in the connection string already serves both
    // entries.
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
    EXPECT_EQ(got->options, (ConnOptions{{"host", "db,db,/run/pg,10.0.0.9"},
                                         {"hostaddr", "10.0.0.5,fd00::5,,"},
                                         {"port", "1,1,2,3"}}));
    EXPECT_EQ(got->failures,
              "could not translate host name \"gone\" to address: Name or service not known");
  }
  {
    const auto got = AddressOptions(
        {.host = "a,b"}, Answers{{"a", std::unexpected("x")}, {"b", std::unexpected("y")}});
    // With every name failed there is nothing to connect to, so the failures come back as the
    // error, in host order and joined by "; ".
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(),
              "could not translate host name \"a\" to address: x; could not translate host name "
              "\"b\" to address: y");
  }
}

TEST(WithHostNames, NamesTheServersGivenByAddress) {
  // The third entry has an empty address, as a host that was not looked up does, so its part of
  // the message must stay as it was.
  const ResolvedHosts resolved{
      .options = {{"host", "db,db,10.0.0.9"},
                  {"hostaddr", "10.0.0.5,10.0.0.6,"},
                  {"port", "1,2,3"}},
      .failures = "could not translate host name \"gone\" to address: unknown"};
  // The message holds three failures in a row on one line, so the replacement has to work in the
  // middle of a text and for more than one server.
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
  // Only the message is rewritten; callers that branch on the kind see the same one as before.
  EXPECT_EQ(e.kind, ErrorKind::kConnectionLost);
}

// libpq takes what the string leaves out from the environment.
TEST(ReadHostSettings, TheStringThenTheEnvironment) {
  // Both variables are set before the call because the defaults are read from the environment at
  // that moment.
  ScopedEnv pghostaddr("PGHOSTADDR", "10.0.0.7");
  ScopedEnv timeout("PGCONNECT_TIMEOUT", "4");
  const auto settings = ReadHostSettings("host='db' port='6543'");
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->host, "db");
  // The string gives no hostaddr, so the variable fills it, although host comes from the string.
  EXPECT_EQ(settings->hostaddr, "10.0.0.7");
  EXPECT_EQ(settings->port, "6543");
  EXPECT_EQ(settings->connect_timeout, "4");
  EXPECT_EQ(settings->target_session_attrs, "any");  // libpq's default
  EXPECT_TRUE(NamesToLookUp(*settings).empty());     // PGHOSTADDR is honoured

  // PGHOSTADDR is still set here: an empty value in the string counts as given and wins over it.
  EXPECT_EQ(ReadHostSettings("host=db hostaddr=''")->hostaddr, "");
  // In a URI each port stands next to its host; libpq parses them into two lists of the same
  // length.
  EXPECT_EQ(ReadHostSettings("postgresql://a:1,b:2/d")->host, "a,b");
  EXPECT_EQ(ReadHostSettings("postgresql://a:1,b:2/d")->port, "1,2");
  // The quote is not closed, so libpq cannot parse the string.
  EXPECT_FALSE(ReadHostSettings("host='db").has_value());
  EXPECT_FALSE(ReadHostSettings("service=elsewhere host=db").has_value());
}

// A service named by PGSERVICE is read as libpq reads it, before the other
// variables; a string that names a service itself is left to libpq whole.
TEST(ReadHostSettings, TheServiceThatPgserviceNames) {
  // The service file supplies what the string leaves out, and the timeout is set in two places to
  // show which of them wins.
  billing::testing::TempDir dir;
  dir.Write("pg_service.conf", "[billing]\nhostaddr=10.0.0.8\nconnect_timeout=5\n");
  ScopedEnv file("PGSERVICEFILE", dir.path() + "/pg_service.conf");
  ScopedEnv service("PGSERVICE", "billing");
  // Loses to the service's 5: the environment fills only what the service leaves open.
  ScopedEnv timeout("PGCONNECT_TIMEOUT", "9");
  const auto settings = ReadHostSettings("host=db");
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->hostaddr, "10.0.0.8");
  EXPECT_EQ(settings->connect_timeout, "5");
  EXPECT_TRUE(NamesToLookUp(*settings).empty());  // libpq connects to the address
  // The same service as above, but named in the string, which alone makes the result nullopt.
  EXPECT_FALSE(ReadHostSettings("service=billing host=db").has_value());
}

// libpq reads connect_timeout with strtol, white space allowed around it.
TEST(ParseConnectTimeout, WhatLibpqAccepts) {
  using std::chrono::seconds;
  // Accepted texts have two outcomes, a limit or none. The rows around the edges are "1", which is
  // raised to 2, and the two ends of the int range, of which the lower one is negative and so
  // means no limit.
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
    // A refusal is an error and not a nullopt, so it is ruled out before the value is compared.
    ASSERT_TRUE(got.has_value()) << "'" << c.text << "': " << got.error();
    EXPECT_EQ(*got, c.want) << "'" << c.text << "'";
  }
  // Each text fails at a different point: no digit at all, something left after the number ("0x10"
  // stops at the x), a sign not directly before a digit, one more than the int range holds, and
  // more than long long holds.
  for (const char* text : {" ", "2s", "1.5", "- 2", "+-2", "0x10", "2 2", "2147483648",
                           "99999999999999999999", "two"}) {
    const auto got = ParseConnectTimeout(text);
    ASSERT_FALSE(got.has_value()) << "'" << text << "'";
    // The text is echoed as it was given, blanks included.
    EXPECT_EQ(got.error(), "invalid integer value \"" + std::string(text) +
                               "\" for connection option \"connect_timeout\"");
  }
}

// One attempt per address, in libpq's order; nullopt where libpq must go
// through the lists itself.
TEST(ConnectAttempts, OneAddressEach) {
  // Without options the lists come from the settings alone.
  const ResolvedHosts none;
  // What AddressOptions gives for one name with two addresses and a single port: no port list.
  const ResolvedHosts db{.options = {{"host", "db,db"}, {"hostaddr", "10.0.0.5,fd00::5"}}};
  const ResolvedHosts mixed{
      .options = {{"host", "a,/run/pg,10.0.0.9"}, {"hostaddr", "10.0.0.1,,"}, {"port", "1,2,3"}}};
  // The cases that expect nullopt fail in different ways: lists of unequal length (three names and
  // two addresses, two hosts and three ports), and lists that match in length but hold an empty
  // entry, as "1," does with its second port.
  const struct {
    const char* name;
    HostSettings settings;
    // A reference, so the objects above have to outlive the table.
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

}  // namespace
}  // namespace billing::pg
