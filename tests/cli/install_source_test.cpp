/*
 * Checks when the marker file .tavix/bin/.install-source.json below the home directory yields a
 * manifest URL. Each test writes a marker into a temporary home and passes that home's environment
 * to the functions, which find the file through it. A marker that is absent, malformed or
 * unreadable gives an empty result, not an error.
 */
#include "cli/install_source.h"

#include <gtest/gtest.h>

#include "support/fake_agents.h"
#include "support/temp_home.h"

namespace tavix::cli {
namespace {

TEST(InstallSourceTest, ManagedManifestURLOnlyFromAManagedMarker) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    std::optional<std::string> want;
  };
  // Blanks around both values are trimmed, the tab written as a JSON escape included, but the
  // channel has to match in case. An unknown key such as "extra" does no harm.
  const Case cases[] = {
      {"no file", nullptr, std::nullopt},
      {"managed", R"({"install_channel":"managed-manifest","manifest_url":"https://m.example/x.json"})",
       "https://m.example/x.json"},
      {"blanks around both",
       R"({"install_channel":"  managed-manifest\t","manifest_url":"  https://m.example/x.json ","extra":1})",
       "https://m.example/x.json"},
      {"channel differs in case", R"({"install_channel":"Managed-Manifest","manifest_url":"https://m/x"})",
       std::nullopt},
      {"other channel", R"({"install_channel":"homebrew","manifest_url":"https://m/x"})", std::nullopt},
      {"blank url", R"({"install_channel":"managed-manifest","manifest_url":"   "})", std::nullopt},
      {"no url", R"({"install_channel":"managed-manifest"})", std::nullopt},
      {"invalid JSON", "{", std::nullopt},
      {"wrong member type", R"({"install_channel":"managed-manifest","manifest_url":7})", std::nullopt},
      {"not an object", R"(["managed-manifest"])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each row, so that no marker from an earlier one is found where a row expects
    // none.
    testsupport::TempHome home;
    if (c.content) testsupport::WriteTestFile(home.Join(".tavix/bin/.install-source.json"), c.content);
    EXPECT_EQ(ManagedInstallManifestURL(home.env), c.want);
  }
}

TEST(InstallSourceTest, MarkerIsReadWithItsInformationalKeysAndNeverWithoutAHome) {
  testsupport::TempHome home;
  testsupport::WriteTestFile(home.Join(".tavix/bin/.install-source.json"),
                             R"({"install_channel":"managed-manifest","installed_at":"2025-01-02T03:04:05Z",)"
                             R"("manifest_url":"https://m/x","installer_version":"1.2"})");
  auto marker = LoadInstallSourceMarker(home.env);
  ASSERT_TRUE(marker);
  EXPECT_EQ(*marker, (InstallSourceMarker{"managed-manifest", "2025-01-02T03:04:05Z", "https://m/x", "1.2"}));

  // An empty Env names no home, so there is no path, and therefore neither a marker nor a URL.
  EXPECT_FALSE(managedInstallSourcePath(Env()));
  EXPECT_FALSE(LoadInstallSourceMarker(Env()));
  EXPECT_FALSE(ManagedInstallManifestURL(Env()));
}

TEST(InstallSourceTest, AMarkerThatCannotBeReadIsNoMarker) {
  testsupport::TempHome home;
  // Writing a file beneath the marker's name makes that name a directory: the path exists, yet has
  // no content to read.
  testsupport::WriteTestFile(home.Join(".tavix/bin/.install-source.json/inside"), "x");  // a directory
  EXPECT_FALSE(LoadInstallSourceMarker(home.env));
  EXPECT_FALSE(ManagedInstallManifestURL(home.env));
}

}  // namespace
}  // namespace tavix::cli
