/*
 * Runs the label list, get, create, update and delete functions against a stub server and compares
 * requests and output exactly. The constructor serves two labels, one in the workspace and one in
 * a project, and the write routes answer with fixed replies. Printed rows therefore show the
 * stub's label, while the logged request bodies show what the options became. An ID prefix is
 * resolved by reading the label or project list first.
 */
#include "cmd/label/read.h"
#include "cmd/label/shared.h"
#include "cmd/label/write.h"

#include <gmock/gmock.h>

#include "cli/issue_kit.h"

namespace tavix::cli {
namespace {

using namespace tavix::cmd;

using ::testing::StartsWith;
using testing::IssueKit;
using testsupport::Reply;

constexpr const char* kBug = "bbbb0000-0000-0000-0000-000000000001";
constexpr const char* kUI = "cccc0000-0000-0000-0000-000000000002";
constexpr const char* kProject = "beef0000-0000-0000-0000-000000000001";

class LabelCommandTest : public IssueKit {
 protected:
  LabelCommandTest() {
    // The first label has no project_id and so counts as workspace scope; the second belongs to a
    // project. The bare 7 is not an object and tests how the list treats a malformed entry.
    Json labels = Json::array({{{"id", kBug}, {"name", "bug"}, {"color", "#f00"},
                                {"created_at", "2024-05-01T09:30:00Z"}},
                               {{"id", kUI}, {"name", "ui"}, {"color", "red"}, {"project_id", kProject},
                                {"created_at", "2024-06-02T00:00:00Z"}},
                               7});
    server.On("GET", "/api/labels", Reply::JSON(200, {{"labels", labels}}));
    server.On("GET", "/api/projects", Reply::JSON(200, {{"projects", {{{"id", kProject}, {"title", "Main"}}}}}));
    server.On("GET", uiPath, Reply::JSON(200, labels[1]));
    server.On("POST", "/api/labels", Reply::JSON(201, labels[1]));
    server.On("PUT", uiPath, Reply::JSON(200, labels[1]));
    server.On("DELETE", "/api/labels/*", Reply::Status(204));
  }
  const std::string uiPath = std::string("/api/labels/") + kUI;
};

TEST_F(LabelCommandTest, ListShowsScopeAndQueryNamesTheProject) {
  // The prefix "beef" has to be expanded to the full project ID before the labels are requested,
  // so the label list is the last request. The table cuts IDs to 8 characters and times to the
  // day.
  ASSERT_FALSE(runLabelList(env(), {"beef", "table", false}));
  EXPECT_EQ(server.Requests().back().target,
            std::string("/api/labels?project_id=") + kProject + "&workspace_id=ws-1");
  EXPECT_EQ(out.str(),
            "ID        NAME  COLOR  SCOPE      PROJECT   CREATED\n"
            "bbbb0000  bug   #f00   workspace            2024-05-01\n"
            "cccc0000  ui    red    project    beef0000  2024-06-02\n");
  ASSERT_FALSE(runLabelList(env(""), {"", "table", true}));
  EXPECT_EQ(server.Requests().back().target, "/api/labels");
  EXPECT_THAT(out.str(), ::testing::HasSubstr(std::string("project    ") + kProject));
  ASSERT_FALSE(runLabelList(env(), {"", "json", false}));
  // JSON output passes on all three entries, including the 7 that gets no row in the table.
  EXPECT_EQ(Json::parse(out.str()).size(), 3u);
  // A project prefix can only be looked up inside a workspace, so the command fails at that step.
  EXPECT_THAT(runLabelList(env(""), {"beef", "table", false}).Message(),
              StartsWith("resolve project: workspace_id is required"));
}

TEST_F(LabelCommandTest, GetCreateUpdateOutputs) {
  // A single label is shown with full IDs even though no such option is given.
  ASSERT_FALSE(runLabelGet(env(), {"cccc", "table"}));
  EXPECT_EQ(out.str(), "ID                                    NAME  COLOR  SCOPE    PROJECT                               CREATED\n"
                       "cccc0000-0000-0000-0000-000000000002  ui    red    project  beef0000-0000-0000-0000-000000000001  2024-06-02\n");
  // The name is sent with its spaces, but the row below shows the reply's "ui". The table for a
  // write also has no CREATED column.
  ASSERT_FALSE(runLabelCreate(env(), {" ui ", "red", "beef", "table"}));
  EXPECT_EQ(requests("POST", "/api/labels").back().body,
            std::string(R"({"name":" ui ","color":"red","project_id":")") + kProject + "\"}");
  EXPECT_EQ(out.str(), "ID                                    NAME  COLOR  SCOPE    PROJECT\n"
                       "cccc0000-0000-0000-0000-000000000002  ui    red    project  beef0000-0000-0000-0000-000000000001\n");
  // An empty project leaves project_id out of the body instead of sending an empty value.
  ASSERT_FALSE(runLabelCreate(env(), {"bug", "#f00", "", "json"}));
  EXPECT_EQ(requests("POST", "/api/labels").back().body, R"({"name":"bug","color":"#f00"})");
  // The empty name is left out, so only the color is changed. The output still says red because
  // the stub's reply is printed, not the value sent.
  ASSERT_FALSE(runLabelUpdate(env(), {kUI, "", "blue", "json"}));
  EXPECT_EQ(requests("PUT", uiPath).back().body, R"({"color":"blue"})");
  EXPECT_THAT(out.str(), StartsWith("{\n  \"color\": \"red\","));
}

TEST_F(LabelCommandTest, DeletePrintsObjectOrSentence) {
  ASSERT_FALSE(runLabelDelete(env(), {"bbbb", "json"}));
  EXPECT_EQ(out.str(), std::string("{\n  \"deleted\": true,\n  \"id\": \"") + kBug + "\"\n}\n");
  // Resolving a prefix reads the label list, which also yields the name for the sentence. A full
  // ID brings no name with it, so the third delete prints the ID.
  ASSERT_FALSE(runLabelDelete(env(), {"bbbb", "table"}));
  EXPECT_EQ(out.str(), "Label bug deleted.\n");
  ASSERT_FALSE(runLabelDelete(env(), {kUI, "table"}));
  EXPECT_EQ(out.str(), std::string("Label ") + kUI + " deleted.\n");
  EXPECT_EQ(requests("DELETE", std::string("/api/labels/") + kBug).size(), 2u);
}

TEST_F(LabelCommandTest, RefusalsBeforeAnyChange) {
  CommandEnv offline = env();
  // Building a client fails with its own message, so getting an option error instead proves that
  // the options are checked before a client is needed.
  offline.newClient = []() -> Result<std::shared_ptr<APIClient>> { return Fail(NewError("no server")); };
  // Name and color are both empty here, and the name is reported first.
  EXPECT_EQ(runLabelCreate(offline, {"", "", "", "json"}).Message(), "--name is required");
  EXPECT_EQ(runLabelCreate(offline, {"n", "", "", "json"}).Message(), "--color is required (e.g. #3b82f6)");
  EXPECT_EQ(runLabelCreate(offline, {"n", "red", "", "yaml"}).Message(),
            "unsupported output format \"yaml\" (expected table or json)");
  EXPECT_EQ(runLabelUpdate(env(), {"cccc", "", "", "json"}).Message(),
            "nothing to update — provide --name and/or --color");
  EXPECT_EQ(runLabelDelete(env(), {"bbbb", "text"}).Message(),
            "unsupported output format \"text\" (expected table or json)");
  EXPECT_THAT(runLabelGet(env(), {"dddd", "json"}).Message(),
              StartsWith("resolve label: no label found matching id prefix \"dddd\""));
  // Resolving prefixes may read, but nothing may be changed. The loop must stay ahead of the
  // create below, which puts a POST in the log.
  for (const auto& r : server.Requests()) EXPECT_EQ(r.method, "GET");
  server.On("POST", "/api/labels", Reply::JSON(422, {{"error", "bad color"}}));
  EXPECT_THAT(runLabelCreate(env(), {"n", "red", "", "json"}).Message(),
              StartsWith("create label: POST /api/labels returned 422"));
}

}  // namespace
}  // namespace tavix::cli
