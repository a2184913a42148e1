// The flags of the integration verbs read into their options record, checked through
// the run seam without a server.
#include <gtest/gtest.h>

#include "cmd/integration/integration.h"
#include "cmd/parse_verb.h"

namespace tavix::cmd {
namespace {

using testing::parseVerb;

TEST(IntegrationFlagsTest, EachVerbFillsTheRecordAndReplayChecksThePRWidth) {
  auto list = parseVerb(&newIntegrationListCmd, {});
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->Output, "table");
  auto create = parseVerb(&newIntegrationCreateCmd, {"--repo", "o/r"});
  ASSERT_TRUE(create) << create.error().Message();
  EXPECT_EQ(create->Repo, "o/r");
  EXPECT_EQ(create->Output, "json");
  auto replay = parseVerb(&newIntegrationReplayCmd, {"--repo=o/r", "--pr", "42"});
  ASSERT_TRUE(replay) << replay.error().Message();
  EXPECT_EQ(replay->PR, 42);
  auto wide = parseVerb(&newIntegrationReplayCmd, {"--pr", "4294967296"});
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().Message(), "invalid argument \"4294967296\" for \"--pr\" flag: out of range");
}

}  // namespace
}  // namespace tavix::cmd
