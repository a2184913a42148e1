// The flags of the notify verbs read into their options records, checked through the
// run seam without a server.
#include <gtest/gtest.h>

#include "cmd/notify/bind.h"
#include "cmd/notify/list.h"
#include "cmd/parse_verb.h"

namespace tavix::cmd {
namespace {

using testing::parseVerb;

// parseVerb takes a verb's constructor and its arguments and gives back the filled options record
// or an error. Each ASSERT_TRUE comes first because the record may only be read once parsing has
// succeeded, and it prints the parse error otherwise.
TEST(NotifyFlagsTest, BindFamilyFillsItsRecords) {
  auto bind = parseVerb(&newNotifyBindCmd, {"feishu", "--url", "https://open.feishu.cn/x", "--name", "team",
                                            "--content-prefix", "[t]", "--output", "json"});
  ASSERT_TRUE(bind) << bind.error().Message();
  EXPECT_EQ(bind->Provider, "feishu");
  EXPECT_TRUE(bind->HasHelpByProvider);
  EXPECT_EQ(bind->URL, "https://open.feishu.cn/x");
  EXPECT_EQ(bind->Name, "team");
  EXPECT_EQ(bind->ContentPrefix, "[t]");
  // No --channel was passed, so this pins the flag's default.
  EXPECT_EQ(bind->Channel, "openclaw-weixin");
  EXPECT_EQ(bind->Output, "json");
  // The deprecated form binds WeChat and has no per-provider help.
  auto wechat = parseVerb(&newNotifyBindWechatCmd, {"--wechat-id", "w1"});
  ASSERT_TRUE(wechat) << wechat.error().Message();
  EXPECT_EQ(wechat->Provider, "wechat");
  EXPECT_FALSE(wechat->HasHelpByProvider);
  EXPECT_EQ(wechat->WechatID, "w1");
  // Output falls back to the table form when --output is left out.
  EXPECT_EQ(wechat->Output, "table");
  auto unbind = parseVerb(&newNotifyUnbindCmd, {"feishu", "--webhook-id", "h1"});
  ASSERT_TRUE(unbind) << unbind.error().Message();
  // The positional word lands in Target here, while bind and test keep it in Provider.
  EXPECT_EQ(unbind->Target, "feishu");
  EXPECT_EQ(unbind->WebhookID, "h1");
}

TEST(NotifyFlagsTest, DeliveryVerbsFillTheirRecords) {
  // The words after each flag are taken as they stand. Trimming, lowercasing and required-value
  // checks belong to the run functions, so an empty title would not be caught at this stage.
  auto send = parseVerb(&newNotifySendCmd, {"--title", "T", "--body", "B", "--issue-id", "i", "--render-mode",
                                            "compact"});
  ASSERT_TRUE(send) << send.error().Message();
  EXPECT_EQ(send->Title, "T");
  EXPECT_EQ(send->Body, "B");
  // Level was not on the command line, so "info" is the flag's default.
  EXPECT_EQ(send->Level, "info");
  EXPECT_EQ(send->IssueID, "i");
  EXPECT_EQ(send->RenderMode, "compact");
  auto list = parseVerb(&newNotifyListCmd, {"--kind", "webhook"});
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->Kind, "webhook");
  auto test = parseVerb(&newNotifyTestCmd, {"custom_webhook", "--name", "n"});
  ASSERT_TRUE(test) << test.error().Message();
  EXPECT_EQ(test->Provider, "custom_webhook");
  EXPECT_EQ(test->Name, "n");
  // status is given no positional word; its record is checked for the output form alone.
  auto status = parseVerb(&newNotifyStatusCmd, {"--output", "json"});
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->Output, "json");
}

}  // namespace
}  // namespace tavix::cmd
