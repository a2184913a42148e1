// `tavix project ...` and `tavix project resource ...` typed as a user types them.
#include <gmock/gmock.h>

#include "cmd/object_command_kit.h"

namespace tavix::cmd {
namespace {

using ::testing::HasSubstr;
using testsupport::Reply;

// The leading `beef` and `cafe` are typed alone as short references in the tests below, so
// changing an id here means changing those arguments too.
constexpr const char* kProject = "beef0000-0000-0000-0000-000000000001";
constexpr const char* kResource = "cafe0000-0000-0000-0000-000000000001";

// Registers the replies for the happy path; a test that needs a failure registers its own reply
// for the same method and path before it runs the command.
class ProjectCommandTest : public testing::ObjectCommandTest {
 protected:
  ProjectCommandTest() {
    // This listing is what lets a command given just `beef` arrive at the full id that the PUT
    // route expects.
    server.On("GET", "/api/projects",
              Reply::JSON(200, {{"projects", {{{"id", kProject}, {"title", "Main"}, {"status", "planned"}}}}}));
    server.On("POST", "/api/projects", Reply::JSON(201, {{"id", kProject}, {"title", "Main"}}));
    server.On("PUT", project, Reply::JSON(200, {{"id", kProject}, {"title", "Main"}}));
    // The resource carries no label, which is why the expected table ends in an empty LABEL cell.
    server.On("GET", project + "/resources",
              Reply::JSON(200, {{"resources", {{{"id", kResource}, {"resource_type", "github_repo"},
                                               {"resource_ref", {{"url", "u"}}}}}}}));
    server.On("PUT", project + "/resources/" + kResource, Reply::JSON(200, {{"id", kResource}}));
  }
  // A default member initializer runs before the constructor body, so the routes above can already
  // use this path.
  const std::string project = std::string("/api/projects/") + kProject;
};

TEST_F(ProjectCommandTest, FlagsReachTheRequests) {
  // A comma does not split a `--repo` value: `a,b` stays one url, and repeating the flag is what
  // adds a second resource. Bodies are compared as exact text, so key order counts as well.
  auto created = tavix({"project", "create", "--title", "T", "--repo", "a,b", "--repo", "c", "--due-date", "d"});
  ASSERT_EQ(created.code, 0) << created.err;
  EXPECT_EQ(server.RequestsTo("POST", "/api/projects").back().body,
            R"({"title":"T","due_date":"d","resources":[{"resource_type":"github_repo","resource_ref":{"url":"a,b"}},)"
            R"({"resource_type":"github_repo","resource_ref":{"url":"c"}}]})");

  // `--start-date=` counts as given and sends an empty string, while flags that were not typed
  // stay out of the body altogether.
  auto updated = tavix({"project", "update", "beef", "--start-date=", "--icon", "🚀"});
  ASSERT_EQ(updated.code, 0) << updated.err;
  EXPECT_EQ(server.RequestsTo("PUT", project).back().body, R"({"icon":"🚀","start_date":""})");

  // Zero and the empty string are real values here. Both must reach the server instead of being
  // dropped as unset.
  auto res = tavix({"project", "resource", "update", "beef", "cafe", "--position", "0", "--label="});
  ASSERT_EQ(res.code, 0) << res.err;
  EXPECT_EQ(server.RequestsTo("PUT", project + "/resources/" + kResource).back().body,
            R"({"label":"","position":0})");

  auto listed = tavix({"project", "resource", "list", kProject, "--full-id"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(listed.out, std::string("ID                                    TYPE         REF  LABEL\n") + kResource +
                            "  github_repo  u    \n");
}

TEST_F(ProjectCommandTest, ExitCodes) {
  server.On("GET", project, Reply::JSON(404, {{"error", "project not found"}}));
  server.On("DELETE", project, Reply::JSON(403, {{"error", "forbidden"}}));
  // This replaces the fixture's 201 for the same route, so the create row below meets a 422.
  server.On("POST", "/api/projects", Reply::JSON(422, {{"error", "bad date"}}));
  // Each row holds the arguments, the exit code, a text to expect and, in some rows, extra
  // settings. The `project list` row shows that an unreachable server gives 2, so a row with
  // `deadServer()` and code 1 proves the refusal came before a connection was needed. 4294967296
  // is 2^32, one more than an unsigned 32-bit integer can hold.
  expectExits({
      {{"project", "get", kProject}, 4, "not found"},
      {{"project", "delete", kProject}, 3, ""},
      {{"project", "create", "--title", "T", "--start-date", "x"}, 5, ""},
      {{"project", "list"}, 2, "", {deadServer()}},
      {{"project", "status", kProject, "Done"}, 1, "invalid status \"Done\"", {deadServer()}},
      {{"project", "get"}, 1, "Error: accepts 1 arg, received 0\n\n"},
      {{"project", "status", kProject}, 1, "Error: accepts 2 args, received 1\n\n"},
      {{"project", "resource", "add", kProject, "--type", "notion"}, 1,
       "type \"notion\" has no built-in CLI shortcut", {deadServer()}},
      {{"project", "resource", "update", kProject, kResource, "--position", "4294967296"}, 1,
       "value out of range"},
      {{"project", "update", kProject, "--title", "x", "--output", "yaml"}, 5,
       "unsupported output format \"yaml\""},
  });
  // The `yaml` row must fail before its write goes out, or the project would be changed by a
  // command that reports an error.
  EXPECT_TRUE(server.RequestsTo("PUT", project).empty());
}

TEST_F(ProjectCommandTest, GroupsAreListedAndPrintTheirHelp) {
  auto root = tavix({});
  for (const char* line : {"  project:", "  label:", "  property:", "  knowledge:", "  wiki:"}) {
    EXPECT_THAT(root.out, HasSubstr(line));
  }
  // A group typed without a subcommand prints its help and counts as success, unlike a command
  // with missing arguments, which exits with 1.
  auto group = tavix({"project", "resource"});
  EXPECT_EQ(group.code, 0);
  EXPECT_THAT(group.out, HasSubstr("Manage resources attached to a project"));
  EXPECT_THAT(group.out, HasSubstr("remove"));
}

}  // namespace
}  // namespace tavix::cmd
