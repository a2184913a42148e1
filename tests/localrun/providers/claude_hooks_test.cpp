#include "localrun/providers/claude_hooks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <sstream>

#include "base/fs.h"
#include "localrun/providers/claude_launch.h"
#include "net/http_client.h"
#include "support/temp_home.h"

namespace tavix::localrun {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(ClaudeHookSettings, HooksNameTheSecretFileNeverTheSecret) {
  testsupport::TempHome tmp;
  auto s = writeClaudeHookSettings(4321, false, "/opt/it's/tavix", tmp.Path());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(modeOf(s->dir), 0700u);
  EXPECT_EQ(modeOf(s->settingsPath), 0600u);
  EXPECT_EQ(modeOf(s->secretPath), 0600u);
  EXPECT_EQ(PathDir(s->secretPath), s->dir);
  EXPECT_EQ(PathBase(s->dir).rfind("tavix-claude-hooks-", 0), 0u);
  auto text = ReadFile(s->settingsPath);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find(s->secret), std::string::npos);
  EXPECT_EQ(*ReadFile(s->secretPath), s->secret);
  Json j = Json::parse(*text);
  std::string cmd = j["hooks"]["SessionStart"][0]["hooks"][0]["command"];
  EXPECT_EQ(cmd, "'/opt/it'\\''s/tavix' __claude-session-hook --port 4321 --secret-file '" + s->secretPath +
                     "' --event session-start");
  EXPECT_EQ(j["hooks"]["SessionStart"][0]["matcher"], "*");
  EXPECT_FALSE(j["hooks"].contains("PostToolUse"));
  EXPECT_EQ(text->substr(0, 14), "{\n  \"hooks\": {");
  s->Remove();
  EXPECT_FALSE(PathExists(s->dir));

  auto plan = writeClaudeHookSettings(1, true, "/t", tmp.Path());
  ASSERT_TRUE(plan);
  Json pj = Json::parse(*ReadFile(plan->settingsPath));
  EXPECT_EQ(pj["hooks"]["PostToolUse"][0]["matcher"], "ExitPlanMode");
  EXPECT_EQ(pj["hooks"]["PostToolUse"][0]["hooks"][0]["timeout"], 3600);
  EXPECT_NE(plan->secret, s->secret);
  plan->Remove();
  EXPECT_EQ(writeClaudeHookSettings(1, false, "", tmp.Path()).error().Message(), "cannot find executable path");
}

// A receiver with a recorded session handler and the secret set.
class HookServerTest : public ::testing::Test {
 protected:
  // The session handler runs on the receiver's connection threads and records into
  // the members below, which are destroyed before `server` would be: stop it first.
  ~HookServerTest() override { server.reset(); }
  void SetUp() override {
    auto s = startClaudeSessionHookServer(
        [this](const claudeSessionHookPayload& p) {
          std::lock_guard lock(mu);
          sessions.push_back(p);
        },
        {});
    ASSERT_TRUE(s);
    server = std::move(*s);
    server->SetSecret("sekrit");
    secretFile = tmp.Join("secret");
    ASSERT_FALSE(WriteFileAtomic(secretFile, "sekrit\n", 0600));
  }
  Result<net::HttpResponse> send(const std::string& method, const std::string& route, const std::string& body,
                                 const std::string& secret) {
    net::HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(server->Port()) + route;
    if (!secret.empty()) req.headers.Set(kClaudeHookSecretHeader, secret);
    req.body = body;
    return net::HttpClient(std::chrono::seconds(10)).Do(Context::Background(), req);
  }
  Error forward(const std::string& event, const std::string& input, std::string* out = nullptr, int port = -1) {
    std::istringstream in(input);
    std::ostringstream o;
    Error err = runClaudeHookForwarder(Context::Background(), port < 0 ? server->Port() : port, event, secretFile, in, o);
    if (out) *out = o.str();
    return err;
  }
  testsupport::TempHome tmp;
  std::unique_ptr<claudeSessionHookServer> server;
  std::string secretFile;
  std::mutex mu;
  std::vector<claudeSessionHookPayload> sessions;
};

TEST_F(HookServerTest, RoutesAnswerAsTheProtocolSaysAndRequireTheSecret) {
  struct Case {
    std::string method, route, body, secret;
    int status;
    std::string reply;
  } cases[] = {
      {"POST", "/hook/session-start", R"({"session_id":"abc"})", "", 401, "unauthorized\n"},
      {"POST", "/hook/session-start", R"({"session_id":"abc"})", "wrong", 401, "unauthorized\n"},
      {"GET", "/hook/session-start", "", "sekrit", 405, "method not allowed\n"},
      {"POST", "/hook/session-start", "[1]", "sekrit", 400, "invalid hook payload\n"},
      {"POST", "/hook/plan-handoff", "\"x\"", "sekrit", 400, "invalid hook payload\n"},
      {"POST", "/hook/plan-handoff", R"({"plan":"p"})", "sekrit", 200, "{}"},
      {"POST", "/hook/other", "{}", "sekrit", 404, ""},
      {"POST", "/hook/session-start", R"({"sessionId":"abc","transcriptPath":"/t.jsonl","CWD":"/w"})", "sekrit", 200,
       R"({"ok":true})"},
  };
  for (const auto& c : cases) {
    auto r = send(c.method, c.route, c.body, c.secret);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, c.status) << c.route << " " << c.body;
    // A peer without the secret keeps no connection (another local user could hold
    // them all); the others stay kept alive.
    EXPECT_EQ(r->headers.Get("Connection") == "close", c.status == 401) << c.route << " " << c.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(r->body, c.reply) << c.route << " " << c.body;
    }
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].SessionID, "abc");
  EXPECT_EQ(sessions[0].TranscriptPath, "/t.jsonl");
  EXPECT_EQ(sessions[0].Cwd, "/w");
}

TEST_F(HookServerTest, ForwarderSendsTheHookInputWithTheSecret) {
  ASSERT_FALSE(forward("session-start", "  "));  // blank input goes as {}
  ASSERT_FALSE(forward("", R"({"session_id":"s2"})"));
  std::string out;
  ASSERT_FALSE(forward("plan-handoff", R"({"plan":"x"})", &out));
  EXPECT_EQ(out, "{}");
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[1].SessionID, "s2");
  }
  EXPECT_EQ(forward("session-start", "[]").Message(),
            "Claude hook receiver returned 400 Bad Request: invalid hook payload");
  EXPECT_EQ(forward("session-start", "{}", nullptr, 0).Message(), "missing Claude hook receiver port");
  EXPECT_EQ(forward(" bogus ", "{}").Message(), "unsupported Claude hook event \"bogus\"");
  ASSERT_FALSE(WriteFileAtomic(secretFile, "other", 0600));
  EXPECT_EQ(forward("session-start", "{}").Message(), "Claude hook receiver returned 401 Unauthorized: unauthorized");

  int port = server->Port();
  server->Close();
  EXPECT_FALSE(forward("session-start", "{}", nullptr, port));  // the run is over: silent
  EXPECT_TRUE(forward("plan-handoff", "{}", nullptr, port));
}

TEST(ClaudePlanHook, ModeSourceKeyAndPlan) {
  struct ModeCase {
    const char* json;
    const char* want;
  } modes[] = {
      {R"({"tool_input":{"clearContext":true}})", "native_clear"},
      {R"({"mode":"Start fresh"})", "native_clear"},
      {R"({"toolResponse":{"selection":"new context please"}})", "native_clear"},
      {R"({"tool_input":{"clearContext":"true"}})", "current_context"},
      {R"({})", "current_context"},
  };
  for (const auto& c : modes) EXPECT_EQ(claudePlanModeFromHook(Json::parse(c.json)), c.want) << c.json;

  EXPECT_EQ(claudePlanFromHook(Json::parse(R"({"plan":"outer","tool_input":{"plan":"  inner  "}})")), "inner");
  EXPECT_EQ(claudePlanFromHook(Json::parse(R"({"proposedPlan":"outer","tool_response":{"plan":" "}})")), "outer");

  auto payload = [](const char* json) { return *parseClaudePlanHandoffHookPayload(json); };
  EXPECT_EQ(claudePlanHookSourceKey(payload(R"({"session_id":"abc","tool_use_id":"toolu_1"})")),
            "claude-hook:abc:plan:toolu_1");
  std::string a = claudePlanHookSourceKey(payload(R"({"plan":"A"})"));
  EXPECT_EQ(a.rfind("claude-hook:session:plan:", 0), 0u);
  EXPECT_EQ(a.size(), std::string("claude-hook:session:plan:").size() + 16);
  EXPECT_EQ(a, claudePlanHookSourceKey(payload(R"({"plan":" A "})")));
  EXPECT_NE(a, claudePlanHookSourceKey(payload(R"({"plan":"B"})")));
}

TEST(ClaudeLaunch, ArgumentsAndPrompt) {
  EXPECT_EQ(validateClaudeLocalRunArgs({"--settings", "x.json"}).Message(),
            "tavix manages Claude --settings automatically; remove --settings from the command");
  EXPECT_EQ(validateClaudeLocalRunArgs({"-p", "--settings=x.json"}).Message(),
            "tavix manages Claude --settings automatically; remove --settings=x.json from the command");
  EXPECT_FALSE(validateClaudeLocalRunArgs({"--setting", "x"}));
  EXPECT_FALSE(validateClaudeLocalRunArgs({"-s"}));

  using V = std::vector<std::string>;
  EXPECT_EQ(claudeLocalRunChildArgs({"claude", "--model", "x"}, "/s.json", "P", false),
            (V{"claude", "--model", "x", "--settings", "/s.json", "--append-system-prompt", "P"}));
  EXPECT_EQ(claudeLocalRunChildArgs({"claude"}, "/s.json", "P", true),
            (V{"claude", "--settings", "/s.json", "--append-system-prompt", "P", "--permission-mode", "plan"}));
  EXPECT_EQ(claudeLocalRunChildArgs({"claude", "--permission-mode", "acceptEdits"}, "/s", " ", true),
            (V{"claude", "--permission-mode", "acceptEdits", "--settings", "/s"}));
  EXPECT_EQ(claudeLocalRunChildArgs({"claude", "--permission-mode=default"}, "/s", "P", true).back(), "P");

  std::string p = claudeLocalRunSystemPrompt(" iss-1 ");
  EXPECT_EQ(p.rfind("Tavix local run context:\n", 0), 0u);
  EXPECT_NE(p.find("Bound Tavix issue ID: iss-1\n\n"), std::string::npos);
  EXPECT_NE(p.find("- Get issue comments: tavix issue comment list iss-1 --output json\n\n"), std::string::npos);
  EXPECT_NE(claudeLocalRunSystemPrompt("").find("No bound Tavix issue ID was provided"), std::string::npos);
}

}  // namespace
}  // namespace tavix::localrun
