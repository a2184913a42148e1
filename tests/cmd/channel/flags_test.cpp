// The channel verbs' flags read into their options records, checked through the run
// seam without a server.
#include <gtest/gtest.h>

#include <optional>

#include "cmd/channel/context.h"
#include "cmd/channel/manage.h"
#include "cmd/channel/message.h"
#include "cmd/channel/pin.h"
#include "cmd/parse_verb.h"

namespace tavix::cmd {
namespace {

using testing::executeForRecord;
using testing::parseVerb;

// A verb whose builder takes a switch before its run.
template <class Options, class Make>
Result<Options> parseSwitched(Make make, bool on, std::vector<std::string> args) {
  // Stays empty unless the run callback is reached, which lets a command line that was refused be
  // told apart from one that was parsed.
  std::optional<Options> got;
  // The callback stands in for the verb's real work: it copies the finished options out and
  // reports success, so no client or server is needed.
  auto c = make(on, [&got](Options& o) -> Error {
    got = o;
    return {};
  });
  return executeForRecord(*c, std::move(args), got);
}

// The slug is optional so that three inputs stay distinct: no flag gives no value, "--slug=" gives
// an empty string that clears it, and text sets it. Access mode has no such need: create defaults
// to "open", while update defaults to empty, meaning no change.
TEST(ChannelFlagsTest, ASlugGivenEmptyIsKeptApartFromNoSlug) {
  auto omitted = parseVerb(&newChannelCreateCmd, {"--name", "ops"});
  ASSERT_TRUE(omitted) << omitted.error().Message();
  EXPECT_EQ(omitted->Name, "ops");
  EXPECT_FALSE(omitted->Slug.has_value());
  EXPECT_EQ(omitted->AccessMode, "open");

  auto cleared = parseVerb(&newChannelUpdateCmd, {"c1", "--slug="});
  ASSERT_TRUE(cleared) << cleared.error().Message();
  EXPECT_EQ(cleared->ChannelID, "c1");
  ASSERT_TRUE(cleared->Slug.has_value());
  EXPECT_EQ(*cleared->Slug, "");
  EXPECT_EQ(cleared->AccessMode, "");
}

TEST(ChannelFlagsTest, EachVerbReadsItsFlagsAndArguments) {
  auto list = parseVerb(&newChannelListCmd, {"--archived", "--full-id"});
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_TRUE(list->Archived);
  EXPECT_TRUE(list->FullID);
  EXPECT_EQ(list->Output, "table");

  // The switch picks between the two verbs that this one builder serves; the arguments are read
  // the same way for both.
  auto archive = parseSwitched<ChannelTargetOptions>(&newChannelArchiveCmd, false, {"c2"});
  ASSERT_TRUE(archive) << archive.error().Message();
  EXPECT_EQ(archive->ChannelID, "c2");

  auto add = parseVerb(&newChannelMemberAddCmd, {"c1", "--user-id", "u1"});
  ASSERT_TRUE(add) << add.error().Message();
  EXPECT_EQ(add->UserID, "u1");
  EXPECT_EQ(add->Role, "member");
  auto remove = parseVerb(&newChannelMemberRemoveCmd, {"c1", "--user-id", "u1"});
  ASSERT_TRUE(remove) << remove.error().Message();
  // The record has a Role, but remove gives it no default, unlike add, which fills in "member".
  EXPECT_EQ(remove->Role, "");

  // With the switch on, the builder makes the reply form, which takes a message id as its second
  // argument.
  auto reply = parseSwitched<ChannelMessageOptions>(
      &newChannelMessageWriteCmd, true,
      {"c1", "m1", "--content", "hi", "--attachment", "a.txt", "--attachment", "b.txt", "--final"});
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->ChannelID, "c1");
  EXPECT_EQ(reply->MessageID, "m1");
  EXPECT_EQ(reply->Content.inlineText, "hi");
  EXPECT_FALSE(reply->Content.fromStdin);
  // A repeated --attachment adds to the list in the order typed and does not replace the earlier
  // value.
  EXPECT_EQ(reply->Attachments, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_TRUE(reply->Final);

  auto thread = parseVerb(&newChannelThreadCreateCmd, {"c1", "--title", "t", "--content", "a\\nb"});
  ASSERT_TRUE(thread) << thread.error().Message();
  EXPECT_EQ(thread->Title, "t");
  // The four characters a, backslash, n, b arrive unchanged; the thread verb does not decode
  // escapes in its content.
  EXPECT_EQ(thread->Content, "a\\nb");

  auto context = parseVerb(&newChannelContextCmd, {"c1", "--message", "m9", "--include-replies"});
  ASSERT_TRUE(context) << context.error().Message();
  EXPECT_EQ(context->Recent, 20);
  EXPECT_EQ(context->Message, "m9");
  EXPECT_TRUE(context->IncludeReplies);
  // The builder itself must supply the recorder, since no flag does; an empty callback here would
  // leave the real command with nothing to record reads through.
  EXPECT_TRUE(static_cast<bool>(context->Record));

  auto pin = parseVerb(&newChannelPinCmd, {"ops"});
  ASSERT_TRUE(pin) << pin.error().Message();
  EXPECT_EQ(pin->ChannelRef, "ops");
  EXPECT_EQ(pin->Output, "json");
  auto unpin = parseVerb(&newChannelUnpinCmd, {"ops"});
  ASSERT_TRUE(unpin) << unpin.error().Message();
  // unpin leaves the output format empty, whereas pin defaults to json and pins to table.
  EXPECT_EQ(unpin->Output, "");
  auto pins = parseVerb(&newChannelPinsCmd, {"--full-id"});
  ASSERT_TRUE(pins) << pins.error().Message();
  EXPECT_EQ(pins->Output, "table");
  EXPECT_TRUE(pins->FullID);
}

TEST(ChannelFlagsTest, AMissingChannelNeverReachesTheRun) {
  EXPECT_FALSE(parseVerb(&newChannelUpdateCmd, {}));
  // One argument is too few here: the reply form needs the channel and the message.
  EXPECT_FALSE(parseSwitched<ChannelMessageOptions>(&newChannelMessageWriteCmd, true, {"c1"}));
  EXPECT_FALSE(parseVerb(&newChannelPinCmd, {}));
}

}  // namespace
}  // namespace tavix::cmd
