// The flags of the local-run provider verbs read into their options records, checked
// through the run seam without a store or a server.
#include <gtest/gtest.h>

#include "cmd/local_run/local_run.h"
#include "cmd/parse_verb.h"

namespace tavix::cmd {
namespace {

using testing::parseVerb;

TEST(LocalRunFlagsTest, ProviderVerbsFillTheirRecords) {
  // The source comes first and the flags follow; the two switches take no value, so "--version"
  // must not be swallowed by "--marketplace".
  auto install = parseVerb(&newProviderInstallCmd, {"acme", "--marketplace", "--version", "1.2.0", "--replace-local"});
  ASSERT_TRUE(install) << install.error().Message();
  EXPECT_EQ(install->Source, "acme");
  EXPECT_TRUE(install->Marketplace);
  EXPECT_EQ(install->Version, "1.2.0");
  EXPECT_TRUE(install->ReplaceLocal);
  // The short form -o fills Output, which here is a file name and not a format as in the list
  // verb.
  auto pack = parseVerb(&newProviderPackCmd, {"./p", "-o", "out.tar.gz"});
  ASSERT_TRUE(pack) << pack.error().Message();
  EXPECT_EQ(pack->Dir, "./p");
  EXPECT_EQ(pack->Output, "out.tar.gz");
  auto publish = parseVerb(&newProviderPublishCmd, {"a.tar.gz", "b.tar.gz", "--draft"});
  ASSERT_TRUE(publish) << publish.error().Message();
  // Publish takes several packages and keeps them in the order typed.
  EXPECT_EQ(publish->Packages, (std::vector<std::string>{"a.tar.gz", "b.tar.gz"}));
  EXPECT_TRUE(publish->Draft);
  // At least one package is required, so an empty command line is an error.
  EXPECT_FALSE(parseVerb(&newProviderPublishCmd, {}));
  // The version is given in the joined form with an equals sign, unlike the install case above.
  auto upgrade = parseVerb(&newProviderUpgradeCmd, {"acme", "--version=2.0.0"});
  ASSERT_TRUE(upgrade) << upgrade.error().Message();
  EXPECT_EQ(upgrade->Name, "acme");
  EXPECT_EQ(upgrade->Version, "2.0.0");
  auto list = parseVerb(&newProviderListCmd, {});
  ASSERT_TRUE(list) << list.error().Message();
  // With no flags given, the record must already carry the default format.
  EXPECT_EQ(list->Output, "table");
}

}  // namespace
}  // namespace tavix::cmd
