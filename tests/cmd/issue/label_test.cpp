/*
 * Runs the commands that list, add and remove an issue's labels against a scripted HTTP server,
 * and checks what they print, send and report as errors. The fixture registers its replies in
 * SetUp, and a test replaces one when it needs a failure. A label given as an id prefix is
 * resolved against the workspace's label list first, and the issue's own labels endpoint is called
 * after that. The replies are fixed, so a removal does not change what a later read of the labels
 * returns.
 */
#include "cmd/issue/label.h"

#include <gmock/gmock.h>

#include "cli/issue_kit.h"

namespace tavix::cli {
namespace {

using namespace tavix::cmd;

using ::testing::HasSubstr;
using testing::IssueKit;
using testing::kIssueUUID;
using testsupport::Reply;

// Shares everything but its last digit with kBuild, so the prefix "bbbb" fits both ids, while
// "cccc" fits kUrgent alone.
constexpr const char* kBug = "bbbbbbbb-0000-0000-0000-000000000001";
constexpr const char* kBuild = "bbbbbbbb-0000-0000-0000-000000000002";
constexpr const char* kUrgent = "cccccccc-0000-0000-0000-000000000003";

class LabelTest : public IssueKit {
 protected:
  void SetUp() override {
    server.On("GET", "/api/labels",
              Reply::JSON(200, {{"labels", Json::array({{{"id", kBug}, {"name", "bug"}},
                                                        {{"id", kBuild}, {"name", "build"}},
                                                        {{"id", kUrgent}, {"name", "urgent"}}})}}));
    // The string entry is no label object: tables must skip it, while JSON output must pass it
    // through as received.
    Json attached = {{"labels", Json::array({{{"id", kUrgent}, {"name", "urgent"}, {"color", "red"}}, "junk"})}};
    server.On("GET", labels, Reply::JSON(200, attached));
    server.On("POST", labels, Reply::JSON(200, attached));
    server.On("DELETE", labels + "/" + kBug, Reply::Status(204));
  }
  IssueLabelOptions opts(std::string label, std::string output = "table", bool full = false) {
    return {"PEL-1", std::move(label), std::move(output), full};
  }
  const std::string labels = std::string("/api/issues/") + kIssueUUID + "/labels";
};

TEST_F(LabelTest, ListAddRemove) {
  ASSERT_FALSE(runIssueLabelList(env(), opts("")));
  EXPECT_EQ(out.str(), "ID        NAME    COLOR\ncccccccc  urgent  red\n");
  ASSERT_FALSE(runIssueLabelList(env(), opts("", "JSON", true)));
  EXPECT_EQ(out.str(), "ID                                    NAME    COLOR\n"
                       "cccccccc-0000-0000-0000-000000000003  urgent  red\n");
  // The prefix is expanded before the POST, so the body carries the full id rather than "cccc".
  ASSERT_FALSE(runIssueLabelAdd(env(), opts("cccc", "json")));
  EXPECT_THAT(out.str(), HasSubstr("\"junk\""));
  EXPECT_EQ(requests("POST", labels).back().body, std::string(R"({"label_id":")") + kUrgent + "\"}");

  ASSERT_FALSE(runIssueLabelRemove(env(), opts(kBug)));
  EXPECT_EQ(out.str(), "ID        NAME    COLOR\ncccccccc  urgent  red\n");
  // With the read failing after a successful DELETE, the removal still counts as done, and a plain
  // confirmation replaces the label table.
  server.On("GET", labels, Reply::Status(500, "down"));
  ASSERT_FALSE(runIssueLabelRemove(env(), opts(kBug)));
  EXPECT_EQ(out.str(), "Label detached.\n");
  ASSERT_FALSE(runIssueLabelRemove(env(), opts(kBug, "json")));
  EXPECT_EQ(out.str(), "{\n  \"detached\": true\n}\n");
}

TEST_F(LabelTest, Failures) {
  struct Case {
    IssueLabelOptions o;
    std::string workspace;
    const char* want;
  };
  // The last case sets the issue to "1111" directly, because opts fixes it to PEL-1. Its label
  // prefix is ambiguous as well, so an error about the issue shows that the issue is resolved
  // first.
  const Case cases[] = {
      {opts("bbbb"), "ws-1", "resolve label: "},
      {opts("bbbb"), "", "resolve label: workspace_id is required to resolve label id prefixes"},
      {{"1111", "bbbb", "table", false}, "ws-1", "resolve issue: "},
  };
  for (const Case& c : cases) {
    Error e = runIssueLabelAdd(env(c.workspace), c.o);
    ASSERT_TRUE(e);
    EXPECT_THAT(e.Message(), ::testing::StartsWith(c.want));
  }
  std::string ambiguous = runIssueLabelAdd(env(), opts("bbbb")).Message();
  EXPECT_THAT(ambiguous, HasSubstr("ambiguous label id prefix \"bbbb\""));
  EXPECT_THAT(ambiguous, HasSubstr(kBuild));
  // A label that cannot be resolved must stop the command before it changes anything.
  EXPECT_TRUE(requests("POST", labels).empty());
  server.On("GET", labels, Reply::Status(404, "gone"));
  EXPECT_THAT(runIssueLabelList(env(), opts("")).Message(), ::testing::StartsWith("list issue labels: "));
}

}  // namespace
}  // namespace tavix::cli
