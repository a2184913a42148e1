// A stand-in for the Codex program in a local run, in its two roles:
//
//   fake-codex [-c k=v]... app-server --listen ws://127.0.0.1:0 --ws-auth capability-token
//              --ws-token-file FILE
//     serves the app-server's WebSocket on a port it picks, prints the "listening on"
//     line, takes only upgrades that present the token of FILE, records every message
//     it receives in $FAKE_DIR/upstream.jsonl and plays one scripted turn.
//     FAKE_SIDECAR=exit fails at once, =late binds after a second, =stubborn ignores
//     SIGTERM and keeps a child of its own in its group.
//
//   fake-codex --remote URL --remote-auth-token-env VAR [-c k=v]... [args]
//     the terminal: records its arguments, probes the proxy without the token, with a
//     foreign Origin and with a foreign Host (the status lines go to
//     $FAKE_DIR/probes.txt), then runs the turn through it, answers the question and
//     prints its closing hint with the --remote arguments it was given.
//     FAKE_TERMINAL=gone asks the app-server to quit, connects again and records the
//     close frame it gets in $FAKE_DIR/close.txt; =crowd has another local user hold
//     connections to the proxy meanwhile (see crowdTheProxy); =hang writes its parent's pid (the
//     run's) to $FAKE_DIR/tavix.pid and waits two minutes.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "net/http_server.h"
#include "net/url.h"
#include "net/websocket.h"
#include "support/upgrade_probe.h"

using namespace tavix;
using namespace std::chrono_literals;

namespace {

std::string fakeDir() { return Getenv("FAKE_DIR"); }

void appendTo(const std::string& name, const std::string& line) {
  std::ofstream(JoinPath(fakeDir(), name), std::ios::app) << line << "\n";
}

std::string arg(const std::vector<std::string>& args, const std::string& flag) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return args[i + 1];
  }
  return {};
}

// --- the app-server ---------------------------------------------------------------------

Json note(const std::string& method, Json params) {
  return Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}

void playTurn(net::WebSocket& ws, const Json& request, std::mutex& answerMu,
              std::condition_variable& answerCv, bool& answered) {
  auto send = [&](const Json& j) { (void)ws.WriteText(j.dump(), 5s); };
  const Json ids = {{"threadId", "th-1"}, {"turnId", "tu-1"}};
  auto with = [&](Json extra) {
    Json p = ids;
    p.update(extra);
    return p;
  };
  std::string text;
  for (const Json& part : request["params"].value("input", Json::array()))
    text += part.value("text", "");
  send({{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", {{"turn", {{"id", "tu-1"}}}}}});
  send(note("turn/started", {{"threadId", "th-1"}, {"turn", {{"id", "tu-1"}}}}));
  send(note("item/completed",
            with({{"item",
                   {{"type", "userMessage"},
                    {"id", "u1"},
                    {"content", Json::array({{{"type", "text"}, {"text", text}}})}}}})));
  send(note("item/started",
            with({{"item", {{"type", "commandExecution"}, {"id", "c1"}, {"command", "ls"}}}})));
  send(note(
      "item/completed",
      with({{"item",
             {{"type", "commandExecution"}, {"id", "c1"}, {"aggregatedOutput", "a.txt\n"}}}})));
  send(note(
      "thread/tokenUsage/updated",
      with({{"tokenUsage",
             {{"last",
               {{"inputTokens", 1200}, {"cachedInputTokens", 1000}, {"outputTokens", 50}}}}}})));
  send(note("model/rerouted", with({{"fromModel", "gpt-a"}, {"toModel", "gpt-b"}})));
  send(note(
      "thread/tokenUsage/updated",
      with({{"tokenUsage",
             {{"last",
               {{"inputTokens", 1300}, {"cachedInputTokens", 1000}, {"outputTokens", 60}}}}}})));
  send({{"jsonrpc", "2.0"},
        {"id", 90},
        {"method", "item/tool/requestUserInput"},
        {"params", with({{"questions",
                          Json::array({{{"id", "q1"},
                                        {"header", "Pick one"},
                                        {"question", "Which file?"},
                                        {"options", Json::array({{{"label", "a.txt"}},
                                                                 {{"label", "b.txt"}}})}}})}})}});
  {
    std::unique_lock lk(answerMu);
    answerCv.wait_for(lk, 20s, [&] { return answered; });
  }
  send(note("item/agentMessage/delta", with({{"itemId", "m1"}, {"delta", "Fixed it "}})));
  send(note("item/agentMessage/delta", with({{"itemId", "m1"}, {"delta", "in a.txt."}})));
  send(note("item/completed",
            with({{"item", {{"type", "agentMessage"}, {"id", "m1"}, {"phase", "final_answer"}}}})));
  send(note("error", {{"error", {{"message", "stream hiccup"}}}, {"willRetry", true}}));
  send(note("turn/completed",
            {{"threadId", "th-1"}, {"turn", {{"id", "tu-1"}, {"status", "completed"}}}}));
}

int appServer(const std::vector<std::string>& args) {
  std::string all;
  for (const auto& a : args) all += a + " ";
  appendTo("sidecar.args", all);
  const std::string mode = Getenv("FAKE_SIDECAR");
  if (mode == "exit") {
    std::cerr << "boom: no app-server here" << std::endl;
    return 3;
  }
  if (arg(args, "--listen") != "ws://127.0.0.1:0" || arg(args, "--ws-auth") != "capability-token") {
    std::cerr << "unexpected command line: " << all << std::endl;
    return 2;
  }
  const std::string tokenFile = arg(args, "--ws-token-file");
  struct stat st {};
  if (::stat(tokenFile.c_str(), &st) != 0 || (st.st_mode & 0777) != 0600) {
    std::cerr << "token file missing or not 0600: " << tokenFile << std::endl;
    return 2;
  }
  auto token = ReadFile(tokenFile);
  if (!token || token->empty()) return 2;
  if (mode == "late") std::this_thread::sleep_for(1s);
  if (mode == "stubborn") {
    ::signal(SIGTERM, SIG_IGN);
    pid_t child = ::fork();
    if (child == 0) {
      ::signal(SIGTERM, SIG_DFL);
      ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::ofstream(JoinPath(fakeDir(), "grandchild.pid")) << child << "\n";
  }

  std::mutex quitMu;
  std::condition_variable quitCv;
  bool quit = false;
  net::HttpServer server;
  const std::string want = "Bearer " + *token;
  net::WebSocketRouteOptions route;
  route.admit = [want](const net::ServerRequest& req) -> std::optional<net::ServerResponse> {
    appendTo(
        "upgrades.txt",
        "authorization=" + std::string(req.headers.Get("Authorization") == want ? "ok" : "bad") +
            " compression=" + req.headers.Get("x-codex-app-server-compression"));
    if (!req.headers.Get("Origin").empty()) return net::ServerResponse::Text(403, "");
    if (req.headers.Get("Authorization") != want)
      return net::ServerResponse::Text(401, "unauthorized\n");
    return std::nullopt;
  };
  server.HandleWebSocket(
      "/",
      [&](const net::ServerRequest&, net::WebSocket& ws) {
        std::mutex answerMu;
        std::condition_variable answerCv;
        bool answered = false;
        std::jthread turn;
        for (;;) {
          auto msg = ws.Read();
          if (!msg) break;
          appendTo("upstream.jsonl", *msg);
          Json j = Json::parse(*msg, nullptr, false);
          if (!j.is_object()) continue;
          const std::string method = j.value("method", "");
          if (method == "initialize") {
            (void)ws.WriteText(
                Json{{"jsonrpc", "2.0"}, {"id", j["id"]}, {"result", {{"userAgent", "fake"}}}}
                    .dump(),
                5s);
          } else if (method == "thread/start") {
            (void)ws.WriteText(Json{{"jsonrpc", "2.0"},
                                    {"id", j["id"]},
                                    {"result", {{"thread", {{"id", "th-1"}}}, {"model", "gpt-a"}}}}
                                   .dump(),
                               5s);
            (void)ws.WriteText(note("thread/started", {{"thread", {{"id", "th-1"}}}}).dump(), 5s);
          } else if (method == "turn/start") {
            turn = std::jthread([&, j] { playTurn(ws, j, answerMu, answerCv, answered); });
          } else if (method == "fake/quit") {
            std::lock_guard lk(quitMu);
            quit = true;
            quitCv.notify_all();
          } else if (method.empty() && j.contains("id")) {
            std::lock_guard lk(answerMu);
            answered = true;
            answerCv.notify_all();
          }
        }
      },
      std::move(route));
  auto port = server.Start();
  if (!port) {
    std::cerr << port.error().Message() << std::endl;
    return 1;
  }
  std::ofstream(JoinPath(fakeDir(), "sidecar.pid")) << ::getpid() << "\n";
  std::cerr << "codex app-server (WebSockets)\n  listening on: ws://127.0.0.1:" << *port << "\n"
            << std::flush;
  std::unique_lock lk(quitMu);
  quitCv.wait(lk, [&] { return quit; });
  lk.unlock();
  ::_exit(0);  // gone at once, as a crashed app-server would be
}

// --- the terminal -----------------------------------------------------------------------

// FAKE_TERMINAL=crowd: another local user ($CROWD, the command that runs the holder
// as that user) takes what connections it can of the proxy, each kept alive after a
// request the proxy answers, and holds them until this terminal ends; its report goes
// to $FAKE_DIR/held.
std::optional<Subprocess> crowdTheProxy(int port) {
  if (Getenv("FAKE_TERMINAL") != "crowd") return std::nullopt;
  std::vector<std::string> words = Fields(Getenv("CROWD"));
  if (words.empty()) return std::nullopt;
  SubprocessSpec spec;
  spec.program = words.front();
  spec.args.assign(words.begin() + 1, words.end());
  spec.args.insert(spec.args.end(), {std::to_string(port), "300", "/other"});
  spec.stdinMode = Stdio::Pipe();
  spec.stderrMode = Stdio::Inherit();
  auto holder = Subprocess::Start(spec);
  if (!holder) {
    appendTo("held", holder.error().Message());
    return std::nullopt;
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  std::string report;
  char buf[256];
  while (report.find('\n') == std::string::npos) {
    auto n = holder->ReadStdout(ctx, buf, sizeof buf);
    if (!n || *n == 0) break;
    report.append(buf, *n);
  }
  cancel();
  appendTo("held", TrimSpace(report));
  return std::move(*holder);
}

int terminal(const std::vector<std::string>& args) {
  std::string all;
  for (const auto& a : args) all += a + "\n";
  (void)WriteFileAtomic(JoinPath(fakeDir(), "terminal.args"), all, 0600);
  if (Getenv("FAKE_TERMINAL") == "hang") {
    // Stays until the run is killed under it; the run is its parent.
    (void)WriteFileAtomic(JoinPath(fakeDir(), "tavix.pid"), std::to_string(::getppid()) + "\n", 0600);
    std::this_thread::sleep_for(std::chrono::minutes(2));
    return 0;
  }
  const std::string url = arg(args, "--remote");
  const std::string token = Getenv(arg(args, "--remote-auth-token-env"));
  auto u = net::ParseURL(url);
  if (!u || token.empty()) return 2;
  const int port = std::stoi(u->Port());
  std::optional<Subprocess> crowd = crowdTheProxy(port);
  const std::string host = "127.0.0.1:" + u->Port();
  const std::string bearer = "Authorization: Bearer " + token + "\r\n";
  appendTo("probes.txt", "no token: " + testsupport::ProbeUpgrade(port, host, ""));
  appendTo("probes.txt", "wrong token: " + testsupport::ProbeUpgrade(
                                               port, host, "Authorization: Bearer nope\r\n"));
  appendTo("probes.txt",
           "foreign origin: " +
               testsupport::ProbeUpgrade(port, host, bearer + "Origin: http://evil.example\r\n"));
  appendTo("probes.txt",
           "foreign host: " + testsupport::ProbeUpgrade(port, "evil.example:" + u->Port(), bearer));
  appendTo("probes.txt",
           "own origin: " +
               testsupport::ProbeUpgrade(port, host, bearer + "Origin: http://" + host + "\r\n"));

  net::WebSocketDialOptions dial;
  dial.headers.Set("Authorization", "Bearer " + token);
  dial.headers.Set("x-codex-app-server-compression", "zstd-stream-v1");
  dial.env = Env();
  auto ws = net::DialWebSocket(Context::Background(), url, dial);
  if (!ws) {
    appendTo("terminal.err", ws.error().Message());
    return 1;
  }
  auto send = [&](const std::string& raw) { (void)(*ws)->WriteText(raw, 5s); };
  if (Getenv("FAKE_TERMINAL") == "gone") {
    send(R"({"jsonrpc":"2.0","method":"fake/quit"})");
    while ((*ws)->Read()) {
    }
    auto again = net::DialWebSocket(Context::Background(), url, dial);
    if (!again) return 1;
    auto r = (*again)->Read();
    auto status = (*again)->PeerCloseStatus();
    appendTo("close.txt",
             status ? std::to_string(status->code) + " " + status->reason : "no close frame");
    return 0;
  }
  send(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"fake","version":"1"}}})");
  // The numbers are written as a careless encoder would not write them again.
  send(
      R"({"jsonrpc":"2.0","id":2.0,"method":"thread/start","params":{"cwd":"/w","developerInstructions":"Be brief.","n":12345678901234567890123,"config":{"profile":" work ","profiles.work.model":"o3","features":{"shell_snapshot":true,"web_search":true},"features.shell_snapshot":true,"shell_environment_policy.inherit":"none","model_context_window":1.50e3}}})");
  send(R"({"jsonrpc":"2.0","id":3,"method":"turn/list","params":{"limit":1e2}})");
  bool started = false;
  for (;;) {
    auto msg = (*ws)->Read();
    if (!msg) return 1;
    appendTo("downstream.jsonl", *msg);
    Json j = Json::parse(*msg, nullptr, false);
    if (!j.is_object()) continue;
    if (!started && j.value("method", "") == "thread/started") {
      started = true;
      send(
          R"({"jsonrpc":"2.0","id":4,"method":"turn/start","params":{"threadId":"th-1","input":[{"type":"text","text":"fix the bug"}]}})");
    } else if (j.value("method", "") == "item/tool/requestUserInput") {
      send(R"({"jsonrpc":"2.0","id":90,"result":{"answers":{"q1":{"answers":["a.txt"]}}}})");
    } else if (j.value("method", "") == "turn/completed") {
      break;
    }
  }
  (*ws)->Close();
  // The closing hint repeats the command line it was given, as Codex's does.
  std::cout << "To continue this session, run codex --remote " << url << " --remote-auth-token-env "
            << arg(args, "--remote-auth-token-env") << " resume th-1" << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const auto& a : args) {
    if (a == "app-server") return appServer(args);
  }
  for (const auto& a : args) {
    if (a == "--remote") return terminal(args);
  }
  std::cerr << "fake-codex: neither app-server nor --remote" << std::endl;
  return 2;
}
