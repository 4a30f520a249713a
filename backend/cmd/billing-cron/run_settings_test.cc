/*
 * Checks two readers of a run's input: ReadRunSettings, which is given its variables in a map
 * instead of the process environment, and ParseOrgList, which splits the text of an organisation
 * list into ids. The first is taken through defaults, accepted values and refusals with their
 * exact messages.
 */
#include "cmd/billing-cron/run_settings.h"

#include <gtest/gtest.h>

#include "cmd/billing-cron/org_list_file.h"

namespace billing::cmd {
namespace {

TEST(ReadRunSettings, DefaultsValuesAndRefusals) {
  {
    const auto s = ReadRunSettings(config::MapEnvironment(), "host-1");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->sessions, 4);
    EXPECT_EQ(s->org_timeout, std::chrono::seconds(120));
    EXPECT_EQ(s->run_timeout, std::chrono::seconds(1800));
    EXPECT_EQ(s->instance, "host-1");
    EXPECT_EQ(s->metrics_dir, "");
    EXPECT_EQ(s->pooler_pool_size, 20);
  }
  {
    // The padded 16 is trimmed before it is parsed, and a timeout that is set but empty counts as
    // unset, so it keeps 1800. The instance is free text and may hold a slash.
    const auto s = ReadRunSettings(config::MapEnvironment({{"BILLING_CRON_SESSIONS", " 16 "},
                                                           {"BILLING_CRON_ORG_TIMEOUT", "30"},
                                                           {"BILLING_CRON_RUN_TIMEOUT", ""},
                                                           {"BILLING_CRON_INSTANCE", "2/3"},
                                                           {"BILLING_CRON_METRICS_DIR", "/m"},
                                                           {"DB_POOL_SIZE", "50"}}),
                                   "host-1");
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(s->sessions, 16);
    EXPECT_EQ(s->org_timeout, std::chrono::seconds(30));
    EXPECT_EQ(s->run_timeout, std::chrono::seconds(1800));
    EXPECT_EQ(s->instance, "2/3");
    EXPECT_EQ(s->metrics_dir, "/m");
    EXPECT_EQ(s->pooler_pool_size, 50);
  }
  // 0 and 65 sit just outside 1 to 64. 4x and 1e3 fail because parsing stops at the letter, though
  // the 4 and the 1 before it are in range. The long row of nines overflows long long, whose
  // largest value has 19 digits.
  const struct {
    const char* name;
    const char* value;
    const char* message;
  } refused[] = {
      {"BILLING_CRON_SESSIONS", "0",
       "BILLING_CRON_SESSIONS=\"0\" is not a whole number from 1 to 64"},
      {"BILLING_CRON_SESSIONS", "65",
       "BILLING_CRON_SESSIONS=\"65\" is not a whole number from 1 to 64"},
      {"BILLING_CRON_SESSIONS", "4x",
       "BILLING_CRON_SESSIONS=\"4x\" is not a whole number from 1 to 64"},
      {"BILLING_CRON_ORG_TIMEOUT", "-1",
       "BILLING_CRON_ORG_TIMEOUT=\"-1\" is not a whole number from 1 to 86400"},
      {"BILLING_CRON_RUN_TIMEOUT", "1e3",
       "BILLING_CRON_RUN_TIMEOUT=\"1e3\" is not a whole number from 1 to 86400"},
      {"DB_POOL_SIZE", "99999999999999999999",
       "DB_POOL_SIZE=\"99999999999999999999\" is not a whole number from 1 to 100000"},
  };
  for (const auto& c : refused) {
    const auto s = ReadRunSettings(
        config::MapEnvironment(std::map<std::string, std::string, std::less<>>{{c.name, c.value}}),
        "h");
    // ASSERT rather than EXPECT, since error() must not be called on a result that holds a value.
    ASSERT_FALSE(s.has_value()) << c.name << "=" << c.value;
    EXPECT_EQ(s.error(), c.message);
  }
}

TEST(ParseOrgList, OneIdALineTrimmedWithoutBlanksOrComments) {
  // Covers a CRLF ending, an empty line, a comment indented by spaces and a last line without a
  // line break.
  EXPECT_EQ(ParseOrgList(" a \n\n# not this one\nb\r\n  #nor this\n\tc"),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ParseOrgList(""), std::vector<std::string>{});
}

}  // namespace
}  // namespace billing::cmd
