// The published Codex program in a local run (installed by the test at the version the
// daemon's interop tests pin, run in a private network namespace; see
// agent/codex_interop_kit.h): its app-server takes the sidecar's command line and
// capability-token authentication and, through the run's proxy, a thread request with
// the managed configuration; and its terminal, driven by keys in a tmux pane under
// `tavix run`, takes one turn whose messages and usage reach the fake server. The model
// is a loopback stand-in.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/codex_interop_kit.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "localrun/providers/codex_launch.h"
#include "localrun/providers/codex_proxy.h"
#include "localrun/run_pane.h"
#include "net/websocket.h"
#include "support/fake_server.h"
#include "support/temp_home.h"
#include "support/upgrade_probe.h"

namespace tavix::localrun {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAnswer = "Hello from the stand-in.";

// The stand-in model: every request gets the same short answer, marked as the final
// answer the way the model API marks it.
void standInModel(testsupport::FakeServer& model) {
  model.OnHandler("POST", "/v1/responses", [](const net::ServerRequest&) {
    net::ServerResponse r;
    r.headers.Set("Content-Type", "text/event-stream");
    Json message = agent::interop::modelMessage("msg_1", kAnswer);
    message["phase"] = "final_answer";
    r.body = agent::interop::modelResponse("resp_1", message,
                                           agent::interop::modelUsage(1200, 200, 30), kAnswer);
    return r;
  });
}

// A Codex home whose model provider is the stand-in and whose work folder is trusted.
void writeCodexHome(const std::string& home, const std::string& modelURL, const std::string& work) {
  ASSERT_FALSE(MkdirAll(home, 0700));
  ASSERT_FALSE(WriteFileAtomic(JoinPath(home, "config.toml"),
                               "model = \"gpt-5\"\n"
                               "model_provider = \"standin\"\n"
                               "\n"
                               "[model_providers.standin]\n"
                               "name = \"standin\"\n"
                               "base_url = \"" +
                                   modelURL +
                                   "/v1\"\n"
                                   "wire_api = \"responses\"\n"
                                   "env_key = \"STANDIN_API_KEY\"\n"
                                   "\n"
                                   "[projects.\"" +
                                   work +
                                   "\"]\n"
                                   "trust_level = \"trusted\"\n",
                               0600));
}

// Reads messages until one answers `id` (or `limit` passes); the answer or null.
Json awaitAnswer(net::WebSocket& ws, int id, Duration limit) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::jthread watchdog([&] {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, limit, [&] { return done; })) ws.Close();
  });
  Json answer;
  while (auto msg = ws.Read()) {
    Json j = Json::parse(*msg, nullptr, false);
    if (j.is_object() && j.value("id", Json()) == id && !j.contains("method")) {
      answer = j;
      break;
    }
  }
  {
    std::lock_guard lk(mu);
    done = true;
  }
  cv.notify_all();
  return answer;
}

void innerSidecar(const std::string& program) {
  testsupport::TempHome tmp(agent::interop::codexScratchBase());
  const std::string work = tmp.Join("work"), tokens = tmp.Join("tokens"),
                    codexHome = tmp.Join("codex-home");
  ASSERT_FALSE(MkdirAll(work, 0700));
  ASSERT_FALSE(MkdirAll(tokens, 0700));
  writeCodexHome(codexHome, "http://127.0.0.1:9", work);
  localCLIEnv env;
  env.RunID = "run-1";
  env.IssueID = testing::kRunIssueID;
  auto launch = newCodexLocalRunLaunch({"PATH=" + Getenv("PATH"), "HOME=" + tmp.Path(),
                                        "CODEX_HOME=" + codexHome, "STANDIN_API_KEY=k"},
                                       env);
  ASSERT_TRUE(launch) << launch.error().Message();
  auto sidecar = startCodexAppServer(program, work, *launch, tokens);
  ASSERT_TRUE(sidecar) << sidecar.error().Message();

  // The app-server itself refuses a connection without its capability token.
  auto u = net::ParseURL((*sidecar)->URL());
  ASSERT_TRUE(u);
  const int port = std::stoi(u->Port());
  EXPECT_TRUE(Contains(testsupport::ProbeUpgrade(port, u->Host, ""), " 401 "));

  codexRemoteProxyOptions po;
  po.upstreamURL = (*sidecar)->URL();
  po.upstreamToken = (*sidecar)->Token();
  po.clientToken = "run-token";
  po.developerInstructions = codexLocalRunSystemPrompt(testing::kRunIssueID);
  po.managedConfig = launch->managedConfig;
  auto proxy = newCodexRemoteProxy(po);
  ASSERT_TRUE(proxy) << proxy.error().Message();
  net::WebSocketDialOptions dial;
  dial.headers.Set("Authorization", "Bearer run-token");
  dial.env = Env();
  auto ws = net::DialWebSocket(Context::Background(), (*proxy)->URL(), dial);
  ASSERT_TRUE(ws) << ws.error().Message();
  ASSERT_FALSE((*ws)->WriteText(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"tavix-test","version":"1"}}})",
      5s));
  Json init = awaitAnswer(**ws, 1, 30s);
  ASSERT_TRUE(init.contains("result")) << init.dump();
  ASSERT_FALSE((*ws)->WriteText(R"({"jsonrpc":"2.0","method":"initialized"})", 5s));
  // The user's own snapshot setting is replaced; the program takes the managed set.
  ASSERT_FALSE((*ws)->WriteText(
      Json{{"jsonrpc", "2.0"},
           {"id", 2},
           {"method", "thread/start"},
           {"params", {{"cwd", work}, {"config", {{"features", {{"shell_snapshot", true}}}}}}}}
          .dump(),
      5s));
  Json started = awaitAnswer(**ws, 2, 30s);
  EXPECT_FALSE(started.contains("error")) << started.dump();
  EXPECT_TRUE(started["result"]["thread"].value("id", "") != "") << started.dump();
  (*ws)->Close();
  (*proxy)->Close();
  stopCodexSidecarCommand(sidecar->get());
}

TEST(CodexRunInterop, TheAppServerTakesTheSidecarsCommandLineAndToken) {
  if (const char* program = agent::interop::codexInteropProgramInside())
    return innerSidecar(program);
  agent::interop::codexInteropRunInside(
      "CodexRunInterop.TheAppServerTakesTheSidecarsCommandLineAndToken", 150s);
}

// --- the terminal in tmux ---------------------------------------------------------------

std::string capture(const std::string& tmux, const std::string& sock) {
  auto r = RunProcess(Context::Background(), {tmux, {"-S", sock, "capture-pane", "-p"}});
  return r ? r->out : std::string();
}

// Polls the pane (bounded) until `pred` holds for its text.
bool waitPane(const std::string& tmux, const std::string& sock,
              const std::function<bool(const std::string&)>& pred, Duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred(capture(tmux, sock))) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

void keys(const std::string& tmux, const std::string& sock, std::vector<std::string> k) {
  std::vector<std::string> args = {"-S", sock, "send-keys", "-t", "0"};
  args.insert(args.end(), k.begin(), k.end());
  (void)RunProcess(Context::Background(), {tmux, args});
}

void innerTerminal(const std::string& program) {
  auto tmux = LookPath("tmux");
  if (!tmux) GTEST_SKIP() << "tmux is not installed (scripts/install-deps installs it)";
  testsupport::TempHome tmp(agent::interop::codexScratchBase());
  const std::string dir = tmp.Join("t"), work = tmp.Join("work"),
                    codexHome = tmp.Join("codex-home");
  const std::string scratch = tmp.Join("tmp"), sock = JoinPath(dir, "tmux.sock");
  for (const auto& d : {dir, work, scratch}) ASSERT_FALSE(MkdirAll(d, 0700));
  testsupport::FakeServer model, server;
  standInModel(model);
  testing::scriptRunRoutes(server);
  writeCodexHome(codexHome, model.URL(), work);

  std::string failed = testing::startRunPane(
      *tmux, sock, dir, work, program,
      {"HOME=" + tmp.Path(), "PATH=" + PathDir(program) + ":" + Getenv("PATH"),
       "TERM=xterm-256color", "TMPDIR=" + scratch, "CODEX_HOME=" + codexHome, "STANDIN_API_KEY=k",
       "TAVIX_SERVER_URL=" + server.URL(), "TAVIX_TOKEN=tavix_pat_user",
       "TAVIX_WORKSPACE_ID=ws-1"});
  ASSERT_TRUE(failed.empty()) << failed;
  ScopeExit killServer([program = *tmux, sock] {
    (void)RunProcess(Context::Background(), {program, {"-S", sock, "kill-server"}});
  });

  // The terminal is up once it shows its composer; then one prompt is typed.
  bool ready = waitPane(
      *tmux, sock, [](const std::string& s) { return Contains(s, "›") || Contains(s, "▌"); }, 60s);
  ASSERT_TRUE(ready) << "the terminal never showed its composer:\n" << capture(*tmux, sock);
  keys(*tmux, sock, {"-l", "Say hello"});
  ASSERT_TRUE(waitPane(
      *tmux, sock, [](const std::string& s) { return Contains(s, "Say hello"); }, 30s));
  // Keys that come in a burst read as a paste, in which Enter is a new line: Enter is
  // pressed again until the prompt has left the composer.
  bool answered = false;
  for (int i = 0; i < 10 && !answered; ++i) {
    keys(*tmux, sock, {"Enter"});
    answered = waitPane(
        *tmux, sock, [](const std::string& s) { return Contains(s, kAnswer); }, 3s);
    if (!answered && !Contains(capture(*tmux, sock), "› Say hello")) {
      answered = waitPane(
          *tmux, sock, [](const std::string& s) { return Contains(s, kAnswer); }, 60s);
      break;
    }
  }
  EXPECT_TRUE(answered) << capture(*tmux, sock);
  // The final answer reaches the server once the turn completed; then the terminal quits.
  auto finalPosted = [&] {
    for (const auto& r : server.RequestsTo("POST", "/api/local-runs/run-1/messages")) {
      if (r.JSONBody().value("type", "") == "final") return true;
    }
    return false;
  };
  for (int i = 0; i < 150 && !finalPosted(); ++i) std::this_thread::sleep_for(200ms);
  // The program reports the turn's token usage on its own time, around the turn's end;
  // quit before it did and there is none to count. Its report reaches the server
  // through the debounced usage reporter.
  for (int i = 0; i < 150 && server.RequestsTo("PUT", "/api/local-runs/run-1/usage").empty(); ++i)
    std::this_thread::sleep_for(200ms);
  // Ctrl-D on an empty composer quits; pressed again until the pane's script has
  // recorded the end (its last record is the terminal's attributes after the run).
  const std::string after = JoinPath(dir, "after");
  for (int i = 0; i < 20 && !PathExists(after); ++i) {
    keys(*tmux, sock, {"C-d"});
    for (int j = 0; j < 10 && !PathExists(after); ++j) std::this_thread::sleep_for(100ms);
  }
  for (int j = 0; j < 300 && !PathExists(after); ++j) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(PathExists(after)) << capture(*tmux, sock);
  auto rc = ReadFile(JoinPath(dir, "rc"));
  auto err = ReadFile(JoinPath(dir, "err"));
  EXPECT_TRUE(rc && TrimSpace(*rc) == "0") << (rc ? *rc : "no rc") << (err ? *err : "");

  std::vector<std::string> got;
  for (const auto& r : server.RequestsTo("POST", "/api/local-runs/run-1/messages")) {
    Json m = r.JSONBody();
    got.push_back(m.value("type", "") + "|" + m.value("content", ""));
  }
  // The conversation, and nothing of the terminal's own helper thread (it asks the
  // model for a title of the conversation).
  EXPECT_EQ(got, (std::vector<std::string>{"user_input|Say hello", std::string("text|") + kAnswer,
                                           std::string("final|") + kAnswer}));
  // Each answer spends 1200 input tokens (200 cached) and 30 output. The user's turn
  // always counts; the title request counts too when the terminal made it before it
  // was quit, which is the terminal's own timing.
  auto usage = server.RequestsTo("PUT", "/api/local-runs/run-1/usage");
  ASSERT_FALSE(usage.empty());
  const Json reported = usage.back().JSONBody()["usage"];
  ASSERT_EQ(reported.size(), 1u) << reported.dump();
  const Json& u = reported[0];
  EXPECT_EQ(u["provider"], "codex");
  EXPECT_EQ(u["model"], "gpt-5");
  const std::int64_t answers = u.value("output_tokens", 0) / 30;
  EXPECT_TRUE(answers == 1 || answers == 2) << u.dump();
  EXPECT_EQ(u["input_tokens"], 1000 * answers) << u.dump();
  EXPECT_EQ(u["cache_read_tokens"], 200 * answers) << u.dump();
  EXPECT_EQ(u["output_tokens"], 30 * answers) << u.dump();
  EXPECT_EQ(u["cache_write_tokens"], 0);
  EXPECT_TRUE(err && Contains(*err, "Tavix local run run-1 started.")) << (err ? *err : "");
}

TEST(CodexRunInterop, OneTurnTypedInTheTerminalReachesTheServer) {
  if (const char* program = agent::interop::codexInteropProgramInside())
    return innerTerminal(program);
  agent::interop::codexInteropRunInside("CodexRunInterop.OneTurnTypedInTheTerminalReachesTheServer",
                                        200s);
}

}  // namespace
}  // namespace tavix::localrun
