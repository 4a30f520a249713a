/*
 * Pins how database settings are read from an environment, the connection string made of them, and
 * the texts meant for a log: the lines on libpq variables that give way, the masked password, cut
 * echoes and folded messages. Environments are handed in as maps, so the expected settings do not
 * hang on the variables of the process running the tests. Connection strings are compared as exact
 * text or read back by libpq's own parser, which opens no connection.
 */
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <map>

#include "base/text.h"
#include "config/db.h"
#include "pg/error.h"

namespace billing::config {
namespace {

// What libpq reads back from a connection string.
std::map<std::string, std::string> Parse(const std::string& dsn) {
  std::map<std::string, std::string> out;
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  // A string libpq refuses is reported here with its reason. The loop below then passes over the
  // null list, and the caller's at() throws on the empty map.
  EXPECT_NE(opts, nullptr) << (err ? err : "");
  PQfreemem(err);
  for (auto* o = opts; o && o->keyword; ++o) {
    // PQconninfoParse fills in no defaults: a keyword missing from the string has a null val,
    // while password='' gives an empty one. That is how the map tells absent from empty.
    if (o->val) out[o->keyword] = o->val;
  }
  PQconninfoFree(opts);
  return out;
}

TEST(DbConfig, DefaultsAndTheirConnectionString) {
  const DbConfig cfg = LoadDbConfigFromEnv(MapEnvironment());
  EXPECT_EQ(cfg.Dsn(),
            "host='127.0.0.1' port='5432' user='postgres' password='' dbname='dovo' "
            "sslmode='disable'");
  const auto parsed = Parse(cfg.Dsn());
  EXPECT_EQ(parsed.at("dbname"), "dovo");
  EXPECT_EQ(parsed.at("sslmode"), "disable");
  EXPECT_EQ(parsed.at("password"), "");
}

TEST(DbConfig, ValuesAreTakenAsTheyStand) {
  // An empty DB_PORT gets the default, but blanks are a value: nothing is trimmed, so a name of
  // three spaces stays one.
  const DbConfig cfg = LoadDbConfigFromEnv(MapEnvironment(
      {{"DB_HOST", " db "}, {"DB_PORT", ""}, {"DB_USER", "app"}, {"DB_NAME", "   "}}));
  EXPECT_EQ(cfg.host, " db ");
  EXPECT_EQ(cfg.port, "5432");
  EXPECT_EQ(cfg.user, "app");
  EXPECT_EQ(cfg.name, "   ");
}

TEST(DbConfig, QuotedValuesReadBackUnchanged) {
  // Each value is harmful in its own way when quoting is incomplete: a=b c='d' reads as further
  // settings without quotes, and \' ends the quotes early when the quote mark is escaped but the
  // backslash is not.
  for (const std::string value : {"s p", "it's", "back\\slash", "\\'", "a=b c='d'", "' OR 1=1"}) {
    DbConfig cfg{.host = "h",
                 .port = "1",
                 .user = value,
                 .password = value,
                 .name = value,
                 .ssl_mode = "disable"};
    const auto parsed = Parse(cfg.Dsn());
    EXPECT_EQ(parsed.at("password"), value);
    EXPECT_EQ(parsed.at("user"), value);
    EXPECT_EQ(parsed.at("dbname"), value);
    // A value that broke out of its quotes could also disturb its neighbours, so the host is
    // checked too.
    EXPECT_EQ(parsed.at("host"), "h");
  }
}

// DB_SSLMODE wins, as every DB_ setting does, except that an unset one no
// longer sends in clear text what PGSSLMODE asked to protect.
TEST(DbConfig, PgSslModeIsHonouredWhenDbSslModeIsUnset) {
  // PGSSLMODE is taken when its place in kSslModes is above 0: allow is 1 and just passes, disable
  // is 0, and Verify-Full, compared with its capitals, is not found and gives -1. In the last two
  // rows DB_SSLMODE has a value, so PGSSLMODE is not looked at.
  const struct {
    std::map<std::string, std::string, std::less<>> env;
    const char* want;
  } cases[] = {
      {{}, "disable"},
      {{{"PGSSLMODE", "verify-full"}}, "verify-full"},
      {{{"PGSSLMODE", "require"}, {"DB_SSLMODE", ""}}, "require"},
      {{{"PGSSLMODE", "allow"}}, "allow"},
      {{{"PGSSLMODE", "disable"}}, "disable"},
      {{{"PGSSLMODE", "Verify-Full"}}, "disable"},  // libpq refuses it: not taken
      {{{"PGSSLMODE", "verify-full"}, {"DB_SSLMODE", "disable"}}, "disable"},
      {{{"PGSSLMODE", "prefer"}, {"DB_SSLMODE", "verify-ca"}}, "verify-ca"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoadDbConfigFromEnv(MapEnvironment(c.env)).ssl_mode, c.want)
        << ::testing::PrintToString(c.env);
  }
}

// Several hosts are a primary and its standbys: read-write unless the user
// says which servers qualify; one host keeps libpq's default.
TEST(DbConfig, SeveralHostsGoToThePrimary) {
  // The comma in DB_HOST is what makes several hosts. The field stays empty when
  // PGTARGETSESSIONATTRS has a value, so that ConnectPool adds no option of its own over it; an
  // empty variable counts as unset.
  const struct {
    std::map<std::string, std::string, std::less<>> env;
    const char* want;
  } cases[] = {
      {{}, ""},
      {{{"DB_HOST", "db1"}}, ""},
      {{{"DB_HOST", "db1,db2"}}, "read-write"},
      {{{"DB_HOST", "db1,db2"}, {"PGTARGETSESSIONATTRS", "any"}}, ""},
      {{{"DB_HOST", "db1,db2"}, {"PGTARGETSESSIONATTRS", ""}}, "read-write"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoadDbConfigFromEnv(MapEnvironment(c.env)).target_session_attrs, c.want);
  }
}

TEST(DbConfig, LibpqVariablesThatGiveWayAreNamed) {
  // Long enough to show that an echoed value goes through CutForLog; the expected line calls it
  // too, so this test does not fix the length it cuts to.
  const std::string huge(1000, 'h');
  const MapEnvironment env({{"PGHOST", "db1"},
                            {"PGHOSTADDR", "10.0.0.9"},
                            {"PGPORT", "5432"},  // the value used: no line
                            {"PGUSER", "billing"},
                            {"DB_USER", "app"},
                            {"PGPASSWORD", "s3cret"},
                            {"PGDATABASE", huge},
                            {"PGSSLMODE", "verify-full"},
                            {"DB_SSLMODE", "disable"},
                            {"PGSERVICE", "prod"}});
  // The settings come from the same map because a line depends on the value used: without
  // DB_SSLMODE=disable, verify-full would itself be in use and PGSSLMODE would have no line.
  const std::vector<std::string> lines = OverriddenLibpqVariables(LoadDbConfigFromEnv(env), env);
  const std::vector<std::string> want = {
      "PGHOST=db1 is set but DB_HOST (default 127.0.0.1) wins; set DB_HOST",
      "PGUSER=billing is set but DB_USER=app wins",
      "PGPASSWORD is set but DB_PASSWORD (empty: the password file) wins; set DB_PASSWORD or use "
      "a password file",
      "PGDATABASE=" + CutForLog(huge) + " is set but DB_NAME (default dovo) wins; set DB_NAME",
      "PGSSLMODE=verify-full is set but DB_SSLMODE=disable wins",
      "PGSERVICE=prod is set but DB_HOST, DB_PORT, DB_USER, DB_NAME and DB_SSLMODE (or their "
      "defaults) win over its host, port, user, dbname and sslmode; its other settings apply",
  };
  // The whole list is compared, so a surplus line fails as well, such as one for PGHOSTADDR. The
  // order is that of the function's table, with PGSERVICE last, not that of the map.
  EXPECT_EQ(lines, want);
  // A password is never shown, whichever side it is on.
  const MapEnvironment both({{"PGPASSWORD", "s3cret"}, {"DB_PASSWORD", "other"}});
  EXPECT_EQ(OverriddenLibpqVariables(LoadDbConfigFromEnv(both), both),
            std::vector<std::string>{"PGPASSWORD is set but DB_PASSWORD wins"});
  // Equal values override nothing, so even a password set on both sides gives no line.
  const MapEnvironment same({{"PGPASSWORD", "s3cret"}, {"DB_PASSWORD", "s3cret"}});
  EXPECT_TRUE(OverriddenLibpqVariables(LoadDbConfigFromEnv(same), same).empty());
}

TEST(DbConfig, ApplicationNameNamesTheOrganisationUnlessPGAPPNAMEIsSet) {
  const std::string org = "0a0a0a0a-0000-4000-8000-000000000001";
  EXPECT_EQ(ApplicationName(org, MapEnvironment()), "billing-cron org=" + org);
  EXPECT_EQ(ApplicationName(org, MapEnvironment({{"PGAPPNAME", ""}, {"X", "y"}})),
            "billing-cron org=" + org);
  // An empty name makes ConnectPool leave application_name out of its options, which lets
  // PGAPPNAME through.
  EXPECT_EQ(ApplicationName(org, MapEnvironment({{"PGAPPNAME", "mine"}, {"X", "y"}})), "");
  // The server keeps 63 bytes of it.
  EXPECT_EQ(ApplicationName(std::string(100, 'x'), MapEnvironment()).size(), 63u);
}

// Only the quoted value after the password keyword is masked: the password's
// text elsewhere in a message is left alone, so that what was masked cannot
// tell what the password is.
TEST(MaskSecret, MasksOnlyTheConnectionStringValue) {
  // The secret is given raw but matched as the string quotes it: it's is found as 'it\'s'. Near
  // misses must stay: oldpassword is another keyword, 'xy' is not the quoted x, and an empty
  // secret masks nothing. Where user and password are both u, masking the user as well would show
  // that they are equal.
  const struct {
    std::string text, secret, want;
  } cases[] = {
      {"password='it\\'s' x", "it's", "password='********' x"},
      {"password = 'a b' x", "a b", "password = '********' x"},
      {"a s3cret b 's3cret' c", "s3cret", "a s3cret b 's3cret' c"},
      {"user='u' password='u'", "u", "user='u' password='********'"},
      {"oldpassword='x' password='x'", "x", "oldpassword='x' password='********'"},
      {"password='xy'", "x", "password='xy'"},
      {"password='x'", "", "password='x'"},
      {"nothing", "", "nothing"},
      // What the old masking gave away.
      {"password authentication failed for user \"app\"", "pass",
       "password authentication failed for user \"app\""},
      {"password authentication failed for user \"app\"", "a",
       "password authentication failed for user \"app\""},
      {"password authentication failed for user \"app\"", "app",
       "password authentication failed for user \"app\""},
  };
  for (const auto& c : cases) EXPECT_EQ(pg::MaskSecret(c.text, c.secret), c.want) << c.text;
}

// The mask and the connection string quote a value the same way.
TEST(MaskSecret, MasksThePasswordAsTheConnectionStringWritesIt) {
  for (const std::string password : {"it's", "back\\slash", "\\'", "a b", "x' y='z"}) {
    const DbConfig cfg{.host = "h", .port = "1", .user = "u", .password = password, .name = "d"};
    const std::string masked = pg::MaskSecret(cfg.Dsn(), password);
    // Dsn() writes dbname right after the password, so finding it straight after the mask proves
    // that no tail of the value is left, as a mask ending at the first quote mark in x' y='z would
    // leave.
    EXPECT_NE(masked.find("password='********' dbname"), std::string::npos) << masked;
  }
}

TEST(CutEchoes, CutsEachQuotedValueAndKeepsTheRest) {
  const std::string host(130 * 1024, 'h');
  const std::string cut = CutForLog(host);
  // The words after the long value must survive, since they hold the reason of the failure.
  EXPECT_EQ(pg::CutEchoes("could not translate host name \"" + host + "\" to address: unknown"),
            "could not translate host name \"" + cut + "\" to address: unknown");
  // The second quote is never closed: the rest of the text counts as its value and is cut, and no
  // closing quote is added.
  EXPECT_EQ(pg::CutEchoes("a \"" + host + "\" b \"" + host), "a \"" + cut + "\" b \"" + cut);
  // Without any quote the text is cut as a whole.
  EXPECT_EQ(pg::CutEchoes(host), cut);
  EXPECT_EQ(pg::CutEchoes("short \"x\" \"\""), "short \"x\" \"\"");
}

TEST(OneLine, FoldsLibpqTexts) {
  // A line break and the tab after it become one blank, and the break at the end goes.
  EXPECT_EQ(pg::OneLine("connection to server failed: Connection refused\n\tIs the server "
                        "running?\n"),
            "connection to server failed: Connection refused Is the server running?");
  // The two blanks after each label stay: blanks within a line are not folded.
  EXPECT_EQ(pg::OneLine("ERROR:  x\nDETAIL:  y\nCONTEXT:  z\n"),
            "ERROR:  x DETAIL:  y CONTEXT:  z");
}

}  // namespace
}  // namespace billing::config
