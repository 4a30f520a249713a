// The order instances walk the organisations in, and the connections a run
// needs: no server.
#include "models/org_list.h"

#include <gtest/gtest.h>

#include "config/connection_budget.h"

namespace billing::models {
namespace {

TEST(InInstanceOrder, EachInstanceStartsElsewhereAndKeepsEveryOrganisation) {
  const std::vector<std::string> orgs = {"a", "b", "c", "d", "e", "f", "g", "h", "i"};
  EXPECT_EQ(InInstanceOrder(orgs, "0/3"), orgs);
  EXPECT_EQ(InInstanceOrder(orgs, "1/3"),
            (std::vector<std::string>{"d", "e", "f", "g", "h", "i", "a", "b", "c"}));
  EXPECT_EQ(InInstanceOrder(orgs, "2/3").front(), "g");
  EXPECT_EQ(InInstanceOrder(orgs, "").front(), "a");
  EXPECT_EQ(InInstanceOrder({}, "1/3"), std::vector<std::string>{});
  // Any other name (3/3, a host name) starts where its hash says, the same
  // each time, and keeps the list whole.
  for (const char* name : {"3/3", "1/0", "host-7", "x/y"}) {
    std::vector<std::string> walked = InInstanceOrder(orgs, name);
    EXPECT_EQ(walked, InInstanceOrder(orgs, name)) << name;
    std::sort(walked.begin(), walked.end());
    EXPECT_EQ(walked, orgs) << name;
  }
}

TEST(SessionsThatFit, TheirConnectionsFitTheRoom) {
  EXPECT_EQ(config::ConnectionsFor(4, true), 9);   // 4 sessions, 4 selections, 1 question
  EXPECT_EQ(config::ConnectionsFor(4, false), 6);  // one organisation: one selection
  const struct {
    int wanted;
    bool many;
    int room;
    int sessions;
  } cases[] = {
      {16, true, 200, 16}, {16, true, 20, 9}, {16, false, 20, 16}, {16, false, 10, 8},
      {4, true, 3, 1},     {4, true, 0, 1},   {1, true, 1000, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config::SessionsThatFit(c.wanted, c.many, c.room), c.sessions)
        << c.wanted << " in " << c.room;
  }
}

}  // namespace
}  // namespace billing::models
