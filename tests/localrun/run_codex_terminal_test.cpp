// `tavix run PEL-12 -- codex` through the built executable in a real terminal (a tmux
// pane), with a stand-in Codex in both roles (tests/support/fake_agents/fake_codex.cpp):
// the app-server sidecar behind the run's proxy, and the terminal that connects to it.
// The sidecar sees the rewritten thread request with the user's numbers as they were
// sent; the fake server gets the turn as messages and the usage per model; a client
// without the run's token, or from a foreign origin or host, is refused; and a client
// whose sidecar is gone is told 1013.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "base/fs.h"
#include "base/process.h"
#include "base/strings.h"
#include "localrun/run_pane.h"
#include "support/fake_server.h"
#include "support/temp_home.h"

namespace tavix::localrun {
namespace {

class CodexRunTerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tmux = LookPath("tmux");
    if (!tmux) GTEST_SKIP() << "tmux is not installed (scripts/install-deps installs it)";
    tmux_ = *tmux;
    dir = home.Join("t");
    bin = home.Join("bin");
    work = home.Join("work");
    tmp = home.Join("tmp");
    for (const auto& d : {dir, bin, work, tmp}) ASSERT_FALSE(MkdirAll(d, 0700));
    std::error_code ec;
    std::filesystem::create_symlink(TAVIX_FAKE_CODEX, JoinPath(bin, "codex"), ec);
    ASSERT_FALSE(ec) << ec.message();
    sock = JoinPath(dir, "tmux.sock");
    testing::scriptRunRoutes(server);
  }
  void TearDown() override {
    if (!tmux_.empty())
      (void)RunProcess(Context::Background(), {tmux_, {"-S", sock, "kill-server"}});
  }

  void runInPane(const std::string& terminalMode, const std::function<void()>& during = {},
                 const std::string& crowd = "") {
    std::string failed = testing::startRunPane(
        tmux_, sock, dir, work, "codex --model x",
        {"HOME=" + home.Path(), "PATH=" + bin + ":/usr/local/bin:/usr/bin:/bin", "TERM=xterm",
         "TMPDIR=" + tmp, "TAVIX_SERVER_URL=" + server.URL(), "TAVIX_TOKEN=tavix_pat_user",
         "TAVIX_WORKSPACE_ID=ws-1", "FAKE_DIR=" + dir, "FAKE_TERMINAL=" + terminalMode, "CROWD=" + crowd});
    ASSERT_TRUE(failed.empty()) << failed;
    if (during) during();
    ASSERT_TRUE(testing::waitRunDone(tmux_, sock)) << "the pane did not finish: " << read("err");
  }
  // Waits (bounded) until `cond` holds.
  static bool waitUntil(const std::function<bool()>& cond) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!cond() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return cond();
  }
  static bool processGone(pid_t pid) {
    // A zombie whose parent is gone is reaped by init at once; one still listed as a
    // zombie has ended as well.
    auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    auto close = stat->rfind(')');
    return close != std::string::npos && stat->compare(close + 1, 3, " Z ") == 0;
  }
  std::string read(const std::string& name) {
    auto r = ReadFile(JoinPath(dir, name));
    return r ? *r : std::string();
  }
  std::vector<std::string> lines(const std::string& name) {
    std::vector<std::string> out;
    for (const std::string& l : Split(read(name), "\n")) {
      if (!l.empty()) out.push_back(l);
    }
    return out;
  }
  bool tokenFolderLeft() {
    for (const auto& e : std::filesystem::directory_iterator(tmp)) {
      if (HasPrefix(e.path().filename().string(), "tavix-codex-")) return true;
    }
    return false;
  }

  testsupport::TempHome home;
  testsupport::FakeServer server;
  std::string tmux_, dir, bin, work, tmp, sock;
};

TEST_F(CodexRunTerminalTest, TheTurnReachesTheServerThroughTheProxy) {
  runInPane("");
  EXPECT_EQ(TrimSpace(read("rc")), "0") << read("err") << read("terminal.err");
  EXPECT_EQ(read("before"), read("after"));
  // Codex's closing hint names neither the proxy's port nor the token's variable, which
  // end with the run: the command it shows works from the shell.
  auto pane = RunProcess(Context::Background(), {tmux_, {"-S", sock, "capture-pane", "-p"}});
  ASSERT_TRUE(pane);
  EXPECT_TRUE(Contains(pane->out, "To continue this session, run codex resume th-1\n")) << pane->out;
  EXPECT_FALSE(Contains(pane->out, "--remote")) << pane->out;

  // The terminal was pointed at the proxy with the run's token variable, and kept the
  // user's own arguments; the sidecar was started with its token file.
  auto targs = lines("terminal.args");
  ASSERT_EQ(targs.size(), 10u) << read("terminal.args");
  EXPECT_EQ(targs[0], "--remote");
  EXPECT_TRUE(HasPrefix(targs[1], "ws://127.0.0.1:"));
  EXPECT_EQ(targs[2], "--remote-auth-token-env");
  EXPECT_EQ(targs[3], "TAVIX_CODEX_REMOTE_AUTH_TOKEN");
  EXPECT_TRUE(HasPrefix(targs[5], "shell_environment_policy={inherit = 'all'")) << targs[5];
  EXPECT_EQ(targs[7], "features.shell_snapshot=false");
  EXPECT_EQ(targs[8], "--model");
  EXPECT_EQ(targs[9], "x");
  EXPECT_TRUE(Contains(read("sidecar.args"),
                       "app-server --listen ws://127.0.0.1:0 --ws-auth capability-token"));

  // Only the run's terminal got in.
  EXPECT_EQ(lines("probes.txt"), (std::vector<std::string>{
                                     "no token: HTTP/1.1 401 Unauthorized",
                                     "wrong token: HTTP/1.1 401 Unauthorized",
                                     "foreign origin: HTTP/1.1 403 Forbidden",
                                     "foreign host: HTTP/1.1 403 Forbidden",
                                     "own origin: HTTP/1.1 101 Switching Protocols",
                                 }));
  // Every upgrade the sidecar saw carried its own token and nothing else of the client's.
  for (const std::string& u : lines("upgrades.txt")) EXPECT_EQ(u, "authorization=ok compression=");

  // The sidecar got the thread request rewritten, with the numbers as the terminal wrote
  // them, and the other requests byte for byte.
  std::string start, list;
  for (const std::string& l : lines("upstream.jsonl")) {
    if (Contains(l, "\"thread/start\"")) start = l;
    if (Contains(l, "\"turn/list\"")) list = l;
  }
  EXPECT_EQ(list, R"({"jsonrpc":"2.0","id":3,"method":"turn/list","params":{"limit":1e2}})");
  for (const char* bytes :
       {R"("id":2.0)", R"("n":12345678901234567890123)", R"("model_context_window":1.50e3)"}) {
    EXPECT_TRUE(Contains(start, bytes)) << bytes << " missing from " << start;
  }
  Json params = Json::parse(start)["params"];
  std::string instructions = params["developerInstructions"];
  EXPECT_TRUE(HasPrefix(instructions, "Be brief.\n\nTavix local run context:\n")) << instructions;
  EXPECT_TRUE(Contains(instructions, std::string("Bound Tavix issue ID: ") + testing::kRunIssueID));
  Json config = params["config"];
  EXPECT_EQ(config["profile"], "work");
  EXPECT_EQ(config["features"], Json::parse(R"({"web_search":true,"shell_snapshot":false})"));
  EXPECT_EQ(config["profiles.\"work\".features"], Json::parse(R"({"shell_snapshot":false})"));
  EXPECT_EQ(config["shell_environment_policy"]["inherit"], "all");
  EXPECT_FALSE(config.contains("profiles.work.model"));
  EXPECT_FALSE(config.contains("features.shell_snapshot"));
  EXPECT_FALSE(config.contains("shell_environment_policy.inherit"));

  // The turn as the run's messages.
  std::vector<std::string> got;
  for (const auto& r : server.RequestsTo("POST", "/api/local-runs/run-1/messages")) {
    Json m = r.JSONBody();
    EXPECT_EQ(m["source"], "codex-app-server");
    got.push_back(m.value("type", "") + "|" + m.value("content", "") + "|" + m.value("output", ""));
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "user_input|fix the bug|",
                     "tool_use||",
                     "tool_result||a.txt",
                     "text|Pick one\n\nWhich file?|",
                     "user_input|a.txt|",
                     "text|Fixed it in a.txt.|",
                     "final|Fixed it in a.txt.|",
                     "error|stream hiccup|",
                 }));
  auto usage = server.RequestsTo("PUT", "/api/local-runs/run-1/usage");
  ASSERT_FALSE(usage.empty());
  std::map<std::string, Json> byModel;
  const Json body = usage.back().JSONBody();
  for (const Json& u : body["usage"]) byModel[u["model"]] = u;
  EXPECT_EQ(byModel["gpt-b"], Json::parse(R"({"provider":"codex","model":"gpt-b","input_tokens":300,
                                              "output_tokens":60,"cache_read_tokens":1000,"cache_write_tokens":0})"));
  EXPECT_EQ(byModel["gpt-a"]["input_tokens"], 0);
  auto patches = server.RequestsTo("PATCH", "/api/local-runs/run-1");
  ASSERT_FALSE(patches.empty());
  EXPECT_EQ(patches.back().JSONBody()["status"], "completed");
  EXPECT_FALSE(tokenFolderLeft()) << "the sidecar's token folder outlived the run";
}

// Another user of the machine holds as many connections to the run's Codex proxy as
// it can get (its port shows in the process table): the run's terminal still gets
// through and the turn is recorded.
TEST_F(CodexRunTerminalTest, AnotherUserHoldingProxyConnectionsLeavesTheTerminalWorking) {
  const std::string crowd = testing::anotherUsersHolder(home);
  if (crowd.empty()) GTEST_SKIP() << "needs root and setpriv to act as another user";
  runInPane("crowd", {}, crowd);
  EXPECT_TRUE(HasPrefix(read("held"), "held ")) << read("held");
  EXPECT_EQ(TrimSpace(read("rc")), "0") << read("err") << read("terminal.err");
  EXPECT_EQ(read("terminal.err"), "");
  EXPECT_TRUE(Contains(read("probes.txt"), "own origin: HTTP/1.1 101 Switching Protocols")) << read("probes.txt");
  std::vector<std::string> finals;
  for (const auto& r : server.RequestsTo("POST", "/api/local-runs/run-1/messages")) {
    if (r.JSONBody().value("type", "") == "final") finals.push_back(r.JSONBody().value("content", ""));
  }
  EXPECT_EQ(finals, (std::vector<std::string>{"Fixed it in a.txt."})) << read("err");
  auto patches = server.RequestsTo("PATCH", "/api/local-runs/run-1");
  ASSERT_FALSE(patches.empty());
  EXPECT_EQ(patches.back().JSONBody()["status"], "completed");
}

TEST_F(CodexRunTerminalTest, AClientWhoseSidecarIsGoneIsTold1013) {
  runInPane("gone");
  EXPECT_EQ(TrimSpace(read("rc")), "0") << read("err");
  std::string close = TrimSpace(read("close.txt"));
  EXPECT_TRUE(HasPrefix(close, "1013 websocket dial ws://127.0.0.1:")) << close;
  EXPECT_EQ(read("before"), read("after"));
  EXPECT_FALSE(tokenFolderLeft());
}

TEST_F(CodexRunTerminalTest, AKilledRunTakesItsSidecarAlongAndTheNextSyncRemovesItsToken) {
  pid_t sidecar = -1;
  runInPane("hang", [&] {
    ASSERT_TRUE(waitUntil([&] { return !read("tavix.pid").empty() && !read("sidecar.pid").empty(); }));
    sidecar = static_cast<pid_t>(std::stol(read("sidecar.pid")));
    ASSERT_FALSE(processGone(sidecar));
    ASSERT_EQ(::kill(static_cast<pid_t>(std::stol(read("tavix.pid"))), SIGKILL), 0);
  });
  ASSERT_GT(sidecar, 0);
  EXPECT_TRUE(waitUntil([&] { return processGone(sidecar); })) << "the sidecar outlived the killed run";
  ASSERT_TRUE(tokenFolderLeft()) << "nothing left to clean: the test shows nothing";

  ProcessSpec spec;
  spec.program = TAVIX_BINARY;
  spec.args = {"local-run", "sync-pending"};
  spec.env = std::vector<std::string>{"HOME=" + home.Path(), "PATH=/usr/bin:/bin", "TMPDIR=" + tmp,
                                      "TAVIX_SERVER_URL=" + server.URL(), "TAVIX_TOKEN=tavix_pat_user",
                                      "TAVIX_WORKSPACE_ID=ws-1"};
  spec.timeout = std::chrono::seconds(90);
  auto synced = RunProcess(Context::Background(), spec);
  ASSERT_TRUE(synced);
  EXPECT_EQ(synced->exitCode, 0) << synced->err;
  EXPECT_FALSE(tokenFolderLeft()) << "the killed run's token folder was left";
}

}  // namespace
}  // namespace tavix::localrun
