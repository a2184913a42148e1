#include "runtimeapps/connected_app.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavix::runtimeapps {
namespace {

TEST(DisplayNameForToolkitSlugTest, Table) {
  struct Case {
    const char* slug;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {"   ", ""},
           {"github", "GitHub"},
           {" linkedin ", "LinkedIn"},
           {"gmail", "Gmail"},
           {"GITHUB", "Github"},  // fixed names are case-sensitive
           {"google_drive", "Google Drive"},
           {"SLACK", "Slack"},
           {"x-api", "X Api"},
           {"__notion--db_", "Notion Db"},
           {"---", "---"},
           {"2fa_tool", "2fa Tool"},
           {"\xc3\x89t\xc3\x89", "\xc3\xa9t\xc3\xa9"},  // only a-z is capitalised
       }) {
    EXPECT_EQ(DisplayNameForToolkitSlug(c.slug), c.want) << c.slug;
  }
}

TEST(ConnectedAppJSONTest, LeavesOutAnEmptyToolkitName) {
  ConnectedApp app{"composio", "apps", "github", ""};
  EXPECT_EQ(MarshalGo(OrderedJson(app)),
            R"({"provider":"composio","server_name":"apps","toolkit_slug":"github"})");
  app.ToolkitName = "GitHub";
  EXPECT_EQ(MarshalGo(OrderedJson(app)),
            R"({"provider":"composio","server_name":"apps","toolkit_slug":"github","toolkit_name":"GitHub"})");

  ConnectedApp decoded;
  ASSERT_FALSE(FromJSON(*ParseJSON(R"({"PROVIDER":"p","toolkit_slug":"s","extra":[]})"), decoded));
  EXPECT_EQ(decoded.Provider, "p");
  EXPECT_EQ(decoded.ToolkitSlug, "s");
  EXPECT_TRUE(FromJSON(*ParseJSON(R"({"server_name":5})"), decoded));
}

}  // namespace
}  // namespace tavix::runtimeapps
