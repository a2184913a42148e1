#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/notifier.h"
#include "platform/sysinfo.h"
#include "support/temp_home.h"

namespace tavix::platform {
namespace {

TEST(DesktopNotifierTest, ContentOfEachOutcome) {
  struct Case {
    TaskNotificationPayload p;
    std::string title, body;
  } cases[] = {
      {{true, "Claude", "i1", "PEL-123", "Fix it", ""}, "TavixVarnock 任务已完成", "Claude 已完成 PEL-123: Fix it"},
      {{true, " ", "i1", "PEL-123", "", ""}, "TavixVarnock 任务已完成", "Agent 已完成任务 i1"},
      {{false, "Codex", "", "", "", ""}, "TavixVarnock 任务执行失败", "Codex 执行任务 unknown-task 失败：未知错误"},
      {{false, "Codex", "i2", "PEL-9", "T", " boom "}, "TavixVarnock 任务执行失败", "Codex 执行 PEL-9: T 失败：boom"},
  };
  for (const Case& c : cases) {
    auto [title, body] = BuildNotificationContent(c.p);
    EXPECT_EQ(title, c.title);
    EXPECT_EQ(body, c.body);
  }
}

TEST(DesktopNotifierTest, CommandPerSystem) {
  auto mac = notifyCommandFor("darwin", "", "T \"x\"", "已完成\n");
  ASSERT_TRUE(mac);
  EXPECT_EQ(*mac, (NotifyCommand{"osascript", {"-e", R"(display notification "已完成\n" with title "T \"x\"")"}}));
  auto onLinux = notifyCommandFor("linux", "/usr/bin/notify-send", "T", "B");
  ASSERT_TRUE(onLinux);
  EXPECT_EQ(*onLinux, (NotifyCommand{"/usr/bin/notify-send", {"T", "B"}}));
  EXPECT_FALSE(notifyCommandFor("linux", "", "T", "B"));
}

TEST(DesktopNotifierTest, RunsTheProgramAndReportsItsFailure) {
  if (std::string_view(OSName()) == "darwin") GTEST_SKIP() << "runs osascript there";
  testsupport::TempHome home;
  std::filesystem::create_directories(home.Join("bin"));
  home.env.Set("PATH", home.Join("bin"));
  platformNotifier none(home.env);
  EXPECT_FALSE(none.Notify(Context::Background(), "T", "B")) << "no notify-send: nothing to do";

  const std::string program = home.Join("bin/notify-send");
  std::ofstream(program) << "#!/bin/sh\necho \"$1|$2\" > \"$0.args\"\nexit 3\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  platformNotifier real(home.env);
  Error err = real.Notify(Context::Background(), "Title", "Body");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "exit status 3");
  std::ifstream args(program + ".args");
  std::string line;
  std::getline(args, line);
  EXPECT_EQ(line, "Title|Body");
}

}  // namespace
}  // namespace tavix::platform
