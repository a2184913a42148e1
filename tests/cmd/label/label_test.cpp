// `tavix label ...` typed as a user types it.
#include <gmock/gmock.h>

#include "cmd/object_command_kit.h"

namespace tavix::cmd {
namespace {

using ::testing::HasSubstr;
using testsupport::Reply;

constexpr const char* kLabel = "bbbb0000-0000-0000-0000-000000000001";

class LabelCmdTest : public testing::ObjectCommandTest {
 protected:
  // The label path is declared below but already set here, because member initialisers run before
  // the constructor's body.
  LabelCmdTest() {
    server.On("GET", "/api/labels", Reply::JSON(200, {{"labels", {{{"id", kLabel}, {"name", "bug"}}}}}));
    server.On("PUT", label, Reply::JSON(200, {{"id", kLabel}, {"name", "bug"}, {"color", "#000"}}));
    server.On("DELETE", label, Reply::Status(204));
  }
  const std::string label = std::string("/api/labels/") + kLabel;
};

TEST_F(LabelCmdTest, FlagsAndHelp) {
  // The prefix is resolved through the label list, so the PUT must arrive at the path with the
  // full ID.
  auto upd = tavix({"label", "update", "bbbb", "--color", "#000", "--output", "table"});
  ASSERT_EQ(upd.code, 0) << upd.err;
  EXPECT_EQ(server.RequestsTo("PUT", label).back().body, R"({"color":"#000"})");
  EXPECT_THAT(upd.out, HasSubstr("bug   #000   workspace"));
  auto del = tavix({"label", "delete", kLabel, "--output", "table"});
  ASSERT_EQ(del.code, 0) << del.err;
  // The sentence names the ID and not "bug", because a full ID was typed.
  EXPECT_EQ(del.out, std::string("Label ") + kLabel + " deleted.\n");
  auto help = tavix({"label", "--help"});
  EXPECT_THAT(help.out, HasSubstr("Labels default to workspace scope. Pass --project <id-or-prefix> on create to make\n"));
}

TEST_F(LabelCmdTest, ExitCodes) {
  // These three replies replace the successful ones, so each failing status can be tied to its
  // exit code: 404 gives 4, 400 gives 5 and 401 gives 3.
  server.On("GET", label, Reply::JSON(404, {{"error", "label not found"}}));
  server.On("POST", "/api/labels", Reply::JSON(400, {{"error", "bad color"}}));
  server.On("DELETE", label, Reply::JSON(401, {{"error", "login"}}));
  // The rows with a dead server separate the stages: list has to connect and exits 2, while create
  // without a name exits 1 before it tries.
  expectExits({
      {{"label", "get", kLabel}, 4, "not found"},
      {{"label", "create", "--name", "n", "--color", "red"}, 5, ""},
      {{"label", "delete", kLabel}, 3, ""},
      {{"label", "list"}, 2, "", {deadServer()}},
      {{"label", "create", "--color", "red"}, 1, "--name is required", {deadServer()}},
      {{"label", "get", "bbbb", "--output", "yml"}, 5, "unsupported output format \"yml\""},
      {{"label", "delete"}, 1, "Error: accepts 1 arg, received 0\n\n"},
  });
}

}  // namespace
}  // namespace tavix::cmd
