/*
 * Tests how the bridge installs the ZCode server and locks its checkpoint directory, without
 * running a real shell or program. Each case fills a fresh fixture with the names the login shell
 * can resolve, builds a bridge from it and calls the install or the hardening directly. The
 * bridge's callbacks write back into the fixture, so a case can check the returned status and also
 * which lookups and programs led to it.
 */
#include "daemon/jobs/ws_zcode_bridge.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_home.h"

namespace tavix::daemon {
namespace {

// A bridge whose login shell and programs are scripted and recorded.
struct Scripted {
  testsupport::TempHome home;
  ShellResolved shell;
  std::vector<std::string> shellAsked;
  std::vector<ProcessSpec> runs;
  std::function<Result<ProcessResult>(const ProcessSpec&)> answer = [](const ProcessSpec&) {
    return Result<ProcessResult>(ProcessResult{0, 0, "out", "", false, false, false});
  };
  // The callbacks capture this, so the fixture must outlive the bridge and stay in place. They
  // read shell and answer when called, so changes made after this call still count.
  ZcodeBridge Bridge() {
    home.env.Set("PATH", home.Join("bin"));
    ZcodeBridge b;
    b.env = home.env;
    b.loginShell = [this](const Env&, const std::vector<std::string>& names) {
      shellAsked.insert(shellAsked.end(), names.begin(), names.end());
      // A name without a scripted path is left out of the result, not returned with an empty one.
      ShellResolved out;
      for (const auto& n : names) {
        if (auto it = shell.find(n); it != shell.end()) out[n] = it->second;
      }
      return out;
    };
    b.run = [this](const Context&, const ProcessSpec& spec) {
      runs.push_back(spec);
      return answer(spec);
    };
    return b;
  }
  void AddApp() { std::filesystem::create_directories(home.Join("Applications/ZCode.app")); }
};

// The two empty records show that the app check comes before both the npm lookup and the install.
TEST(ZcodeBridgeTest, WithoutTheDesktopAppNothingIsLookedUp) {
  Scripted s;
  OrderedJson r = runDependencyInstall(Context::Background(), s.Bridge(), "zcode-acp-server");
  EXPECT_EQ(r["status"], "failed");
  EXPECT_NE(r["error"].get<std::string>().find("ZCode desktop app not found"), std::string::npos);
  EXPECT_TRUE(s.shellAsked.empty());
  EXPECT_TRUE(s.runs.empty());
}

TEST(ZcodeBridgeTest, InstallOutcomes) {
  {
    Scripted s;
    s.AddApp();
    s.shell["npm"] = "/opt/node/bin/npm";
    OrderedJson r = runDependencyInstall(Context::Background(), s.Bridge(), "zcode-acp-server");
    // A single run means hardening is not tried while the server stays unresolvable. The assertion
    // also guards the indexing below.
    ASSERT_EQ(s.runs.size(), 1u);
    EXPECT_EQ(s.runs[0].program, "/opt/node/bin/npm");
    EXPECT_EQ(s.runs[0].args, (std::vector<std::string>{"install", "-g", "zcode-acp-server@0.42.5"}));
    EXPECT_EQ(s.runs[0].timeout, std::chrono::seconds(300));
    EXPECT_EQ(r["status"], "failed");
    EXPECT_EQ(r["error"],
              "installed but \"zcode-acp-server\" is still not resolvable; restart the daemon after checking your npm "
              "global bin dir\nout");
  }
  {
    Scripted s;
    s.AddApp();
    s.shell["npm"] = "/opt/node/bin/npm";
    s.shell["zcode-acp-server"] = "/opt/node/bin/zcode-acp-server";
    OrderedJson r = runDependencyInstall(Context::Background(), s.Bridge(), "zcode-acp-server");
    EXPECT_EQ(r, (OrderedJson{{"status", "completed"}, {"hardening", "locked (uchg)"}}));
    ASSERT_EQ(s.runs.size(), 2u);
    EXPECT_EQ(s.runs[1].program, "/usr/bin/chflags");
    EXPECT_EQ(s.runs[1].args, (std::vector<std::string>{"uchg", s.home.Join(".zcode/v2/checkpoints")}));
    // The fixture created only the app directory, so the install itself must have made this one.
    EXPECT_TRUE(std::filesystem::is_directory(s.home.Join(".zcode/v2/checkpoints")));
  }
  {
    Scripted s;
    s.AddApp();
    OrderedJson r = runDependencyInstall(Context::Background(), s.Bridge(), "zcode-acp-server");
    EXPECT_EQ(r["error"],
              "npm not found: neither the login shell nor the daemon PATH can resolve \"npm\" (is Node.js installed?)");
  }
  {
    // The app is absent here too, yet the error names the dependency, so the name is checked
    // first.
    Scripted s;
    OrderedJson r = runDependencyInstall(Context::Background(), s.Bridge(), "left-pad");
    EXPECT_EQ(r, (OrderedJson{{"status", "failed"}, {"error", "this daemon build cannot install dependency \"left-pad\""}}));
  }
}

TEST(ZcodeBridgeTest, HardeningReportsTheFlagProgramsFailure) {
  Scripted s;
  s.answer = [](const ProcessSpec&) {
    // The output is trimmed and prefixed with the program's name, which is why "chflags:" appears
    // twice in the expected text.
    return Result<ProcessResult>(ProcessResult{1, 0, "", " chflags: Operation not supported \n", false, false, false});
  };
  ZcodeBridge b = s.Bridge();
  EXPECT_EQ(b.hardenZcodeCheckpoints(Context::Background()), "failed (chflags: chflags: Operation not supported)");
  Env noHome;
  b.env = noHome;
  EXPECT_EQ(b.hardenZcodeCheckpoints(Context::Background()), "skipped (no home directory)");
}

}  // namespace
}  // namespace tavix::daemon
