/*
 * Checks how gateway pins from an override map become a Claude settings file under an environment
 * root. The writer returns the file's path, an empty path when there is nothing to write, or an
 * error. The first test goes through the skipped cases, a full write and a replacement on one
 * shared root, so its steps depend on their order. The second covers the missing root.
 */
#include "daemon/execenv/claude_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "support/temp_home.h"

namespace tavix::execenv {
namespace {

TEST(ClaudeManagedSettingsTest, WrittenOnlyForBothPins) {
  testsupport::TempHome home;
  std::string root = home.Join("env");
  ASSERT_FALSE(MkdirAll(root, 0700));
  struct Case {
    const char* name;
    std::map<std::string, std::string> overrides;
  };
  for (const Case& c : {Case{"no key", {{kClaudeGatewayBaseURLEnv, "https://gw.example"}}},
                        Case{"blank key", {{kClaudeGatewayBaseURLEnv, "https://gw.example"}, {kClaudeGatewayKeyEnv, "  "}}},
                        Case{"no base URL", {{kClaudeGatewayKeyEnv, "k"}}}}) {
    // A half-set or blank pin pair is no error: the call succeeds and the empty path says that no
    // file applies.
    auto path = WriteClaudeManagedSettings(root, &c.overrides);
    ASSERT_TRUE(path) << c.name;
    EXPECT_EQ(*path, "") << c.name;
  }
  auto none = WriteClaudeManagedSettings(root, nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  // Checked once after all four skipped calls, since they share the root and none may leave a
  // file.
  EXPECT_FALSE(PathExists(ClaudeManagedSettingsPath(root)));

  std::map<std::string, std::string> pins = {{kClaudeGatewayBaseURLEnv, " https://gw.example/v1?a=1&b=2 "},
                                             {kClaudeGatewayKeyEnv, " key-1 "},
                                             {"ANTHROPIC_CUSTOM_HEADERS", " X-Team: a "},
                                             {"OTHER", "ignored"}};
  auto path = WriteClaudeManagedSettings(root, &pins);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, root + "/claude-settings.json");
  EXPECT_EQ(*ReadFile(*path), R"({
  "env": {
    "ANTHROPIC_API_KEY": "",
    "ANTHROPIC_AUTH_TOKEN": "key-1",
    "ANTHROPIC_BASE_URL": "https://gw.example/v1?a=1\u0026b=2",
    "ANTHROPIC_CUSTOM_HEADERS": "X-Team: a",
    "CLAUDE_CODE_OAUTH_TOKEN": "",
    "CLAUDE_CODE_USE_BEDROCK": "",
    "CLAUDE_CODE_USE_VERTEX": ""
  }
}
)");
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The file holds the key in plain text, so only its owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A later run with other pins replaces the file; a blank pass-through key is left out.
  pins = {{kClaudeGatewayBaseURLEnv, "https://gw2.example"}, {kClaudeGatewayKeyEnv, "key-2"},
          {"ANTHROPIC_CUSTOM_HEADERS", "  "}};
  ASSERT_TRUE(WriteClaudeManagedSettings(root, &pins));
  std::string again = *ReadFile(*path);
  EXPECT_NE(again.find("\"ANTHROPIC_AUTH_TOKEN\": \"key-2\""), std::string::npos);
  EXPECT_EQ(again.find("ANTHROPIC_CUSTOM_HEADERS"), std::string::npos);
}

TEST(ClaudeManagedSettingsTest, AnEmptyRootIsAnError) {
  // Both pins are valid here, which leaves the empty root as the only cause of the error.
  std::map<std::string, std::string> pins = {{kClaudeGatewayBaseURLEnv, "u"}, {kClaudeGatewayKeyEnv, "k"}};
  auto r = WriteClaudeManagedSettings("", &pins);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "claude managed settings: env root is required");
  EXPECT_EQ(ClaudeManagedSettingsPath(""), "");
}

}  // namespace
}  // namespace tavix::execenv
