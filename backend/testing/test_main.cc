// The main of the test programs: GoogleTest's, with host names looked up by
// the built command in its lookup mode, as the command itself does.
#include <gtest/gtest.h>

#include "pg/resolve.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  billing::pg::SetLookupHelper({.path = BILLING_CRON_BINARY, .test_hooks = true});
  return RUN_ALL_TESTS();
}
