// The workspace verbs' flags read into their options records, checked through the run
// seam without a server.
#include <gtest/gtest.h>

#include "cmd/parse_verb.h"
#include "cmd/workspace/manage.h"

namespace tavix::cmd {
namespace {

using testing::parseVerb;

TEST(WorkspaceFlagsTest, ATextIsGivenInEitherFormAndOnlyThen) {
  // --context-stdin takes no value: it marks the context as given and sets its source to stdin.
  // With no --description form on the line, DescriptionGiven stays false, which lets the run leave
  // that field out.
  auto create = parseVerb(&newWorkspaceCreateCmd, {"--name", "Support", "--slug", "support", "--context-stdin"});
  ASSERT_TRUE(create) << create.error().Message();
  EXPECT_EQ(create->Name, "Support");
  EXPECT_EQ(create->Slug, "support");
  EXPECT_FALSE(create->Texts.DescriptionGiven);
  EXPECT_TRUE(create->Texts.ContextGiven);
  EXPECT_TRUE(create->Texts.Context.fromStdin);
  EXPECT_EQ(create->Texts.Context.base, "context");
  // An absent prefix is an empty optional, distinct from a prefix given as blank text.
  EXPECT_FALSE(create->IssuePrefix.has_value());

  // The = form passes an empty description on purpose. DescriptionGiven separates this from
  // leaving the flag out, since inlineText is "" in both readings.
  auto update = parseVerb(&newWorkspaceUpdateCmd, {"support", "--description=", "--issue-prefix", "sup"});
  ASSERT_TRUE(update) << update.error().Message();
  EXPECT_EQ(update->Args, (std::vector<std::string>{"support"}));
  EXPECT_FALSE(update->Name.has_value());
  EXPECT_TRUE(update->Texts.DescriptionGiven);
  EXPECT_EQ(update->Texts.Description.inlineText, "");
  EXPECT_EQ(update->Texts.Description.base, "description");
  EXPECT_FALSE(update->Texts.ContextGiven);
  EXPECT_EQ(update->IssuePrefix, std::optional<std::string>("sup"));
}

TEST(WorkspaceFlagsTest, EachVerbReadsItsArguments) {
  auto list = parseVerb(&newWorkspaceListCmd, {"--full-id"});
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_TRUE(list->FullID);
  EXPECT_EQ(list->Output, "table");

  auto get = parseVerb(&newWorkspaceGetCmd, {});
  ASSERT_TRUE(get) << get.error().Message();
  // No argument is accepted here; choosing the default workspace is left to the run.
  EXPECT_TRUE(get->Args.empty());
  EXPECT_EQ(get->Output, "json");

  auto sw = parseVerb(&newWorkspaceSwitchCmd, {"support"});
  ASSERT_TRUE(sw) << sw.error().Message();
  EXPECT_EQ(sw->Target, "support");

  auto invite = parseVerb(&newWorkspaceInviteCmd, {"a@example.com", "support", "--role", "admin"});
  ASSERT_TRUE(invite) << invite.error().Message();
  // The first positional becomes Email and the rest go to Args, so the workspace stays optional.
  EXPECT_EQ(invite->Email, "a@example.com");
  EXPECT_EQ(invite->Args, (std::vector<std::string>{"support"}));
  EXPECT_EQ(invite->Role, "admin");

  // These break the argument counts: invite needs an address, get takes at most one workspace, and
  // create takes no positional.
  EXPECT_FALSE(parseVerb(&newWorkspaceInviteCmd, {}));
  EXPECT_FALSE(parseVerb(&newWorkspaceGetCmd, {"a", "b"}));
  EXPECT_FALSE(parseVerb(&newWorkspaceCreateCmd, {"extra"}));
}

}  // namespace
}  // namespace tavix::cmd
