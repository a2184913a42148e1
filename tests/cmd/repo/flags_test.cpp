// The flags of the repo verbs read into their options records, checked through the run
// seam without a server.
#include <gtest/gtest.h>

#include "cmd/parse_verb.h"
#include "cmd/repo/checkout.h"
#include "cmd/repo/registry.h"

namespace tavix::cmd {
namespace {

using testing::parseVerb;

TEST(RepoFlagsTest, URLsComeFromTheFlagsThenTheArguments) {
  // The --url value is typed second but comes first in URLs, and its blanks are trimmed. An empty
  // --description still sets DescriptionGiven, which is how the add command can tell clearing a
  // description from not mentioning it.
  auto add = parseVerb(&newRepoAddCmd, {"https://b/r", "--url", " https://a/r ", "--description", ""});
  ASSERT_TRUE(add) << add.error().Message();
  EXPECT_EQ(add->URLs, (std::vector<std::string>{"https://a/r", "https://b/r"}));
  EXPECT_TRUE(add->DescriptionGiven);
  EXPECT_EQ(add->Output, "json");
  auto plain = parseVerb(&newRepoAddCmd, {"https://a/r"});
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_FALSE(plain->DescriptionGiven);
  // Remove fills the same URLs field from --url alone, and --output replaces the "json" that add
  // showed as its default.
  auto remove = parseVerb(&newRepoRemoveCmd, {"--url=https://a/r", "--output", "table"});
  ASSERT_TRUE(remove) << remove.error().Message();
  EXPECT_EQ(remove->URLs, std::vector<std::string>{"https://a/r"});
  EXPECT_EQ(remove->Output, "table");
  // Checkout takes its single URL as a positional argument.
  auto checkout = parseVerb(&newRepoCheckoutCmd, {"https://a/r", "--ref", "v1"});
  ASSERT_TRUE(checkout) << checkout.error().Message();
  EXPECT_EQ(checkout->URL, "https://a/r");
  EXPECT_EQ(checkout->Ref, "v1");
}

}  // namespace
}  // namespace tavix::cmd
