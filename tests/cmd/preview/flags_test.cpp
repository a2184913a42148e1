// The flags of the preview verbs read into their options records, checked through the
// run seam without a daemon.
#include <gtest/gtest.h>

#include "cmd/parse_verb.h"
#include "cmd/preview/preview.h"

namespace tavix::cmd {
namespace {

using testing::parseVerb;

TEST(PreviewFlagsTest, StartAndLogsFillTheirRecords) {
  auto start = parseVerb(&newPreviewStartCmd, {"--cwd", "/w", "--port", "8080", "--restart", "--issue",
                                               "ISS-1", "--", "npm", "run", "--dev"});
  ASSERT_TRUE(start) << start.error().Message();
  EXPECT_EQ(start->Scope, "issue");
  EXPECT_EQ(start->CWD, "/w");
  EXPECT_EQ(start->Port, 8080);
  EXPECT_TRUE(start->Restart);
  EXPECT_EQ(start->IssueID, "ISS-1");
  EXPECT_EQ(start->Command, (std::vector<std::string>{"npm", "run", "--dev"}));
  EXPECT_EQ(start->Output, "json");

  auto logs = parseVerb(&newPreviewLogsCmd, {"-n", "5", "pv-1"});
  ASSERT_TRUE(logs) << logs.error().Message();
  EXPECT_EQ(logs->ID, "pv-1");
  EXPECT_EQ(logs->Lines, 5);
  EXPECT_FALSE(parseVerb(&newPreviewLogsCmd, {}));
}

}  // namespace
}  // namespace tavix::cmd
