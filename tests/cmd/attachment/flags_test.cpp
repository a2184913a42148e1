// The attachment verbs' flags read into their options records, checked through the
// run seam without a server.
#include <gtest/gtest.h>

#include "cmd/attachment/manage.h"
#include "cmd/issue/attachment.h"
#include "cmd/parse_verb.h"

namespace tavix::cmd {
namespace {

using testing::parseVerb;

// Besides what the arguments set, this pins what an unset option falls back to: Output is "json"
// for replace but "table" for list, MaxBytes is cli::kMaxDownloadBytes and Task is empty.
TEST(AttachmentFlagsTest, EachVerbReadsItsFlagsAndArguments) {
  // The first argument is the issue and the rest are attachment ids, kept in the order given.
  auto remove = parseVerb(&newIssueAttachmentRemoveCmd, {"TAV-1", "a1", "a2"});
  ASSERT_TRUE(remove) << remove.error().Message();
  EXPECT_EQ(remove->IssueRef, "TAV-1");
  EXPECT_EQ(remove->AttachmentIDs, (std::vector<std::string>{"a1", "a2"}));

  auto replace = parseVerb(&newIssueAttachmentReplaceCmd, {"TAV-1", "a1", "--file", "new.png"});
  ASSERT_TRUE(replace) << replace.error().Message();
  EXPECT_EQ(replace->AttachmentID, "a1");
  EXPECT_EQ(replace->File, "new.png");
  EXPECT_EQ(replace->Output, "json");

  auto download = parseVerb(&newAttachmentDownloadCmd, {"abc123", "-o", "/tmp/images"});
  ASSERT_TRUE(download) << download.error().Message();
  EXPECT_EQ(download->AttachmentID, "abc123");
  EXPECT_EQ(download->OutputDir, "/tmp/images");
  EXPECT_EQ(download->MaxBytes, cli::kMaxDownloadBytes);

  auto upload = parseVerb(&newAttachmentUploadCmd, {"./chart.png"});
  ASSERT_TRUE(upload) << upload.error().Message();
  EXPECT_EQ(upload->Path, "./chart.png");
  EXPECT_EQ(upload->Task, "");

  auto list = parseVerb(&newIssueAttachmentListCmd, {"TAV-1"});
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->Output, "table");
}

// Each line leaves out one required thing: remove has an issue but no id, replace has both ids but
// no --file, and upload has no path. The parse itself must fail, so the result tests false and
// there are no options to run with.
TEST(AttachmentFlagsTest, AMissingArgumentOrFileNeverReachesTheRun) {
  EXPECT_FALSE(parseVerb(&newIssueAttachmentRemoveCmd, {"TAV-1"}));
  EXPECT_FALSE(parseVerb(&newIssueAttachmentReplaceCmd, {"TAV-1", "a1"}));
  EXPECT_FALSE(parseVerb(&newAttachmentUploadCmd, {}));
}

}  // namespace
}  // namespace tavix::cmd
