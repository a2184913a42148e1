// The label verbs' flags read into their options records, checked through the run
// seam without a server.
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/label/read.h"
#include "cmd/label/write.h"

namespace tavix::cmd {
namespace {

template <class Options>
Result<Options> parse(std::unique_ptr<cmdkit::Command> (*make)(cmdkit::RunFunc<Options>),
                      std::vector<std::string> args) {
  std::optional<Options> got;
  auto c = make([&got](Options& o) -> Error {
    got = o;
    return {};
  });
  std::istringstream in;
  std::ostringstream out, err;
  cmdkit::Invocation inv;
  inv.io = {&in, &out, &err};
  if (Error e = c->Execute(inv, args)) return Fail(e);
  return *got;
}

TEST(LabelFlagsTest, EachVerbReadsItsFlagsAndArgument) {
  auto list = parse(&newLabelListCmd, {"--project", "beef", "--full-id"});
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->Project, "beef");
  EXPECT_EQ(list->Output, "table");
  EXPECT_TRUE(list->FullID);

  auto get = parse(&newLabelGetCmd, {"bug"});
  ASSERT_TRUE(get) << get.error().Message();
  EXPECT_EQ(get->ID, "bug");
  EXPECT_EQ(get->Output, "json");

  auto create = parse(&newLabelCreateCmd,
                      {"--name", "bug", "--color=#f00", "--project", "beef", "--output", "table"});
  ASSERT_TRUE(create) << create.error().Message();
  EXPECT_EQ(create->Name, "bug");
  EXPECT_EQ(create->Color, "#f00");
  EXPECT_EQ(create->Project, "beef");
  EXPECT_EQ(create->Output, "table");

  auto update = parse(&newLabelUpdateCmd, {"bug", "--color", "#000"});
  ASSERT_TRUE(update) << update.error().Message();
  EXPECT_EQ(update->ID, "bug");
  EXPECT_EQ(update->Name, "");
  EXPECT_EQ(update->Color, "#000");

  auto del = parse(&newLabelDeleteCmd, {"--output", "table", "bug"});
  ASSERT_TRUE(del) << del.error().Message();
  EXPECT_EQ(del->ID, "bug");
  EXPECT_EQ(del->Output, "table");
}

TEST(LabelFlagsTest, AWrongArgumentCountNeverReachesTheRun) {
  auto get = parse(&newLabelGetCmd, {});
  ASSERT_FALSE(get);
  auto del = parse(&newLabelDeleteCmd, {"a", "b"});
  ASSERT_FALSE(del);
}

}  // namespace
}  // namespace tavix::cmd
