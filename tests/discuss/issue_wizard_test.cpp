// The Issue wizard's screens as the user gets them: the plain screens laid out in 80
// columns for output that is not a terminal (the exact text), and what a native
// hand-off changes: no execution choice, no way back to the discussion, and an abort
// or the end of input that cancels the hand-off.
#include "discuss/issue_wizard.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "base/strings.h"
#include "discuss_fixture.h"

namespace tavix::discuss {
namespace {

struct StringWriter final : tui::Writer {
  std::string text;
  tui::WriteResult Write(std::string_view b) override {
    text += b;
    return {b.size(), {}};
  }
};

// Keys in chunks, then the end of input; what the wizard hands back comes out first.
struct ScriptedKeys {
  explicit ScriptedKeys(std::deque<std::string> keys) : chunks(std::move(keys)) {}
  std::deque<std::string> chunks;
  std::string handedBack;
  localDiscussionWizardInput input() {
    return {[this](std::optional<std::chrono::milliseconds>) -> std::optional<std::string> {
              if (!handedBack.empty()) return std::exchange(handedBack, {});
              if (chunks.empty()) return std::nullopt;
              std::string c = chunks.front();
              chunks.pop_front();
              return c;
            },
            [this](std::string b) { handedBack = b + handedBack; }};
  }
};

localDiscussionIssueForm record(std::string nativeMode = "") {
  localDiscussionIssueForm f;
  f.PlanContent =
      "Add login page\n- build the form with an email field, a password field and a remember-me box that keeps the "
      "session for thirty days\n- wire it";
  f.Title = "Add a login page with an email field, a password field and a remember-me box for returning users";
  f.NativeMode = nativeMode;
  f.Execution = nativeMode.empty() ? "current_context" : nativeMode;
  f.Projects = {{"p-1", "Website", "active"}, {"p-2", "Mobile", ""}};
  f.ProjectID = "p-1";
  f.CurrentUserID = "u-1";
  f.CurrentUserDisplayName = "Ada";
  return f;
}

TEST(IssueWizardPlain, OutputThatIsNotATerminalIsLaidOutInEightyColumns) {
  localDiscussionIssueForm f = record();
  ScriptedKeys keys{{"\r", "\r", "\r", "2\r", "\r", "\r"}};
  StringWriter out;  // no descriptor: not a terminal
  auto action = runLocalDiscussionIssueForm(&f, keys.input(), &out, false);
  ASSERT_TRUE(action) << action.error().Message();
  EXPECT_EQ(*action, "create");
  EXPECT_EQ(f.ProjectID, "p-2");
  const std::string want =
      "\n"
      "Final plan\n"
      "\n"
      "Add login page\n"
      "- build the form with an email field, a password field and a remember-me box\n"
      "that keeps the session for thirty days\n"
      "- wire it\n"
      "\n"
      "Review the final plan\n"
      "  1. > Continue to Issue details\n"
      "  2.   Continue discussion\n"
      "Enter a number (default 1): \n"
      "How should this Issue continue?\n"
      "  1. > Continue in the current CLI context\n"
      "  2.   Assign to an Agent or Squad\n"
      "  3.   Create Issue only\n"
      "Enter a number (default 1): \n"
      "Issue title [Add a login page with an email field, a password field and a\n"
      "remember-me box for returning users]: \n"
      "Project\n"
      "  1. > Website  ·  active\n"
      "  2.   Mobile\n"
      "Enter a number (default 1): 2\n"
      "Additional Issue settings\n"
      "  1. > Keep defaults\n"
      "  2.   Configure status, priority, dates, and parent\n"
      "Enter a number (default 1): \n"
      "Issue summary\n"
      "\n"
      "Title\n"
      "  Add a login page with an email field, a password field and a remember-me box\n"
      "  for returning users\n"
      "\n"
      "Project\n"
      "  Mobile\n"
      "\n"
      "Assignee\n"
      "  Ada\n"
      "\n"
      "Labels\n"
      "  None\n"
      "\n"
      "Execution\n"
      "  Current CLI context\n"
      "\n"
      "Status\n"
      "  todo\n"
      "\n"
      "Priority\n"
      "  none\n"
      "\n"
      "Ready to create?\n"
      "  1. > Create Issue\n"
      "  2.   Back to edit\n"
      "  3.   Continue discussion\n"
      "Enter a number (default 1): \n";
  EXPECT_EQ(out.text, want);
  for (const std::string& line : Split(out.text, "\n"))
    EXPECT_LE(tui::displayWidth(line), 80u) << line;
}

// The plain prompts' lines hold what was typed as text: keys that come as sequences,
// C1 controls and bytes that are no UTF-8 add nothing, a backspace takes a whole
// character, a paste is one line, and a key with Alt never holds the keys after it.
TEST(IssueWizardPlain, LineReaderKeepsOnlyTypedText) {
  struct Case {
    std::string name;
    std::deque<std::string> chunks;  // "" is a wait that ended without keys
    std::optional<std::string> line;
    std::string echo, handedBack;
  };
  const std::vector<Case> cases = {
      {"arrows and function keys", {"ab\x1b[A\x1b[Dc\x1bOP\x1b[1;5C\r"}, "abc", "abc\n", ""},
      {"C1 controls and invalid bytes", {"a\xc2\x9b" "b\xff\x80" "c\r"}, "abc", "abc\n", ""},
      {"backspace takes a whole character",
       {"x\xc3\xa9\x7f\xe6\x97\xa5\x7fy\r"},
       "xy",
       "x\xc3\xa9\b \b\xe6\x97\xa5\b\b  \b\by\n",
       ""},
      {"a character split over reads", {"\xc3", "\xa9\r"}, "\xc3\xa9", "\xc3\xa9\n", ""},
      {"a paste is one line", {"\x1b[200~one\r\ntwo\nthree\x1b]0;t\a\x1b[201~\r"}, "one two three", "one two three\n", ""},
      {"Alt with ] then keys", {"\x1b]", "", "abc\r"}, "abc", "abc\n", ""},
      {"keyboard protocol keys", {"a\x1b[98u\x1b[98;1:3u\x1b[57441u\x1b[13u"}, "ab", "ab\n", ""},
      {"Ctrl-C", {"ab\x03rest"}, std::nullopt, "ab", "rest"},
      {"what follows the line", {"ab\r\nnext"}, "ab", "ab\n", "next"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedKeys keys{c.chunks};
    StringWriter echo;
    auto read = localDiscussionLineReader(keys.input(), &echo);
    EXPECT_EQ(read(), c.line);
    EXPECT_EQ(echo.text, c.echo);
    EXPECT_EQ(keys.handedBack, c.handedBack);
  }
}

TEST(WrapWriter, WordsIndentsAndWritesThatShareALine) {
  struct Case {
    std::vector<std::string> writes;
    int width;
    std::string want;
  } cases[] = {
      {{"alpha beta gamma"}, 10, "alpha beta\ngamma"},
      {{"  alpha beta gamma"}, 10, "  alpha\n  beta\n  gamma"},
      {{"abcdefghijkl"}, 5, "abcde\nfghij\nkl"},
      {{"Prompt: ", "a", "b", "\n"}, 9, "Prompt: a\nb\n"},
      {{"one  ", "two"}, 20, "one  two"},
      {{"日本語 日本語"}, 4, "日本\n語\n日本\n語"},
  };
  for (const Case& c : cases) {
    StringWriter s;
    tui::wrapWriter w(&s, c.width);
    for (const std::string& part : c.writes) ASSERT_EQ(w.Write(part).n, part.size());
    EXPECT_EQ(s.text, c.want) << JoinStrings(c.writes, "|");
  }
}

// After a native hand-off the wizard offers no execution choice and no way back to
// the discussion on any screen; an abort or the end of input cancels the hand-off.
// The mediated row shows what the native ones leave out.
TEST(IssueWizardNative, ScreensOfferNoWayBackAndAnAbortCancelsTheHandoff) {
  struct Case {
    const char* name;
    std::string nativeMode, screen;
    std::deque<std::string> keys;
    std::string action;
    std::vector<std::string> shown, absent;
  } cases[] = {
      {"edit, answered", "current_context", "edit", {"\r", "\r", "\r", "\r", "\r"}, "create",
       {"Review the final plan\n  1. > Continue to Issue details\nEnter a number",
        "Ready to create?\n  1. > Create Issue\n  2.   Back to edit\nEnter a number"},
       {"How should this Issue continue?", "Continue discussion"}},
      {"edit, Ctrl-C at the title", "native_clear", "edit", {"\r", "\x03"}, "cancel_native",
       {"Issue title ["}, {"Project\n"}},
      {"edit, input ends at the title", "current_context", "edit", {"\r"}, "cancel_native", {"Issue title ["},
       {"Project\n"}},
      {"submit error", "current_context", "submit_error", {"\r"}, "create",
       {"Could not create the Issue\ntitle taken\n\n",
        "What would you like to do?\n  1. > Retry creation\n  2.   Back to edit\nEnter a number"},
       {"Continue discussion"}},
      {"load error", "current_context", "load_error", {"\r"}, "retry_load",
       {"Could not load Issue options\ntitle taken\n\n", "What would you like to do?\n  1. > Retry\nEnter a number"},
       {"Continue discussion"}},
      {"load error, input ends", "current_context", "load_error", {}, "cancel_native", {"  1. > Retry\n"}, {}},
      {"mediated edit, input ends", "", "edit", {"\r"}, "continue",
       {"How should this Issue continue?", "  2.   Continue discussion\n"}, {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    localDiscussionIssueForm f = record(c.nativeMode);
    f.Screen = c.screen;
    f.ErrorMessage = "title taken";
    ScriptedKeys keys{c.keys};
    StringWriter out;
    auto action = runLocalDiscussionIssueForm(&f, keys.input(), &out, true);
    ASSERT_TRUE(action) << action.error().Message();
    EXPECT_EQ(*action, c.action) << out.text;
    for (const std::string& s : c.shown) EXPECT_TRUE(Contains(out.text, s)) << s << "\n---\n" << out.text;
    for (const std::string& s : c.absent) EXPECT_FALSE(Contains(out.text, s)) << s << "\n---\n" << out.text;
  }
}

// The wizard drawn on a terminal with `keys`: its answer and what it drew, as text.
std::pair<Result<std::string>, std::string> runDrawn(localDiscussionIssueForm& f, std::deque<std::string> keys) {
  testing::PtyPair pty;
  if (pty.slave < 0) return {Fail(NewError("no pseudo-terminal")), ""};
  // The drawing waits for the reader below rather than failing on a full buffer.
  ::fcntl(pty.slave, F_SETFL, ::fcntl(pty.slave, F_GETFL) & ~O_NONBLOCK);
  std::mutex mu;
  std::string drawn;
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    while (!stop.load()) {
      pollfd p{pty.master, POLLIN, 0};
      ::poll(&p, 1, 20);
      char buf[4096];
      ssize_t n;
      while ((n = ::read(pty.master, buf, sizeof buf)) > 0) {
        std::lock_guard lock(mu);
        drawn.append(buf, static_cast<std::size_t>(n));
      }
    }
  });
  ScriptedKeys scripted{std::move(keys)};
  tui::FdWriter out(pty.slave);
  auto action = runLocalDiscussionIssueForm(&f, scripted.input(), &out, false);
  stop.store(true);
  drain.join();
  drawn += testing::readAvailable(pty.master);
  return {std::move(action), tui::sanitizeTerminalText(drawn)};
}

// The drawn edit form of a native hand-off on a terminal: the plan, then straight to
// the title; the review offers creation and edit only; Ctrl-C cancels the hand-off.
TEST(IssueWizardNative, DrawnFormSkipsTheExecutionGroupAndCtrlCCancels) {
  localDiscussionIssueForm f = record("current_context");
  // plan · title · project · the no-labels note · settings, then Ctrl-C on the review
  // select (the summary above it takes no focus).
  auto [action, text] = runDrawn(f, {"\r", "\r", "\r", "\r", "\r", "\x03"});
  ASSERT_TRUE(action) << action.error().Message();
  EXPECT_EQ(*action, "cancel_native");
  EXPECT_TRUE(Contains(text, "Scroll to review the full plan")) << text;
  EXPECT_TRUE(Contains(text, "Ready to create?")) << text;
  EXPECT_TRUE(Contains(text, "Back to edit")) << text;
  EXPECT_FALSE(Contains(text, "How should this Issue continue?")) << text;
  EXPECT_FALSE(Contains(text, "Continue discussion")) << text;
}

// A drawn screen whose note (the error, the Issue's summary) stands above its choice
// takes one Enter for the choice: the note takes no focus.
TEST(IssueWizardDrawn, OneEnterTakesTheChoiceBelowANote) {
  struct Case {
    std::string screen;
    std::deque<std::string> keys;
    std::string action, shown;
  } cases[] = {
      {"submit_error", {"\r"}, "create", "Could not create the Issue"},
      {"load_error", {"\r"}, "retry_load", "Could not load Issue options"},
      // plan · title · project · the no-labels note · settings, then the review
      {"edit", {"\r", "\r", "\r", "\r", "\r", "\r"}, "create", "Ready to create?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.screen);
    localDiscussionIssueForm f = record("current_context");
    f.Screen = c.screen;
    f.ErrorMessage = "title taken";
    auto [action, text] = runDrawn(f, c.keys);
    ASSERT_TRUE(action) << action.error().Message();
    EXPECT_EQ(*action, c.action) << text;
    EXPECT_TRUE(Contains(text, c.shown)) << text;
  }
}

}  // namespace
}  // namespace tavix::discuss
