// The flags of the logs and release verbs read into their options records, checked
// through the run seam without a server.
#include <gtest/gtest.h>

#include "cmd/logs/logs.h"
#include "cmd/parse_verb.h"
#include "cmd/release/release.h"

namespace tavix::cmd {
namespace {

using testing::parseVerb;

// Works on the verb constructors alone, so it covers how flags land in fields and which defaults
// apply. Required flags and value formats are enforced later by the run functions, which is why
// incomplete command lines parse here.
TEST(PAMFlagsTest, LogQueryAndReleaseExecuteFillTheirRecords) {
  // Mixes the two spellings, a separate value and --end-time=2. Times stay strings at this stage,
  // while --limit is already a number.
  auto query = parseVerb(&newLogsQueryCmd, {"--start-time", "1", "--end-time=2", "--limit", "5",
                                            "--reason", "why", "--resource-id", "res", "--plan-id", "p"});
  ASSERT_TRUE(query) << query.error().Message();
  EXPECT_EQ(query->StartTime, "1");
  EXPECT_EQ(query->EndTime, "2");
  EXPECT_EQ(query->Limit, 5);
  EXPECT_EQ(query->Reason, "why");
  EXPECT_EQ(query->ResourceID, "res");
  EXPECT_EQ(query->PlanID, "p");
  // Parsing with no flags at all succeeds and leaves Limit at 100, inside the 1 to 500 range that
  // the query run accepts.
  auto plan = parseVerb(&newLogsPlanCmd, {});
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->Limit, 100);

  auto execute = parseVerb(&newReleaseExecuteCmd,
                           {"--repository", "r", "--environment", "prod", "--branch", "main", "--commit",
                            "abc", "--route-id", "rt", "--parameters-stdin", "--idempotency-key", "k"});
  ASSERT_TRUE(execute) << execute.error().Message();
  EXPECT_EQ(execute->Intent.Repository, "r");
  EXPECT_EQ(execute->Intent.Environment, "prod");
  EXPECT_EQ(execute->Intent.Branch, "main");
  EXPECT_EQ(execute->Intent.Commit, "abc");
  EXPECT_EQ(execute->Intent.RouteID, "rt");
  EXPECT_TRUE(execute->ParametersStdin);
  EXPECT_EQ(execute->IdempotencyKey, "k");
  // The repository, branch and commit are left out here, and parsing still succeeds because
  // runReleasePlan is what demands them.
  auto releasePlan = parseVerb(&newReleasePlanCmd, {"--jenkins-resource-id", "j", "--varnock-project-id", "v"});
  ASSERT_TRUE(releasePlan) << releasePlan.error().Message();
  EXPECT_EQ(releasePlan->JenkinsResourceID, "j");
  EXPECT_EQ(releasePlan->VarnockProjectID, "v");
}

}  // namespace
}  // namespace tavix::cmd
