// The issue verbs' flags read into their options records, checked through the run seam
// without a server: what counts as given (even empty, false or zero) against what was
// left out, and the checks the command line makes before any run.
#include <gtest/gtest.h>

#include "cmd/issue/comment.h"
#include "cmd/issue/metadata.h"
#include "cmd/issue/read.h"
#include "cmd/issue/runs.h"
#include "cmd/issue/state.h"
#include "cmd/issue/write.h"
#include "cmd/parse_verb.h"

namespace tavix::cmd {
namespace {

using testing::parseVerb;

// An unset optional means the flag was not typed, while --assignee= yields a set optional holding
// an empty string, so a run can tell the two apart. Metadata values are split at commas and
// gathered over repeated flags in the order typed: a=1,b=2 followed by c=x gives three entries.
TEST(IssueFlagsTest, ListTellsAGivenEmptyAssigneeFromNone) {
  auto none = parseVerb(&newIssueListCmd, {});
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->Assignee);
  EXPECT_FALSE(none->AssigneeID);
  EXPECT_EQ(none->Limit, 50);
  EXPECT_EQ(none->Output, "table");

  auto some = parseVerb(&newIssueListCmd, {"--assignee=", "--metadata", "a=1,b=2", "--metadata",
                                           "c=x", "--limit", "5", "--offset", "10", "--full-id"});
  ASSERT_TRUE(some) << some.error().Message();
  EXPECT_EQ(some->Assignee, std::optional<std::string>(""));
  EXPECT_FALSE(some->AssigneeID);
  EXPECT_EQ(some->Metadata, (std::vector<std::string>{"a=1", "b=2", "c=x"}));
  EXPECT_EQ(some->Limit, 5);
  EXPECT_EQ(some->Offset, 10);
  EXPECT_TRUE(some->FullID);
}

TEST(IssueFlagsTest, CreateAndUpdateReadTheDescriptionSourcesAndOptionalFields) {
  auto create = parseVerb(&newIssueCreateCmd,
                          {"--title", "Crash", "--description-file", "d.md", "--stage", "0",
                           "--attachment", "a.png", "--allow-external-file"});
  ASSERT_TRUE(create) << create.error().Message();
  EXPECT_EQ(create->Title, "Crash");
  EXPECT_EQ(create->Description.base, "description");
  EXPECT_EQ(create->Description.file, "d.md");
  EXPECT_FALSE(create->Description.fromStdin);
  // Comparing with a set optional checks presence and value together, so a stage of 0 cannot pass
  // for one left out.
  EXPECT_EQ(create->Stage, std::optional<int64_t>(0));
  EXPECT_EQ(create->Attachments, std::vector<std::string>{"a.png"});
  EXPECT_TRUE(create->AllowExternalFile);

  auto bare = parseVerb(&newIssueUpdateCmd, {"ISS-1"});
  ASSERT_TRUE(bare) << bare.error().Message();
  EXPECT_EQ(bare->IssueRef, "ISS-1");
  EXPECT_FALSE(bare->DescriptionInlineGiven);
  EXPECT_FALSE(bare->Title);
  EXPECT_FALSE(bare->Parent);
  EXPECT_FALSE(bare->Stage);
  EXPECT_FALSE(bare->Position);

  auto update = parseVerb(&newIssueUpdateCmd,
                          {"ISS-1", "--description=", "--parent", "", "--position", "1.5"});
  ASSERT_TRUE(update) << update.error().Message();
  // The mark is set by the flag's presence and not by its text, so an update with an empty
  // description differs from one that leaves the description alone, as in the bare case above.
  EXPECT_TRUE(update->DescriptionInlineGiven);
  EXPECT_EQ(update->Description.inlineText, "");
  EXPECT_EQ(update->Parent, std::optional<std::string>(""));
  EXPECT_EQ(update->Position, std::optional<double>(1.5));
}

// The number of targets is checked while the arguments are parsed, so the failure arrives in place
// of an options record. The message lists the flags in its own order: --top was typed first, yet
// --after is named first.
TEST(IssueFlagsTest, ReorderTakesExactlyOneTargetBeforeAnyRun) {
  auto top = parseVerb(&newIssueReorderCmd, {"ISS-1", "--top"});
  ASSERT_TRUE(top) << top.error().Message();
  EXPECT_EQ(top->Top, std::optional<bool>(true));
  // Unset, not false: a flag that was not typed leaves no value at all.
  EXPECT_FALSE(top->Bottom);
  EXPECT_FALSE(top->Before);

  auto none = parseVerb(&newIssueReorderCmd, {"ISS-1"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "one of --before, --after, --top, --bottom is required");
  auto two = parseVerb(&newIssueReorderCmd, {"ISS-1", "--top", "--after", "ISS-2"});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Message(),
            "only one of --before, --after, --top, --bottom may be given (got --after, --top)");
}

// The default belongs to the verb and not to the options record: the two list verbs checked first
// start at table, while metadata get and subscriber add start at json.
TEST(IssueFlagsTest, EachVerbKeepsItsOwnDefaults) {
  // Verbs that share an options type still default --output as each did.
  auto metaList = parseVerb(&newIssueMetadataListCmd, {"ISS-1"});
  auto metaGet = parseVerb(&newIssueMetadataGetCmd, {"ISS-1", "--key", "k"});
  auto metaSet = parseVerb(&newIssueMetadataSetCmd, {"ISS-1", "--key", "k", "--value="});
  // All results must hold before the arrows below read them, since a failed parse carries an error
  // and no record.
  ASSERT_TRUE(metaList && metaGet && metaSet);
  EXPECT_EQ(metaList->Output, "table");
  EXPECT_EQ(metaGet->Output, "json");
  EXPECT_EQ(metaGet->Key, "k");
  EXPECT_FALSE(metaGet->Value);
  EXPECT_EQ(metaSet->Value, std::optional<std::string>(""));

  auto subList = parseVerb(&newIssueSubscriberListCmd, {"ISS-1"});
  auto subAdd = parseVerb(&newIssueSubscriberAddCmd, {"ISS-1", "--user-id", "u-1"});
  ASSERT_TRUE(subList && subAdd);
  EXPECT_EQ(subList->Output, "table");
  EXPECT_EQ(subAdd->Output, "json");
  EXPECT_EQ(subAdd->UserID, std::optional<std::string>("u-1"));
  EXPECT_FALSE(subAdd->User);

  auto del = parseVerb(&newIssueCommentDeleteCmd, {"c-1"});
  ASSERT_TRUE(del) << del.error().Message();
  EXPECT_EQ(del->CommentID, "c-1");
  // Delete starts with an empty format, where the other verbs checked for it here start with table
  // or json.
  EXPECT_EQ(del->Output, "");

  auto tail = parseVerb(&newIssueCommentListCmd, {"ISS-1", "--thread", "c-1", "--tail", "0"});
  ASSERT_TRUE(tail) << tail.error().Message();
  EXPECT_EQ(tail->Tail, std::optional<int64_t>(0));
  EXPECT_FALSE(tail->Recent);

  // Both switches start on, so turning off tasks alone leaves comments to be cleared.
  auto clear = parseVerb(&newIssueClearHistoryCmd, {"ISS-1", "--tasks=false"});
  ASSERT_TRUE(clear) << clear.error().Message();
  EXPECT_TRUE(clear->Comments);
  EXPECT_FALSE(clear->Tasks);
}

}  // namespace
}  // namespace tavix::cmd
