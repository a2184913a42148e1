// `tavix property ...` and `tavix issue property ...` typed as a user types them.
#include <gmock/gmock.h>

#include "cmd/object_command_kit.h"

namespace tavix::cmd {
namespace {

using ::testing::HasSubstr;
using testsupport::Reply;

// The issue is typed as `PEL-1`, but the route for setting a value contains this id, so the
// command has to look the issue up first.
constexpr const char* kIssue = "11111111-2222-3333-4444-555555555555";

// Serves one select property and one issue, enough for a value to be set by names while the
// requests carry ids.
class PropertyCmdTest : public testing::ObjectCommandTest {
 protected:
  PropertyCmdTest() {
    Json sev = {{"id", "p-1"}, {"name", "Severity"}, {"type", "select"},
                {"config", {{"options", {{{"id", "o-1"}, {"name", "High"}}}}}}};
    server.On("GET", "/api/properties", Reply::JSON(200, {{"properties", {sev}}}));
    server.On("PATCH", "/api/properties/p-1", Reply::JSON(200, sev));
    server.On("POST", "/api/properties", Reply::JSON(201, sev));
    server.On("GET", "/api/issues/PEL-1", Reply::JSON(200, {{"id", kIssue}, {"identifier", "PEL-1"}}));
    // Answers with the issue's values after the change, holding the option id `o-1`. The command
    // must translate that back to `High` for its table.
    server.On("PUT", std::string("/api/issues/") + kIssue + "/properties/p-1",
              Reply::JSON(200, {{"properties", {{"p-1", "o-1"}}}}));
  }
};

TEST_F(PropertyCmdTest, FlagsAndHelp) {
  // Each `--option` is one option, so the comma in `Hi,gh` belongs to the name. Low has no colour
  // of its own and gets the default.
  auto created = tavix({"property", "create", "--name", "Severity", "--type", "select", "--option",
                        "Hi,gh:#f00", "--option", "Low"});
  ASSERT_EQ(created.code, 0) << created.err;
  EXPECT_EQ(server.RequestsTo("POST", "/api/properties").back().body,
            R"({"name":"Severity","type":"select","description":"","icon":"",)"
            R"("config":{"options":[{"name":"Hi,gh","color":"#f00"},{"name":"Low","color":"#6b7280"}]}})");
  // An empty `--icon=` is sent as a change, and nothing else joins it in the body.
  auto updated = tavix({"property", "update", "severity", "--icon="});
  ASSERT_EQ(updated.code, 0) << updated.err;
  EXPECT_EQ(server.RequestsTo("PATCH", "/api/properties/p-1").back().body, R"({"icon":""})");
  // Both the property name and the option are typed in lower case, while the table shows the
  // stored spelling.
  auto set = tavix({"issue", "property", "set", "PEL-1", "--name", "severity", "--value", "high"});
  ASSERT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.out, "NAME      VALUE  TYPE\nSeverity  High   select\n");
  auto help = tavix({"issue", "property", "set", "--help"});
  EXPECT_THAT(help.out, HasSubstr("  multi_select  --value \"iOS,Android\"      (comma-separated option names or ids)\n"));
  EXPECT_THAT(tavix({"issue", "--help"}).out, HasSubstr("property"));
}

// These replies replace the fixture's successful POST and PATCH, so the rows below reach the
// server and map its status to an exit code: 404 to 4, 403 to 3 and 422 to 5.
TEST_F(PropertyCmdTest, ExitCodes) {
  server.On("GET", "/api/issues/PEL-9", Reply::JSON(404, {{"error", "issue not found"}}));
  server.On("POST", "/api/properties", Reply::JSON(403, {{"error", "admins only"}}));
  server.On("PATCH", "/api/properties/p-1", Reply::JSON(422, {{"error", "bad"}}));
  // With an unreachable server `property list` gives 2. The `set` row without `--value` gives 1
  // under the same condition, so that check runs before any connection. `Nope` also gives 1,
  // because the lookup fails locally after a successful listing.
  expectExits({
      {{"issue", "property", "list", "PEL-9"}, 4, "not found"},
      {{"property", "create", "--name", "n", "--type", "text"}, 3, ""},
      {{"property", "archive", "Severity"}, 5, ""},
      {{"property", "list"}, 2, "", {deadServer()}},
      {{"issue", "property", "set", "PEL-1", "--name", "Severity"}, 1, "--value is required", {deadServer()}},
      {{"property", "get", "Nope"}, 1, "property \"Nope\" not found; available: Severity"},
      {{"property", "list", "extra"}, 1, "Error: accepts 0 args, received 1\n\n"},
  });
}

}  // namespace
}  // namespace tavix::cmd
