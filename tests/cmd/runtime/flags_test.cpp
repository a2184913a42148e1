// The flags of the runtime verbs read into their options records, checked through the
// run seam without a server.
#include <gtest/gtest.h>

#include "cmd/parse_verb.h"
#include "cmd/runtime/profile.h"
#include "cmd/runtime/records.h"

namespace tavix::cmd {
namespace {

using testing::parseVerb;

// The default output differs by verb: usage falls back to a table, update to json. Both are
// checked without passing --output.
TEST(RuntimeFlagsTest, RecordVerbsFillTheirRecords) {
  auto usage = parseVerb(&newRuntimeUsageCmd, {"r1", "--days", "7"});
  ASSERT_TRUE(usage) << usage.error().Message();
  EXPECT_EQ(usage->ID, "r1");
  EXPECT_EQ(usage->Days, 7);
  EXPECT_EQ(usage->Output, "table");
  auto update = parseVerb(&newRuntimeUpdateCmd, {"r1", "--target-version", "2.0.0", "--wait"});
  ASSERT_TRUE(update) << update.error().Message();
  EXPECT_EQ(update->TargetVersion, "2.0.0");
  EXPECT_TRUE(update->Wait);
  EXPECT_EQ(update->Output, "json");
  // The empty name is a real positional argument, not a missing one; rename uses it to clear the
  // custom name.
  auto rename = parseVerb(&newRuntimeRenameCmd, {"r1", "", "--machine"});
  ASSERT_TRUE(rename) << rename.error().Message();
  EXPECT_EQ(rename->Name, "");
  EXPECT_TRUE(rename->Machine);
  auto del = parseVerb(&newRuntimeDeleteCmd, {"r1", "--cascade"});
  ASSERT_TRUE(del) << del.error().Message();
  EXPECT_TRUE(del->Cascade);
}

// Update fields are optionals: a flag left out stays unset, so that the request can omit the
// field.
TEST(RuntimeFlagsTest, ProfileUpdateSendsOnlyGivenFields) {
  auto none = parseVerb(&newRuntimeProfileUpdateCmd, {"p1"});
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->DisplayName);
  EXPECT_FALSE(none->Enabled);
  // An empty description and a false enabled are still given values. Testing them for truth
  // instead of presence would lose both changes.
  auto given = parseVerb(&newRuntimeProfileUpdateCmd, {"p1", "--description=", "--enabled=false"});
  ASSERT_TRUE(given) << given.error().Message();
  EXPECT_EQ(given->Description, std::optional<std::string>(""));
  EXPECT_EQ(given->Enabled, std::optional<bool>(false));
  auto create = parseVerb(&newRuntimeProfileCreateCmd, {"--protocol-family", "claude", "--command-name", "c",
                                                        "--display-name", "C"});
  ASSERT_TRUE(create) << create.error().Message();
  EXPECT_EQ(create->ProtocolFamily, "claude");
  // No flag here supplies this list; the command fills it itself, and create checks the protocol
  // family against it.
  EXPECT_FALSE(create->SupportedFamilies.empty());
}

}  // namespace
}  // namespace tavix::cmd
