// The controller in a real terminal: a tmux pane runs discuss-driver with the logging
// agent behind a wrapper script (so pausing must reach the script's child), and the
// tests type into the pane, read the screen and read the agent's log of every byte
// and signal it got. Every wait is bounded by a generous safety time-out and waits
// for a condition, never for a time.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <thread>

#include "base/env.h"
#include "base/fs.h"
#include "base/fs_write.h"
#include "base/process.h"
#include "base/strings.h"
#include "support/temp_home.h"
#include "test_paths.h"

namespace tavix::discuss {
namespace {

constexpr int kRows = 30;

std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

class DiscussPane {
 public:
  explicit DiscussPane(std::string& skip) {
    auto tmux = LookPath("tmux");
    if (!tmux) {
      skip = "tmux is not installed (scripts/install-deps installs it)";
      return;
    }
    tmux_ = *tmux;
    sock_ = dir_.Join("tmux.sock");
    std::string wrapper = dir_.Join("agent.sh");
    // Not exec: the agent is the script's child, in the script's process group.
    EXPECT_FALSE(WriteFileAtomic(wrapper, "#!/bin/sh\n'" + std::string(LOGGING_AGENT) + "'\necho wrapper done\n", 0700));
    std::string script = "'" + std::string(DISCUSS_DRIVER) + "' -- '" + wrapper + "'\nsleep 600\n";
    EXPECT_FALSE(WriteFileAtomic(dir_.Join("pane.sh"), script, 0700));
    std::vector<std::string> env = {"PATH=" + Getenv("PATH"), "HOME=" + dir_.Path(), "TERM=xterm",
                                    "FAKE_AGENT_LOG=" + dir_.Join("agent.log"), "DRIVER_DIR=" + dir_.Path()};
    auto r = this->tmux({"-f", "/dev/null", "new-session", "-d", "-x", "100", "-y", std::to_string(kRows), "sh " + dir_.Join("pane.sh")}, env);
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(waitFor([&] { return Contains(screen(), "fake agent ready"); })) << screen();
  }
  ~DiscussPane() {
    if (!tmux_.empty()) (void)tmux({"kill-server"});
  }

  int tmux(std::vector<std::string> args, std::optional<std::vector<std::string>> env = std::nullopt) {
    args.insert(args.begin(), {"-S", sock_});
    ProcessSpec spec{.program = tmux_, .args = std::move(args), .env = std::move(env),
                     .timeout = std::chrono::seconds(60)};
    auto r = RunProcess(Context::Background(), spec);
    return r ? r->exitCode : -1;
  }
  void type(const std::string& text) { tmux({"send-keys", "-l", text}); }
  void key(const std::string& name) { tmux({"send-keys", name}); }
  std::vector<std::string> rows() {
    ProcessSpec spec{.program = tmux_, .args = {"-S", sock_, "capture-pane", "-p"}, .timeout = std::chrono::seconds(60)};
    auto r = RunProcess(Context::Background(), spec);
    if (!r) return {};
    auto rows = Split(r->out, "\n");
    if (!rows.empty() && rows.back().empty()) rows.pop_back();  // after the last line break
    return rows;
  }
  std::string screen() {
    std::string s;
    for (auto& r : rows()) s += r + "\n";
    return s;
  }
  int rowOf(const std::string& text) {
    auto rs = rows();
    for (std::size_t i = 0; i < rs.size(); ++i) {
      if (Contains(rs[i], text)) return static_cast<int>(i);
    }
    return -1;
  }
  // The agent's log: every byte it read, in order, and every entry.
  std::string bytes() {
    std::string out;
    for (auto& line : Split(ReadFile(dir_.Join("agent.log")).value_or(""), "\n")) {
      if (HasPrefix(line, "bytes ")) out += unhex(line.substr(6));
    }
    return out;
  }
  std::string log() { return ReadFile(dir_.Join("agent.log")).value_or(""); }
  bool waitFor(const std::function<bool()>& cond) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
  }
  bool waitBytes(const std::string& want) {
    return waitFor([&] { return bytes() == want; });
  }
  pid_t driverPid() { return static_cast<pid_t>(std::stol(ReadFile(dir_.Join("pid")).value_or("0"))); }
  bool exists(const std::string& name) { return ReadFile(dir_.Join(name)).has_value(); }
  // Ends the agent (Ctrl-D) and waits for the driver's exit code.
  std::string finish() {
    key("C-d");
    waitFor([&] { return exists("done"); });
    return TrimSpace(ReadFile(dir_.Join("done")).value_or("none"));
  }

  testsupport::TempHome dir_;
  std::string tmux_, sock_;
};

const char* kMenuEntry = "> /tavixcreateissue \xe2\x80\x94 Create an Issue from this discussion";
const char* kMenuHint = "Esc close";

#define PANE(p)                          \
  std::string skip;                      \
  DiscussPane p(skip);                   \
  if (!skip.empty()) GTEST_SKIP() << skip;

TEST(DiscussTerminal, MenuOpensBelowTheCursorAndEscapeClosesItWithARedraw) {
  PANE(pane);
  pane.type("/tavix");
  ASSERT_TRUE(pane.waitFor([&] { return Contains(pane.screen(), kMenuEntry); })) << pane.screen();
  int echo = pane.rowOf("> /tavix");
  int menu = pane.rowOf(kMenuEntry);
  EXPECT_GE(echo, 0);
  EXPECT_EQ(menu, echo + 3) << pane.screen();
  EXPECT_EQ(pane.rowOf(kMenuHint), menu + 1);
  pane.key("Escape");
  ASSERT_TRUE(pane.waitFor([&] { return !Contains(pane.screen(), kMenuHint); })) << pane.screen();
  // Resumed through the wrapper script and asked to repaint.
  EXPECT_TRUE(pane.waitFor([&] { return Contains(pane.log(), "signal CONT") && Contains(pane.screen(), "redraw 30x100"); }))
      << pane.log();
  // Had the ESC gone on, it would come before this key.
  pane.type("z");
  EXPECT_TRUE(pane.waitBytes("/tavixz")) << pane.log();
  EXPECT_EQ(pane.finish(), "0");
}

TEST(DiscussTerminal, MenuOnTheLastRowScrollsFirstAndStaysWhole) {
  PANE(pane);
  // Enough lines that the agent's prompt sits on the last row.
  std::vector<std::string> enters = {"send-keys"};
  for (int i = 0; i < kRows + 5; ++i) enters.push_back("Enter");
  pane.tmux(enters);
  ASSERT_TRUE(pane.waitFor([&] { return pane.bytes().size() == static_cast<std::size_t>(kRows + 5); }));
  ASSERT_TRUE(pane.waitFor([&] { auto rs = pane.rows();
    return rs.size() == kRows && rs.back() == ">";
  })) << pane.screen();
  pane.type("/tavix");
  ASSERT_TRUE(pane.waitFor([&] { return Contains(pane.screen(), kMenuHint); })) << pane.screen();
  auto rows = pane.rows();
  int echo = pane.rowOf("> /tavix");
  ASSERT_GE(echo, 0) << pane.screen();
  EXPECT_EQ(pane.rowOf(kMenuEntry), echo + 3) << pane.screen();
  EXPECT_EQ(pane.rowOf(kMenuHint), echo + 4) << pane.screen();
  EXPECT_EQ(echo + 4, kRows - 1) << pane.screen();
  pane.key("Escape");
  ASSERT_TRUE(pane.waitFor([&] { return !Contains(pane.screen(), kMenuHint); })) << pane.screen();
  EXPECT_NE(pane.rowOf("> /tavix"), -1) << pane.screen();  // the echoed line was not overdrawn
  EXPECT_EQ(pane.finish(), "0");
}

// After the terminal narrows, the menu is drawn again with its lines cut to the new
// width, so none wraps onto the rows below it; Escape still leaves nothing behind.
TEST(DiscussTerminal, MenuIsDrawnAgainToANarrowerTerminal) {
  PANE(pane);
  pane.type("/tavix");
  ASSERT_TRUE(pane.waitFor([&] { return Contains(pane.screen(), kMenuEntry); })) << pane.screen();
  ASSERT_EQ(pane.tmux({"resize-window", "-x", "40"}), 0);
  auto cut = [&] {
    int entry = pane.rowOf("> /tavixcreateissue");
    auto rows = pane.rows();
    return entry >= 0 && Contains(rows[static_cast<std::size_t>(entry)], "Create an Issue \xe2\x80\xa6") &&
           pane.rowOf("select  Enter run  Tab") == entry + 1;
  };
  EXPECT_TRUE(pane.waitFor(cut)) << pane.screen();
  pane.key("Down");  // drawn again by the menu itself
  pane.type("");
  EXPECT_TRUE(pane.waitFor(cut)) << pane.screen();
  pane.key("Escape");
  EXPECT_TRUE(pane.waitFor([&] {
    return pane.rowOf("/tavixcreateissue \xe2\x80\x94") < 0 && pane.rowOf("select  Enter run") < 0;
  })) << pane.screen();
  pane.type("z");
  EXPECT_TRUE(pane.waitBytes("/tavixz")) << pane.log();
  EXPECT_EQ(pane.finish(), "0");
}

TEST(DiscussTerminal, TabOnTheMenuSendsControlUAndTheCommand) {
  PANE(pane);
  pane.type("/tavix");
  ASSERT_TRUE(pane.waitFor([&] { return Contains(pane.screen(), kMenuEntry); })) << pane.screen();
  pane.key("Tab");
  EXPECT_TRUE(pane.waitBytes("/tavix\x15/tavixcreateissue")) << pane.log();
  EXPECT_TRUE(pane.waitFor([&] { return !Contains(pane.screen(), kMenuHint); })) << pane.screen();
  EXPECT_EQ(pane.finish(), "0");
}

TEST(DiscussTerminal, KeysTypedWhileTheMenuHoldsTheTerminalArriveAfterwardsInOrder) {
  PANE(pane);
  // In one go: the menu opens on the prefix and the next key closes it.
  pane.type("/tavixabc");
  pane.type("def");
  EXPECT_TRUE(pane.waitBytes("/tavixabcdef")) << pane.log();
  pane.key("C-u");
  pane.type("/tavix");
  ASSERT_TRUE(pane.waitFor([&] { return Contains(pane.screen(), kMenuEntry); })) << pane.screen();
  pane.type("xy");
  pane.type("z");
  EXPECT_TRUE(pane.waitBytes("/tavixabcdef\x15/tavixxyz")) << pane.log();
  EXPECT_TRUE(pane.waitFor([&] { return !Contains(pane.screen(), kMenuHint); })) << pane.screen();
  EXPECT_EQ(pane.finish(), "0");
}

TEST(DiscussTerminal, NoticeQueuedDuringTheLeaseAppearsAfterRelease) {
  PANE(pane);
  pane.type("/tavix");
  ASSERT_TRUE(pane.waitFor([&] { return Contains(pane.screen(), kMenuEntry); })) << pane.screen();
  ASSERT_EQ(::kill(pane.driverPid(), SIGUSR1), 0);
  ASSERT_TRUE(pane.waitFor([&] { return pane.exists("notice-sent"); }));
  std::string during = pane.screen();
  EXPECT_FALSE(Contains(during, "note from the server")) << during;
  EXPECT_TRUE(Contains(during, kMenuEntry)) << during;
  pane.key("Escape");
  // Drawn as text: its escape sequence and bell never reached the terminal, so the
  // screen was not cleared.
  ASSERT_TRUE(pane.waitFor([&] { return Contains(pane.screen(), "tavix: note from the server (kept)"); }))
      << pane.screen();
  EXPECT_TRUE(Contains(pane.screen(), "fake agent ready"));
  EXPECT_FALSE(Contains(pane.screen(), kMenuHint));
  EXPECT_EQ(pane.finish(), "0");
}

TEST(DiscussTerminal, IssueFooterSurvivesAResize) {
  PANE(pane);
  pane.type("/tavixcreateissue");
  pane.key("Enter");
  ASSERT_TRUE(pane.waitFor([&] { return Contains(pane.bytes(), "\x15Implement the agreed plan.\r"); })) << pane.log();
  const std::string title = "\xe3\x80\x90" "Discuss plan\xe3\x80\x91Issue PEL-12";
  const std::string url = "https://tavix.test/acme/issues/PEL-12";
  auto footerAt = [&](int rows) {
    auto rs = pane.rows();
    return static_cast<int>(rs.size()) >= rows && Contains(rs[static_cast<std::size_t>(rows - 2)], title) &&
           Contains(rs[static_cast<std::size_t>(rows - 1)], url);
  };
  ASSERT_TRUE(pane.waitFor([&] { return footerAt(kRows); })) << pane.screen();
  // The agent's terminal is two rows shorter while the footer is there.
  EXPECT_TRUE(pane.waitFor([&] { return Contains(pane.screen(), "redraw 28x100"); })) << pane.screen();
  ASSERT_EQ(pane.tmux({"resize-window", "-y", "36"}), 0);
  EXPECT_TRUE(pane.waitFor([&] { return Contains(pane.screen(), "redraw 34x100"); })) << pane.screen();
  EXPECT_TRUE(pane.waitFor([&] { return footerAt(36); })) << pane.screen();
  EXPECT_EQ(pane.finish(), "0");
  // At the end the footer rows are cleared and the notice stays as plain lines.
  EXPECT_TRUE(pane.waitFor([&] { return !footerAt(36) && Contains(pane.screen(), title); })) << pane.screen();
}

TEST(DiscussTerminal, PastedBytesArriveUnchanged) {
  PANE(pane);
  const std::string text = "line one\nline two\twith a tab \x1e and w\xc3\xa9ird \xe2\x80\x94 text";
  ASSERT_EQ(pane.tmux({"set-buffer", "--", text}), 0);
  ASSERT_EQ(pane.tmux({"paste-buffer", "-p", "-r"}), 0);
  EXPECT_TRUE(pane.waitBytes("\x1b[200~" + text + "\x1b[201~")) << pane.log();
  EXPECT_FALSE(Contains(pane.screen(), kMenuHint));
  EXPECT_EQ(pane.finish(), "0");
}

}  // namespace
}  // namespace tavix::discuss
