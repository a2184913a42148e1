// The flags of `daemon status`, `logs` and `disk-usage` and of `runtime merge` read into
// their options records, checked through the run seam without scanning or sending
// anything.
#include <gtest/gtest.h>

#include "cmd/daemon/daemon.h"
#include "cmd/daemon/shared.h"
#include "cmd/parse_verb.h"

namespace tavix::cmd {
namespace {

using testing::parseVerb;

TEST(DaemonFlagsTest, DiskUsageFillsItsRecord) {
  auto plain = parseVerb(&newDaemonDiskUsageCmd, {});
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(plain->Output, "table");
  EXPECT_EQ(plain->Top, 0);
  EXPECT_FALSE(plain->JSON);
  auto given = parseVerb(&newDaemonDiskUsageCmd,
                         {"--workspaces-root", "/r", "--by-workspace", "--top", "3", "--json", "--all-profiles"});
  ASSERT_TRUE(given) << given.error().Message();
  EXPECT_EQ(given->WorkspacesRoot, "/r");
  EXPECT_TRUE(given->ByWorkspace);
  EXPECT_FALSE(given->ByTask);
  EXPECT_EQ(given->Top, 3);
  EXPECT_TRUE(given->JSON);
  EXPECT_TRUE(given->AllProfiles);
}

TEST(DaemonFlagsTest, StatusAndLogsFillTheirRecords) {
  auto status = parseVerb(&newDaemonStatusCmd, {"--output", "json"});
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->Output, "json");
  auto logs = parseVerb(&newDaemonLogsCmd, {});
  ASSERT_TRUE(logs) << logs.error().Message();
  EXPECT_FALSE(logs->Follow);
  EXPECT_EQ(logs->Lines, 50);
  logs = parseVerb(&newDaemonLogsCmd, {"-f", "-n", "7"});
  ASSERT_TRUE(logs) << logs.error().Message();
  EXPECT_TRUE(logs->Follow);
  EXPECT_EQ(logs->Lines, 7);
}

TEST(DaemonFlagsTest, RuntimeMergeFillsItsRecord) {
  auto plain = parseVerb(&newRuntimeMergeCmd, {});
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_FALSE(plain->Legacy);
  EXPECT_EQ(plain->Output, "table");
  auto given = parseVerb(&newRuntimeMergeCmd, {"--legacy", "--output", "json"});
  ASSERT_TRUE(given) << given.error().Message();
  EXPECT_TRUE(given->Legacy);
  EXPECT_EQ(given->Output, "json");
}

}  // namespace
}  // namespace tavix::cmd
