/*
 * Covers three separate helpers: the classing of an agent's source identity, the stopping of a
 * process group, and the rewriting of browser MCP configurations for Windows. The process tests
 * start a shell through startGroup and then signal or kill what is left of its group. The Windows
 * test replaces the global browserMcpGOOS, browserMcpEnv and browserMcpStat, so that the Windows
 * branch runs on any system against a made-up set of installed programs.
 */
#include <signal.h>

#include <gtest/gtest.h>
#include <unistd.h>


#include "agent/source_identity.h"
#include "base/fs.h"
#include "base/json.h"
#include "support/processes.h"
#include "support/temp_home.h"

namespace tavix::agent {
namespace {

// Class 0 is a native agent with empty system and id, class 1 an imported one with a known system
// and an id, and class 2 whatever fits neither. The comparison is exact: "Native" with a capital
// and "agent-1 " with a trailing space both give 2.
TEST(SourceIdentityTest, Classes) {
  struct Case {
    const char *type, *system, *id, *ownership;
    int want;
  };
  for (const Case& c : {Case{"native", "", "", "platform", 0}, Case{"native", "", "", "pellumo", 0},
                        Case{"native", "x", "", "platform", 2}, Case{"native", "", "a1", "platform", 2},
                        Case{"runtime_imported", "ziverer", "agent-1", "runtime", 1},
                        Case{"runtime_imported", "ziverer", "agent-1 ", "runtime", 2},
                        Case{"runtime_imported", "ziverer", "", "runtime", 2},
                        Case{"runtime_imported", "vazazodiv", "agent-1", "runtime", 2},
                        Case{"Native", "", "", "platform", 2}, Case{"", "", "", "", 2}}) {
    EXPECT_EQ(ClassifySourceIdentity(c.type, c.system, c.id, c.ownership), c.want)
        << c.type << "/" << c.system << "/" << c.id << "/" << c.ownership;
  }
}

// A process leading its own group. Its output is read to the end, so it has finished
// setting up when this returns.
Subprocess startGroup(const std::string& script, std::string* output = nullptr) {
  SubprocessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", script};
  spec.stdoutMode = Stdio::Pipe();
  spec.stderrMode = Stdio::Null();
  // Has to come before Start, since it changes the spec from which the process is created.
  configureProcessGroup(spec);
  auto p = Subprocess::Start(spec);
  EXPECT_TRUE(p) << p.error().Message();
  std::string out;
  char buf[256];
  // A pipe ends only when every process holding its write end has closed it. A script that leaves
  // a process behind must therefore redirect that process's output, or this loop waits for it.
  for (;;) {
    auto n = p->ReadStdout(Context::Background(), buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  if (output) *output = out;
  return std::move(*p);
}

TEST(ProcessGroupTest, ConfirmStoppedKillsWhatIsLeftOfTheGroup) {
  // The leader is gone and reaped; a member that ignores SIGTERM lives on.
  std::string out;
  // An ignored signal stays ignored across exec, so the trap also covers sleep. Its output goes to
  // /dev/null, or startGroup would wait 1000 seconds for the pipe to end. The echo hands over the
  // pid of the member.
  Subprocess p = startGroup("trap '' TERM; sleep 1000 >/dev/null & echo $!", &out);
  (void)p.Wait(Context::Background());
  pid_t member = static_cast<pid_t>(std::stol(out));
  // Signal 0 delivers nothing and only asks whether the process exists.
  ASSERT_EQ(::kill(member, 0), 0);
  signalProcessGroup(&p, SIGTERM);  // after reaping: refused, nothing is signalled
  ASSERT_EQ(::kill(member, 0), 0);
  // Whether the answer is true depends on how soon the system reaps the killed
  // orphan; that it was killed does not.
  (void)confirmGoalProcessStopped(&p);
  EXPECT_TRUE(testsupport::ProcessEnded(member));

  // A group that is gone already answers at once.
  Subprocess done = startGroup("exit 0");
  ASSERT_TRUE(done.Wait(Context::Background()));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(confirmGoalProcessStopped(&done));
  // Not after the 2 s a live group is given to end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

  // Without a process nothing can be confirmed, so the answer is false.
  EXPECT_FALSE(confirmGoalProcessStopped(nullptr));
  signalProcessGroup(nullptr, SIGTERM);  // nothing to signal, nothing happens
}

TEST(BrowserMcpTest, UnchangedOutsideWindows) {
  // The uneven spacing is deliberate: a configuration that was parsed and written again would no
  // longer equal it.
  std::string raw = R"({ "mcpServers": {"playwright": {"command":"npx","args":["@playwright/mcp"]}} })";
  EXPECT_EQ(*hardenBrowserMcpConfig(raw, "/tmp"), raw);
}

TEST(BrowserMcpTest, WindowsRewrites) {
  testsupport::TempHome home;
  std::string saved = browserMcpGOOS;
  auto savedEnv = browserMcpEnv;
  auto savedStat = browserMcpStat;
  browserMcpGOOS = "windows";
  // The value ends in a backslash, while the path accepted by browserMcpStat has a single one
  // there, so joining must not double it.
  browserMcpEnv = [](std::string_view name) -> std::optional<std::string> {
    if (name == "ProgramFiles") return std::string("C:\\Program Files\\");
    return std::nullopt;
  };
  browserMcpStat = [](const std::string& p) { return p == "C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe"; };

  struct Case {
    const char* name;
    std::string raw;
    std::string wantArgs;  // "" when unchanged
  };
  std::string cfgFile = JoinPath(home.Path(), "playwright-windows-browser.json");
  // Servers are recognised by their arguments and not only by name, as "pw" and "d" show. A
  // --config or --channel of their own leaves them alone. An argument that is not a string, or
  // text that is not JSON, comes back unchanged and is no error.
  const Case cases[] = {
      {"playwright gets a browser config", R"({"mcpServers":{"pw":{"args":["@playwright/mcp@latest"]}}})",
       R"(["@playwright/mcp@latest","--config",")" + cfgFile + R"("])"},
      {"playwright with its own config", R"({"mcpServers":{"playwright":{"args":["x","--config=c.json"]}}})", ""},
      {"devtools gets the browser", R"({"mcpServers":{"chrome-devtools":{"args":["chrome-devtools-mcp"]}}})",
       R"(["chrome-devtools-mcp","--executablePath=C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe"])"},
      {"devtools with a channel", R"({"mcpServers":{"d":{"args":["chrome-devtools-mcp","--channel=beta"]}}})", ""},
      {"other servers", R"({"mcpServers":{"x":{"args":["y"]},"z":{"args":[1]}}})", ""},
      {"not JSON", "nope", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = hardenBrowserMcpConfig(c.raw, home.Path());
    ASSERT_TRUE(out) << out.error().Message();
    if (c.wantArgs.empty()) {
      EXPECT_EQ(*out, c.raw);
      continue;
    }
    auto j = ParseJSON(*out);
    ASSERT_TRUE(j);
    const Json& servers = (*j)["mcpServers"];
    // Taking the first server is enough, because each rewritten case has just one.
    EXPECT_EQ(MarshalGo(servers.begin()->at("args"), MarshalOptions{"", false}), c.wantArgs);
  }
  // Written while the first case ran; the --config argument expected there points at this file.
  auto written = ReadFile(cfgFile);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, R"({"browser":{"launchOptions":{"args":["--disable-gpu"]}}})");

  browserMcpGOOS = saved;
  browserMcpEnv = savedEnv;
  browserMcpStat = savedStat;
}

}  // namespace
}  // namespace tavix::agent
