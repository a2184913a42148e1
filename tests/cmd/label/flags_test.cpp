// The label verbs' flags read into their options records, checked through the run
// seam without a server.
#include <gtest/gtest.h>

#include "cmd/label/read.h"
#include "cmd/label/write.h"
#include "cmd/parse_verb.h"

namespace tavix::cmd {
namespace {

using testing::parseVerb;

TEST(LabelFlagsTest, EachVerbReadsItsFlagsAndArgument) {
  auto list = parseVerb(&newLabelListCmd, {"--project", "beef", "--full-id"});
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->Project, "beef");
  // A list defaults to a table, while get, checked below, defaults to JSON.
  EXPECT_EQ(list->Output, "table");
  EXPECT_TRUE(list->FullID);

  auto get = parseVerb(&newLabelGetCmd, {"bug"});
  ASSERT_TRUE(get) << get.error().Message();
  EXPECT_EQ(get->ID, "bug");
  EXPECT_EQ(get->Output, "json");

  // The color uses the joined form with an equals sign and the other flags the separate form; both
  // must parse.
  auto create = parseVerb(&newLabelCreateCmd,
                      {"--name", "bug", "--color=#f00", "--project", "beef", "--output", "table"});
  ASSERT_TRUE(create) << create.error().Message();
  EXPECT_EQ(create->Name, "bug");
  EXPECT_EQ(create->Color, "#f00");
  EXPECT_EQ(create->Project, "beef");
  EXPECT_EQ(create->Output, "table");

  auto update = parseVerb(&newLabelUpdateCmd, {"bug", "--color", "#000"});
  ASSERT_TRUE(update) << update.error().Message();
  EXPECT_EQ(update->ID, "bug");
  // A flag left out reads as an empty string, which runLabelUpdate takes as "leave this field
  // alone".
  EXPECT_EQ(update->Name, "");
  EXPECT_EQ(update->Color, "#000");

  // The flag stands before the argument here, so order on the command line must not matter.
  auto del = parseVerb(&newLabelDeleteCmd, {"--output", "table", "bug"});
  ASSERT_TRUE(del) << del.error().Message();
  EXPECT_EQ(del->ID, "bug");
  EXPECT_EQ(del->Output, "table");
}

// Both too few and too many arguments must come back as an error and not as a filled record.
TEST(LabelFlagsTest, AWrongArgumentCountNeverReachesTheRun) {
  auto get = parseVerb(&newLabelGetCmd, {});
  ASSERT_FALSE(get);
  auto del = parseVerb(&newLabelDeleteCmd, {"a", "b"});
  ASSERT_FALSE(del);
}

}  // namespace
}  // namespace tavix::cmd
