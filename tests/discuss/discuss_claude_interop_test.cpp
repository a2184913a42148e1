// `tavix discuss -- claude` with the published Claude Code program in a tmux pane,
// inside a private network namespace against a loopback stand-in of its model API:
// the pane shows Claude's own screen, `/tavix` opens the command menu below it (Claude's
// rows above it unchanged, moved up by the rows the menu needed), Esc gives Claude's
// screen back with what was typed still in its input, and without that text the pane
// is the one before the menu.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/fs.h"
#include "base/process.h"
#include "base/strings.h"
#include "support/fake_server.h"
#include "support/npm_interop.h"
#include "support/temp_home.h"
#include "test_paths.h"

namespace tavix::discuss {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeServer;
using testsupport::Reply;

constexpr const char* kInnerVar = "TAVIX_DISCUSS_CLAUDE_INTEROP_PROGRAM";
constexpr const char* kMenuEntry = "> /tavixcreateissue \xe2\x80\x94 Create an Issue from this discussion";

const testsupport::NpmPackages& installClaudeOnce() {
  static const testsupport::NpmPackages installed = [] {
    testsupport::NpmPackages pkgs =
        testsupport::InstallNpmPackages(TAVIX_NPM_CACHE, "claude-code", {testsupport::kClaudeCodePackage});
    pkgs.Require("claude");
    return pkgs;
  }();
  return installed;
}

class DiscussClaudeInterop : public ::testing::Test {
 protected:
  void innerRun(const std::string& program) {
    auto tmux = LookPath("tmux");
    if (!tmux) GTEST_SKIP() << "tmux is not installed (scripts/install-deps installs it)";
    tmux_ = *tmux;
    std::string dir = home.Join("t"), config = home.Join("claude-config");
    ASSERT_FALSE(MkdirAll(dir, 0700));
    ASSERT_FALSE(MkdirAll(home.Join("work"), 0700));
    ASSERT_FALSE(MkdirAll(config, 0700));
    std::string work = std::filesystem::canonical(home.Join("work")).string();
    sock_ = JoinPath(dir, "tmux.sock");

    server.On("GET", "/api/workspaces", Reply::JSON(200, Json::array({{{"id", "ws-1"}, {"name", "Acme"}, {"slug", "acme"}}})));
    server.On("POST", "/api/local-run-discussions", Reply::JSON(201, {{"id", "disc-1"}, {"resumed", false}}));
    server.On("POST", "/api/local-run-discussions/disc-1/messages", Reply::JSON(201, {{"id", "m"}}));
    server.On("PATCH", "/api/local-run-discussions/disc-1/session", Reply::JSON(200, {{"id", "disc-1"}}));

    // A configuration past the first run: onboarding done, the working folder trusted.
    Json seeded = {{"hasCompletedOnboarding", true},
                   {"theme", "dark"},
                   {"numStartups", 1},
                   {"projects", {{work, {{"hasTrustDialogAccepted", true}, {"hasCompletedProjectOnboarding", true}}}}}};
    ASSERT_FALSE(WriteFileAtomic(JoinPath(config, ".claude.json"), seeded.dump(), 0600));

    std::string script = "'" + std::string(TAVIX_BINARY) + "' discuss -- claude\necho $? > '" + dir + "/rc'\n'" +
                         tmux_ + "' -S '" + sock_ + "' wait-for -S run-done\nexec sleep 600\n";
    ASSERT_FALSE(WriteFileAtomic(JoinPath(dir, "pane.sh"), script, 0700));
    ProcessSpec start{.program = tmux_,
                      .args = {"-S", sock_, "-f", "/dev/null", "new-session", "-d", "-x", "120", "-y", "40", "-c", work,
                               "sh " + JoinPath(dir, "pane.sh")},
                      .env = std::vector<std::string>{
                          "HOME=" + home.Path(), "PATH=" + PathDir(program) + ":/usr/local/bin:/usr/bin:/bin",
                          "TERM=xterm", "TMPDIR=" + dir, "TAVIX_SERVER_URL=" + server.URL(),
                          "TAVIX_TOKEN=tavix_pat_user", "TAVIX_WORKSPACE_ID=ws-1", "CLAUDE_CONFIG_DIR=" + config,
                          "ANTHROPIC_BASE_URL=" + model.URL(), "ANTHROPIC_AUTH_TOKEN=stand-in-token",
                          "DISABLE_AUTOUPDATER=1", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"},
                      .timeout = 60s};
    auto started = RunProcess(Context::Background(), start);
    ASSERT_TRUE(started && started->exitCode == 0) << (started ? started->err : started.error().Message());

    ASSERT_TRUE(waitFor([&] { return Contains(pane(), testsupport::kClaudeCodeBanner); })) << pane();
    std::string before = settledPane();

    type("/tavix");
    ASSERT_TRUE(waitFor([&] { return Contains(pane(), kMenuEntry); })) << pane();
    std::vector<std::string> withMenu = rows(pane());

    press("Escape");
    ASSERT_TRUE(waitFor([&] { return !Contains(pane(), "/tavixcreateissue"); })) << pane();
    std::string backText = settledPane();
    std::vector<std::string> back = rows(backText);
    EXPECT_TRUE(Contains(backText, testsupport::kClaudeCodeBanner)) << backText;
    EXPECT_TRUE(Contains(backText, "/tavix")) << "what was typed stays in Claude's input\n" << backText;

    // The menu stands below Claude's own screen: the rows above it are the rows of the
    // screen Esc gave back, moved up by as many rows as the menu needed at the bottom.
    std::size_t menuAt = 0;
    while (menuAt < withMenu.size() && !Contains(withMenu[menuAt], kMenuEntry)) ++menuAt;
    ASSERT_LT(menuAt, withMenu.size());
    bool claudeAbove = false;
    for (std::size_t shift = 0; shift + menuAt <= back.size() && !claudeAbove; ++shift)
      claudeAbove = std::equal(withMenu.begin(), withMenu.begin() + static_cast<std::ptrdiff_t>(menuAt),
                               back.begin() + static_cast<std::ptrdiff_t>(shift));
    EXPECT_TRUE(claudeAbove) << "with the menu:\n" << JoinStrings(withMenu, "\n") << "\n--- after Esc:\n" << backText;

    // With the typed text taken out again, the pane is the one before the menu.
    for (int i = 0; i < 6; ++i) press("BSpace");
    ASSERT_TRUE(waitFor([&] { return !Contains(pane(), "/tavix"); })) << pane();
    // Claude redraws on its own time after the text goes; the pane must come back to
    // what it was, however long a loaded machine takes to draw it.
    EXPECT_TRUE(waitFor([&] { return pane() == before; })) << "before:\n" << before << "\n--- now:\n" << pane();

    type("/exit");
    ASSERT_TRUE(waitFor([&] { return Contains(pane(), "/exit"); })) << pane();
    press("Enter");
    ProcessSpec wait{.program = tmux_, .args = {"-S", sock_, "wait-for", "run-done"}, .timeout = 90s};
    auto done = RunProcess(Context::Background(), wait);
    ASSERT_TRUE(done && done->exitCode == 0) << "the discussion did not end\n" << pane();
    EXPECT_EQ(TrimSpace(ReadFile(JoinPath(dir, "rc")).value_or("")), "0") << pane();
    EXPECT_TRUE(Contains(pane(), "Discussion disc-1 saved without creating an Issue")) << pane();
  }
  void TearDown() override {
    if (!tmux_.empty()) (void)RunProcess(Context::Background(), {tmux_, {"-S", sock_, "kill-server"}});
  }

  void type(const std::string& text) {
    (void)RunProcess(Context::Background(), {tmux_, {"-S", sock_, "send-keys", "-l", text}});
  }
  void press(const std::string& key) { (void)RunProcess(Context::Background(), {tmux_, {"-S", sock_, "send-keys", key}}); }
  static std::vector<std::string> rows(const std::string& text) {
    std::vector<std::string> out = Split(text, "\n");
    if (!out.empty() && out.back().empty()) out.pop_back();  // after the last line break
    return out;
  }
  // Claude animates the block-element art of its logo on its own clock (glyphs and the
  // blanks between them change), so on each row the stretch from its start to the last
  // such glyph (U+2580 to U+259F) is compared as one mark.
  std::string pane() {
    auto r = RunProcess(Context::Background(), {tmux_, {"-S", sock_, "capture-pane", "-p"}});
    std::string text = r ? r->out : std::string();
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (i + 2 < text.size() && text[i] == '\xe2' && text[i + 1] == '\x96' &&
          static_cast<unsigned char>(text[i + 2]) >= 0x80 && static_cast<unsigned char>(text[i + 2]) <= 0x9f) {
        out += '\x01';
        i += 2;
      } else {
        out += text[i];
      }
    }
    std::string masked;
    for (const std::string& row : Split(out, "\n")) {
      std::size_t last = row.rfind('\x01');
      masked += (last == std::string::npos ? row : "[logo]" + row.substr(last + 1)) + "\n";
    }
    masked.pop_back();
    return masked;
  }
  // The pane once captures over a second agree (Claude redraws after a resume, and on a
  // loaded machine a redraw can pause for longer than one interval between captures).
  std::string settledPane() {
    std::string last = pane();
    int same = 0;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(300ms);
      std::string now = pane();
      same = now == last ? same + 1 : 0;
      if (same == 3) return now;
      last = now;
    }
    return last;
  }
  bool waitFor(const std::function<bool()>& cond) {
    auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (cond()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return cond();
  }

  testsupport::TempHome home;
  FakeServer server;
  FakeServer model;
  std::string tmux_, sock_;
};

TEST_F(DiscussClaudeInterop, TheMenuOpensOverClaudesScreenAndEscGivesItBack) {
  if (const char* program = testsupport::InsidePrivateNetwork(kInnerVar)) return innerRun(program);
  const testsupport::NpmPackages& claude = installClaudeOnce();
  if (!claude.skip.empty()) GTEST_SKIP() << claude.skip;
  testsupport::RunInsidePrivateNetwork("DiscussClaudeInterop.TheMenuOpensOverClaudesScreenAndEscGivesItBack",
                                       {std::string(kInnerVar) + "=" + claude.Bin("claude")}, 300s);
}

}  // namespace
}  // namespace tavix::discuss
