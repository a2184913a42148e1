/*
 * Checks how a notification payload becomes a run and a result frame, with no real process
 * started: a lambda stands in for the runner, and a Results object collects what the delivery
 * writes. The channel and outcome tests are tables, one row per rule. The other tests follow the
 * search for a working directory through its fallbacks and show what happens when the writer
 * refuses a frame.
 */
#include "daemon/serverlink/ws_notify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/captured_log.h"
#include "support/temp_home.h"

namespace tavix::daemon {
namespace {

using testsupport::TempHome;

// The result frames a delivery queued.
struct Results {
  std::vector<Json> frames;
  // What the writer returns. With false the frame is still recorded, since it is pushed before the
  // return, but the delivery is told that it was refused.
  bool accept = true;
  // The returned lambda captures this, so the Results object must stay where it is and outlive
  // every call of the writer.
  wsResultWriter Writer() {
    return [this](std::string data) {
      frames.push_back(Json::parse(data));
      return accept;
    };
  }
};

TEST(NotificationDeliveryTest, ChannelChoice) {
  // A non-blank OpenClawChannel wins over Channel, as in the "mine" row. A blank one counts as
  // unset, so " " with an empty Channel ends at the default, and " custom " is trimmed to
  // "custom".
  struct Case {
    std::string openclaw, channel, want;
  } cases[] = {
      {"", "openclaw_weixin", "openclaw-weixin"},
      {" ", "", "openclaw-weixin"},
      {"", " custom ", "custom"},
      {"mine", "openclaw_weixin", "mine"},
  };
  for (const Case& c : cases) {
    NotificationDeliverPayload p;
    p.OpenClawChannel = c.openclaw;
    p.Channel = c.channel;
    EXPECT_EQ(openclawChannel(p), c.want) << c.openclaw << "/" << c.channel;
  }
}

// Blank content is still delivered: the "sent" row passes two spaces and succeeds, while the row
// without wechat_id is refused. Output is trimmed, and an error text of 600 characters is cut to
// 500.
TEST(NotificationDeliveryTest, ResultsOfEachOutcome) {
  TempHome home;
  testsupport::CapturedLog log;
  struct Case {
    std::string name;
    Json payload;
    OpenclawRun run;
    Json want;  // null: no result
  } cases[] = {
      {"sent", {{"delivery_id", "d1"}, {"wechat_id", "w"}, {"content", "  "}}, {" ok \n", {}},
       {{"delivery_id", "d1"}, {"channel", "openclaw_weixin"}, {"success", true}, {"output", "ok"}}},
      {"missing id", {{"delivery_id", "d2"}, {"content", "c"}}, {},
       {{"delivery_id", "d2"}, {"channel", "openclaw_weixin"}, {"success", false},
        {"error", "missing wechat_id or content"}}},
      {"failed run", {{"delivery_id", "d3"}, {"wechat_id", "w"}, {"content", "c"}},
       {"partial", NewError(std::string(600, 'e'))},
       {{"delivery_id", "d3"}, {"channel", "openclaw_weixin"}, {"success", false}, {"error", std::string(500, 'e')},
        {"output", "partial"}}},
      {"no delivery id", {{"wechat_id", "w"}, {"content", "c"}}, {"ok", {}}, nullptr},
      {"blank delivery id", {{"delivery_id", " "}, {"wechat_id", "w"}, {"content", "c"}}, {"ok", {}}, nullptr},
      {"undecodable", {{"wechat_id", 5}}, {}, nullptr},
  };
  for (const Case& c : cases) {
    NotificationDelivery d{log.logger, home.env, [&](const Context&, const std::string&,
                                                     const NotificationDeliverPayload&) { return c.run; }};
    Results results;
    d.handle(Context::Background(), c.payload, results.Writer());
    // These rows must leave the loop here, because there is no frame to index below. A successful
    // run without a usable delivery_id is silent too.
    if (c.want.is_null()) {
      EXPECT_TRUE(results.frames.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(results.frames.size(), 1u) << c.name;
    EXPECT_EQ(results.frames[0]["type"], "notification:delivery_result") << c.name;
    EXPECT_EQ(results.frames[0]["payload"], c.want) << c.name;
  }
}

TEST(NotificationDeliveryTest, WorkingDirectoryFallbacks) {
  TempHome home;
  // The override names something that exists but is no directory, so it is passed over in favour
  // of the workspace under the home.
  std::string file = home.Join("not-a-dir");
  std::ofstream(file) << "x";
  home.env.Set("OPENCLAW_WORKSPACE", file);
  auto cwd = resolveOpenclawNotificationCWD(home.env);
  ASSERT_TRUE(cwd) << cwd.error().Message();
  EXPECT_EQ(*cwd, home.Join(".openclaw/workspace"));
  struct stat st {};
  ASSERT_EQ(::stat(cwd->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  std::filesystem::create_directories(home.Join("ws"));
  home.env.Set("OPENCLAW_WORKSPACE", " " + home.Join("ws") + " ");
  EXPECT_EQ(resolveOpenclawNotificationCWD(home.env).value_or(""), home.Join("ws"));

  Env bare;
  bare.Set("TMPDIR", home.Path());
  EXPECT_EQ(resolveOpenclawNotificationCWD(bare).value_or(""), home.Path());
  // Unlike the workspace under the home, a missing TMPDIR is not created; with no candidate left
  // the call fails.
  bare.Set("TMPDIR", home.Join("missing"));
  auto none = resolveOpenclawNotificationCWD(bare);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no stable cwd available for openclaw notification");
}

TEST(NotificationDeliveryTest, AFullWriterLosesTheResultWithAWarning) {
  TempHome home;
  testsupport::CapturedLog log;
  NotificationDelivery d{log.logger, home.env,
                         [](const Context&, const std::string&, const NotificationDeliverPayload&) {
                           return OpenclawRun{"ok", {}};
                         }};
  Results results;
  results.accept = false;
  d.handle(Context::Background(), {{"delivery_id", "d1"}, {"wechat_id", "w"}, {"content", "c"}}, results.Writer());
  bool warned = false;
  for (const std::string& line : log.Lines()) {
    warned |= line.find("WRN notification:deliver: result dropped, writer backlog full") != std::string::npos;
  }
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace tavix::daemon
