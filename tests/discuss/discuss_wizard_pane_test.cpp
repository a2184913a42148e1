// The Issue wizard of `tavix discuss` as a user meets it in a real terminal (a tmux
// pane over the built executable, the plugin and the fake server of command_pane.h):
// text from the agent and the server that carries terminal sequences, a pasted block
// of lines, a small terminal, a slow server and a resize. Waits are for conditions,
// bounded by generous limits.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "base/scope_exit.h"
#include "base/strings.h"
#include "command_pane.h"
#include "support/fake_server.h"
#include "support/temp_home.h"

namespace tavix::discuss {
namespace {

using testsupport::Reply;
using namespace tavix::discuss::testing;

#define PANE(pane, ...)                                 \
  std::string skip;                                     \
  CommandPane pane(home, server, skip, __VA_ARGS__);    \
  if (!skip.empty()) GTEST_SKIP() << skip;              \
  ASSERT_TRUE(server.WaitForRequest("POST", "/api/local-run-discussions/disc-1/messages", std::chrono::seconds(60))) \
      << pane.screen()

// Opens the wizard with the discussion's own command.
void openWizard(CommandPane& pane) {
  pane.type("/tavixcreateissue");
  pane.key("Enter");
}

// A plan and server names that set the window title, write the clipboard and clear
// the screen once they reach the terminal as they are.
constexpr const char* kHostilePlan =
    "# Proposed Plan\\n## **Add \\u001b]0;pwned-title\\u0007login\\u001b]52;c;cHduZWQ=\\u0007 page\\u001b[2J**\\n"
    "- build the form\\u001b[H\\u001b]2;pwned-title\\u001b\\\\\\n- wire the session";
constexpr const char* kHostilePlanText =
    "# Proposed Plan\n## **Add \x1b]0;pwned-title\alogin\x1b]52;c;cHduZWQ=\a page\x1b[2J**\n"
    "- build the form\x1b[H\x1b]2;pwned-title\x1b\\\n- wire the session";

void scriptHostileServer(testsupport::FakeServer& s) {
  scriptServer(s);
  s.On("POST", "/api/local-run-discussions/disc-1/messages",
       Reply::JSON(201, {{"id", "m-plan"}, {"seq", 1}, {"role", "assistant"}, {"kind", "plan"},
                         {"content", kHostilePlanText}}));
  s.On("GET", "/api/projects",
       Reply::JSON(200, {{"projects", Json::array({{{"id", "p-1"}, {"title", "Web\x1b]0;pwned-title\asite"}},
                                                   {{"id", "p-2"}, {"title", "Mobile\x1b]52;c;cHduZWQ=\a"}}})}}));
}

// Nothing the terminal would act on got through: the title is the pane's own, tmux
// took no clipboard write, and no part of a sequence shows as text.
void expectNoSequenceReachedThePane(CommandPane& pane, const std::string& where) {
  SCOPED_TRACE(where);
  EXPECT_EQ(pane.title(), pane.initialTitle());
  EXPECT_EQ(pane.buffers(), "");
  std::string screen = pane.screen();
  EXPECT_FALSE(Contains(screen, "pwned") || Contains(screen, "cHduZWQ") || Contains(screen, "[2J")) << screen;
}

TEST(DiscussWizardPane, SequencesFromTheAgentAndTheServerNeverReachTheTerminal) {
  struct Case {
    std::string term;
    std::vector<std::pair<std::string, std::string>> steps;  // what to wait for, then the key
  };
  const std::vector<Case> cases = {
      {"xterm",
       {{"Scroll to review the full plan", "Enter"},
        {"How should this Issue continue?", "Enter"},
        {"> Add login page", "Enter"},
        {"Press / to filter projects.", ""}}},
      {"dumb",
       {{"Review the final plan", "Enter"},
        {"How should this Issue continue?", "Enter"},
        {"Issue title [Add login page]:", "Enter"},
        {"Mobile", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.term);
    testsupport::TempHome home;
    testsupport::FakeServer server;
    scriptHostileServer(server);
    PANE(pane, PaneOptions{.term = c.term, .plan = kHostilePlan});
    openWizard(pane);
    for (const auto& [want, key] : c.steps) {
      ASSERT_TRUE(pane.waitScreen(want)) << want << "\n" << pane.screen();
      expectNoSequenceReachedThePane(pane, want);
      if (!key.empty()) pane.key(key);
    }
    if (c.term == "dumb") {  // the drawn wizard scrolls the earlier lines away itself
      EXPECT_TRUE(Contains(pane.screen(), "Tavix discussion disc-1 started.")) << "the screen was not cleared\n"
                                                                              << pane.screen();
    }
    ASSERT_TRUE(pane.end()) << pane.screen();
    EXPECT_FALSE(pane.modesBefore().empty());
    EXPECT_EQ(pane.modesAfter(), pane.modesBefore()) << pane.screen();
  }
}

// Before the discussion starts, the workspace chooser and the line that names the
// discussion show the server's names and id as text only.
TEST(DiscussWizardPane, WorkspaceChooserAndDiscussionIdShowAsText) {
  testsupport::TempHome home;
  testsupport::FakeServer server;
  scriptServer(server);
  server.On("GET", "/api/workspaces",
            Reply::JSON(200, Json::array({{{"id", "ws-1"}, {"name", "Acme\x1b]0;pwned-title\a"}, {"slug", "acme"}},
                                          {{"id", "ws-2"}, {"name", "Other"}, {"slug", "oth\x1b]52;c;cHduZWQ=\aer"}}})));
  server.On("POST", "/api/local-run-discussions",
            Reply::JSON(201, {{"id", "disc-9\x1b]2;pwned-title\x1b\\\x1b[2J"}, {"resumed", false}}));
  server.On("POST", "/api/local-run-discussions/*", Reply::JSON(201, {{"id", "m-1"}, {"seq", 1}}));
  std::string skip;
  CommandPane pane(home, server, skip, PaneOptions{.workspace = ""});
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_TRUE(pane.waitScreen("Workspace:")) << pane.screen();
  EXPECT_TRUE(Contains(pane.screen(), "  1. Acme (acme)\n  2. Other (other)\n")) << pane.screen();
  expectNoSequenceReachedThePane(pane, "the chooser");
  pane.type("1");
  pane.key("Enter");
  ASSERT_TRUE(pane.waitScreen("Tavix discussion disc-9 started.")) << pane.screen();
  expectNoSequenceReachedThePane(pane, "the discussion's line");
}

// Eight pasted lines are one insertion into the title, line breaks as blanks; no line
// is an Enter, so the wizard stays on the title until the user goes on, and nothing
// of the paste reaches the agent.
TEST(DiscussWizardPane, PastedLinesAreOneInsertionNeverAKeyPress) {
  testsupport::TempHome home;
  testsupport::FakeServer server;
  scriptServer(server);
  PANE(pane, PaneOptions{.bracketedPaste = true});
  openWizard(pane);
  ASSERT_TRUE(pane.waitScreen("Scroll to review the full plan")) << pane.screen();
  pane.key("Enter");
  ASSERT_TRUE(pane.waitScreen("How should this Issue continue?")) << pane.screen();
  pane.key("Enter");
  ASSERT_TRUE(pane.waitScreen("> Add login page")) << pane.screen();
  pane.paste("\none\ntwo\nthree\nfour\nfive\nsix\nseven\neight");
  const std::string pasted = "> Add login page one two three four five six seven eight";
  ASSERT_TRUE(pane.waitFor([&] {
    return Contains(pane.screen(), pasted) || !server.RequestsTo("POST", "/api/local-run-discussions/disc-1/finalize").empty();
  })) << pane.screen();
  EXPECT_TRUE(server.RequestsTo("POST", "/api/local-run-discussions/disc-1/finalize").empty()) << "no Issue yet";
  EXPECT_TRUE(Contains(pane.screen(), "Issue title")) << pane.screen();

  pane.key("Enter");  // the title
  ASSERT_TRUE(pane.waitScreen("Press / to filter projects.")) << pane.screen();
  pane.key("Enter");
  ASSERT_TRUE(pane.waitScreen("Space toggles a label")) << pane.screen();
  pane.key("Enter");
  ASSERT_TRUE(pane.waitScreen("Additional Issue settings")) << pane.screen();
  pane.key("Enter");
  ASSERT_TRUE(pane.waitScreen("Ready to create?")) << pane.screen();
  pane.key("Enter");  // one is enough: the summary above the choice takes no focus
  auto finalize = server.WaitForRequest("POST", "/api/local-run-discussions/disc-1/finalize", std::chrono::seconds(60));
  ASSERT_TRUE(finalize) << pane.screen();
  EXPECT_EQ(finalize->JSONBody().value("title", ""), "Add login page one two three four five six seven eight");
  ASSERT_TRUE(server.WaitForRequest("POST", "/api/local-runs/run-1/messages", std::chrono::seconds(60)))
      << pane.screen();
  std::string input = ReadFile(home.Join("input")).value_or("");
  EXPECT_FALSE(Contains(input, "two") || Contains(input, "eight")) << input;

  // The run ends with the terminal in the modes it had before the discussion.
  ASSERT_FALSE(WriteFileAtomic(home.Join("stop"), "", 0600));
  ASSERT_TRUE(pane.waitFor([&] { return ReadFile(home.Join("rc")).has_value(); })) << pane.screen();
  EXPECT_EQ(TrimSpace(ReadFile(home.Join("rc")).value_or("")), "0") << pane.screen();
  EXPECT_EQ(ReadFile(home.Join("stty.after")).value_or("after"), ReadFile(home.Join("stty.before")).value_or("before"));
}

// A plan line that the wrap cuts into full lines (one word longer than the view, so
// every cut fills its line) shows every character, at any width.
TEST(DiscussWizardPane, PlanLinesTheWrapFillsShowWhole) {
  std::string word;
  for (int i = 0; i < 16; ++i) word += "0123456789";
  for (int width : {60, 80}) {
    SCOPED_TRACE(width);
    testsupport::TempHome home;
    testsupport::FakeServer server;
    scriptServer(server);
    const std::string plan = "# Proposed Plan\\n## Long line\\n" + word;
    server.On("POST", "/api/local-run-discussions/disc-1/messages",
              Reply::JSON(201, {{"id", "m-plan"}, {"seq", 1}, {"role", "assistant"}, {"kind", "plan"},
                                {"content", "# Proposed Plan\n## Long line\n" + word}}));
    PANE(pane, PaneOptions{.width = width, .height = 30, .plan = plan});
    openWizard(pane);
    ASSERT_TRUE(pane.waitScreen("Scroll to review the full plan")) << pane.screen();
    std::string shown;
    for (const std::string& row : pane.rows())
      if (HasPrefix(row, "  0") || (HasPrefix(row, "  ") && row.size() > 2 && row[2] >= '0' && row[2] <= '9'))
        shown += TrimSpace(row);
    EXPECT_EQ(shown, word) << pane.screen();
    EXPECT_FALSE(Contains(pane.screen(), "\u2026")) << pane.screen();
    ASSERT_TRUE(pane.end()) << pane.screen();
  }
}

// A full-screen agent that dies while the wizard is open: the wizard's rows go with
// its screen, and the command's closing lines follow what the main screen showed
// before the discussion, which stays as it was.
TEST(DiscussWizardPane, AnAgentThatDiesUnderTheWizardLeavesTheMainScreenWhole) {
  testsupport::TempHome home;
  testsupport::FakeServer server;
  scriptServer(server);
  installFakeClaude(home, server);
  std::string script = ReadFile(home.Join("bin/claude")).value_or("");
  ASSERT_TRUE(Contains(script, "echo \"fake agent ready\"\n"));
  script = ReplaceAll(script, "echo \"fake agent ready\"\n",
                      "printf '\\033[?1049h\\033[Hagent screen\\r\\n'\necho \"fake agent ready\"\n");
  ASSERT_FALSE(WriteFileAtomic(home.Join("bin/claude"), script, 0755));
  PANE(pane, PaneOptions{.provider = "claude"});
  ASSERT_TRUE(pane.waitScreen("fake agent ready")) << pane.screen();
  openWizard(pane);
  ASSERT_TRUE(pane.waitScreen("Scroll to review the full plan")) << pane.screen();
  const std::string agent = TrimSpace(ReadFile(home.Join("plugin.pid")).value_or(""));
  ASSERT_FALSE(agent.empty());
  ASSERT_EQ(::kill(static_cast<pid_t>(std::stol(agent)), SIGKILL), 0);
  ASSERT_TRUE(pane.waitFor([&] { return ReadFile(home.Join("rc")).has_value(); })) << pane.screen();

  std::vector<std::string> rows = pane.rows();
  std::string screen = pane.screen();
  EXPECT_FALSE(Contains(screen, "Scroll to review the full plan") || Contains(screen, "agent screen")) << screen;
  auto started = std::find_if(rows.begin(), rows.end(), [](const std::string& r) { return Contains(r, "Tavix discussion"); });
  ASSERT_NE(started, rows.end()) << "the discussion's first line was wiped\n" << screen;
  auto killed = std::find_if(rows.begin(), rows.end(), [](const std::string& r) { return Contains(r, "killed"); });
  ASSERT_NE(killed, rows.end()) << screen;
  EXPECT_GT(killed - rows.begin(), started - rows.begin()) << "the closing lines were written over earlier ones\n" << screen;
  EXPECT_EQ(pane.modesAfter(), pane.modesBefore()) << screen;
}

// At 60x15 the viewer fits the wizard's rows: its heading, the plan's heading and the
// first steps are in sight at once, from the top, and it scrolls a line on Down.
TEST(DiscussWizardPane, PlanViewerFitsASmallTerminal) {
  std::string plan = "# Proposed Plan\\n## Add login page";
  for (int i = 1; i <= 12; ++i) plan += "\\n- step " + std::to_string(i);
  testsupport::TempHome home;
  testsupport::FakeServer server;
  scriptServer(server);
  server.On("POST", "/api/local-run-discussions/disc-1/messages",
            Reply::JSON(201, {{"id", "m-plan"}, {"seq", 1}, {"role", "assistant"}, {"kind", "plan"},
                              {"content", ReplaceAll(plan, "\\n", "\n")}}));
  PANE(pane, PaneOptions{.width = 60, .height = 15, .plan = plan});
  openWizard(pane);
  ASSERT_TRUE(pane.waitScreen("Scroll to review the full plan")) << pane.screen();
  std::string screen = pane.screen();
  for (const char* want : {"Final plan", "  # Proposed Plan", "  ## Add login page", "  - step 1", "0%", "[ Continue ]"})
    EXPECT_TRUE(Contains(screen, want)) << want << "\n" << screen;
  EXPECT_EQ(pane.rows().size(), 15u);
  pane.key("Down");
  ASSERT_TRUE(pane.waitFor([&] { return !Contains(pane.screen(), "  # Proposed Plan"); })) << pane.screen();
  EXPECT_TRUE(Contains(pane.screen(), "  ## Add login page")) << pane.screen();
  EXPECT_TRUE(Contains(pane.screen(), "Final plan")) << pane.screen();
  ASSERT_TRUE(pane.end()) << pane.screen();
  EXPECT_FALSE(pane.modesBefore().empty());
  EXPECT_EQ(pane.modesAfter(), pane.modesBefore()) << pane.screen();
}

// While the options load from a slow server the wizard says so.
TEST(DiscussWizardPane, ASlowServerShowsThatTheWizardIsLoading) {
  testsupport::TempHome home;
  testsupport::FakeServer server;
  scriptServer(server);
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  server.OnHandler("GET", "/api/projects", [&](const net::ServerRequest& req) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(90), [&] { return released; });
    return testsupport::Answer(
        Reply::JSON(200, {{"projects", Json::array({{{"id", "p-1"}, {"title", "Website"}, {"status", "active"}}})}}),
        req);
  });
  auto releaseNow = [&] {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  };
  ScopeExit release(releaseNow);
  PANE(pane, PaneOptions{});
  openWizard(pane);
  ASSERT_TRUE(server.WaitForRequest("GET", "/api/projects", std::chrono::seconds(60))) << pane.screen();
  EXPECT_TRUE(pane.waitScreen("Loading Issue options")) << pane.screen();
  releaseNow();
  EXPECT_TRUE(pane.waitScreen("Scroll to review the full plan")) << pane.screen();
}

// A resize while the wizard is open draws it again at the new size: the group once,
// its help line on the last row, nothing of the old drawing left; keys go on.
TEST(DiscussWizardPane, ResizeDrawsTheWizardAgainWithoutStaleLines) {
  testsupport::TempHome home;
  testsupport::FakeServer server;
  scriptServer(server);
  PANE(pane, PaneOptions{});
  openWizard(pane);
  ASSERT_TRUE(pane.waitScreen("Scroll to review the full plan")) << pane.screen();
  pane.key("Enter");
  ASSERT_TRUE(pane.waitScreen("How should this Issue continue?")) << pane.screen();
  pane.key("Enter");
  ASSERT_TRUE(pane.waitScreen("> Add login page")) << pane.screen();
  auto drawnOnce = [&](std::size_t height) {
    auto rows = pane.rows();
    while (!rows.empty() && TrimSpace(rows.back()).empty()) rows.pop_back();
    std::string screen = pane.screen();
    std::size_t at = screen.find("Issue title");
    return pane.rows().size() == height && at != std::string::npos &&
           screen.find("Issue title", at + 1) == std::string::npos && !rows.empty() &&
           Contains(rows.back(), "ctrl+c quit") && Contains(screen, "> Add login page") &&
           !Contains(screen, "How should this Issue continue?") && !Contains(screen, "Scroll to review");
  };
  for (auto [width, height] : {std::pair{70, 18}, std::pair{100, 40}, std::pair{64, 24}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    ASSERT_EQ(pane.tmux({"resize-window", "-x", std::to_string(width), "-y", std::to_string(height)}), 0);
    EXPECT_TRUE(pane.waitFor([&] { return drawnOnce(static_cast<std::size_t>(height)); })) << pane.screen();
  }
  pane.type("!");
  EXPECT_TRUE(pane.waitScreen("> Add login page!")) << pane.screen();
  EXPECT_TRUE(drawnOnce(24)) << pane.screen();
}

}  // namespace
}  // namespace tavix::discuss
