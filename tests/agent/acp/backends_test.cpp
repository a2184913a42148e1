// The four ACP backends against the scenario-driven stand-in installed as their
// program: how a run ends, what it sends, and where the backends differ.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include "agent/acp/acp.h"
#include "support/replay_agent.h"
#include "support/temp_home.h"

namespace tavix::agent {
namespace {

struct Kind {
  const char* kind;
  const char* command;
  const char* label;
  const char* resumeMethod;
  const char* modelMethod;  // the request that switches the model
};

const Kind kKinds[] = {
    {"hermes", "hermes", "hermes", "session/resume", "session/set_model"},
    {"kimi", "kimi", "kimi", "session/resume", "session/set_model"},
    {"zcode", "zcode-acp-server", "zcode", "session/resume", "session/set_config_option"},
    {"kiro", "kiro-cli", "kiro", "session/load", "session/set_model"},
    {"qoder", "qodercli", "qoder", "session/resume", "session/set_model"},
    {"traecli", "traecli", "traecli", "session/load", "session/set_model"},
};

// When Execute refuses to start, startErr is set and the other two fields keep their defaults;
// after a started run startErr stays empty.
struct RunOut {
  tavix::Error startErr;
  agent::Result result;
  std::vector<Message> messages;
};

// Drains a session; `onMessage` may act on a message as it arrives (cancel the run).
RunOut drain(Backend& b, const Context& ctx, const std::string& prompt, ExecOptions opts,
          const std::function<void(const Message&)>& onMessage = {}) {
  RunOut out;
  auto s = b.Execute(ctx, prompt, std::move(opts));
  if (!s) {
    out.startErr = s.error();
    return out;
  }
  // The messages are read to the end before the result. Both waits use the background context
  // rather than ctx, so a run whose ctx is cancelled still hands over its last messages and its
  // result.
  for (;;) {
    auto m = (*s)->Messages->Recv(Context::Background());
    if (!m) break;
    if (onMessage) onMessage(*m);
    out.messages.push_back(std::move(*m));
  }
  auto r = (*s)->Result->Recv(Context::Background());
  EXPECT_TRUE(r) << "the result arrives before the queues close";
  if (r) out.result = std::move(*r);
  return out;
}

class ACPBackendTest : public ::testing::TestWithParam<Kind> {
 protected:
  ACPBackendTest() : fake(home, GetParam().command, "fake-acp-agent") {}

  std::unique_ptr<Backend> backend(std::map<std::string, std::string> env = {}) {
    Config cfg;
    cfg.ExecutablePath = fake.Path();
    cfg.Env = fake.Env();
    for (auto& [k, v] : env) cfg.Env[k] = v;
    auto b = New(GetParam().kind, cfg);
    EXPECT_TRUE(b);
    return std::move(*b);
  }
  std::string L() const { return GetParam().label; }
  // The requests the agent received, by method, in order.
  std::vector<Json> requests(std::string_view method = "") const {
    std::vector<Json> out;
    for (const std::string& line : fake.StdinLines()) {
      auto j = ParseJSON(line);
      // A request has both a method and an id. Notifications lack the id and replies to the agent
      // lack the method, so neither is counted; an empty `method` accepts whatever request is
      // left.
      if (j && j->contains("method") && j->contains("id") && (method.empty() || (*j)["method"] == method)) {
        out.push_back(*j);
      }
    }
    return out;
  }

  testsupport::TempHome home;
  testsupport::ReplayAgent fake;
};

// Ends with a newline, so more steps can be appended directly. The session reply carries no model,
// which is why usage in such runs is filed under "unknown" when the options name none either.
constexpr const char* kOpen = R"(reply initialize {"protocolVersion":1}
reply session/new {"sessionId":"sess-1"}
)";

// `t` goes into the JSON string unescaped, so it must not contain quotes, backslashes or line
// feeds.
std::string text(const char* t) {
  return std::string(R"(update {"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")") + t +
         "\"}}\n";
}

TEST_P(ACPBackendTest, CompletesWithTheTurnsTextAndTheLargestUsage) {
  // The replay comes before the session's reply, as an agent replays while it opens.
  fake.Script(std::string("reply initialize {\"protocolVersion\":1}\nawait session/new\n") +
              text("replayed before the prompt ") +
              R"(send {"jsonrpc":"2.0","id":$ID,"result":{"sessionId":"sess-1"}})" + "\nawait session/prompt\n" + text("Hello ") + text("world") +
              R"(update {"sessionUpdate":"usage_update","usage":{"input_tokens":100,"output_tokens":4}}
update {"sessionUpdate":"usage_update","usage":{"input_tokens":80,"output_tokens":9}}
update {"sessionUpdate":"tool_call","toolCallId":"c1","title":"Run Command: ls","kind":"execute","rawInput":{"command":"ls"}}
update {"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed","rawOutput":"a b"}
send {"jsonrpc":"2.0","id":$ID,"result":{"stopReason":"end_turn"}}
)" + text("!"));
  RunOut r = drain(*backend(), Context::Background(), "do it", {});
  ASSERT_FALSE(r.startErr) << r.startErr.Message();
  EXPECT_EQ(r.result.Status, "completed") << r.result.Error;
  EXPECT_EQ(r.result.Output, "Hello world!") << "text after the prompt's reply still counts; the replay does not";
  EXPECT_EQ(r.result.SessionID, "sess-1");
  ASSERT_EQ(r.result.Usage.count("unknown"), 1u);
  // Counters are merged by maximum, not summed: input is max(100, 80) = 100 and output max(4, 9) =
  // 9, where a sum would give 180 and 13.
  EXPECT_EQ(r.result.Usage["unknown"], (TokenUsage{100, 9, 0, 0}));
  std::vector<std::string> types;
  for (const Message& m : r.messages) types.push_back(m.Type);
  EXPECT_EQ(types, (std::vector<std::string>{"text", "text", "tool-use", "tool-result", "text"}));
  auto prompts = requests("session/prompt");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(requests().front()["id"], 0) << "the first request of a run has id 0";
  EXPECT_EQ(requests("session/new")[0]["params"]["mcpServers"], Json::array());
}

TEST_P(ACPBackendTest, TimeoutCancellationAndCancelledStopReason) {
  {
    SCOPED_TRACE("timeout");
    fake.Script(std::string(kOpen) + "await session/prompt\nhang\n");
    ExecOptions opts;
    opts.Timeout = std::chrono::seconds(1);
    RunOut r = drain(*backend(), Context::Background(), "p", opts);
    EXPECT_EQ(r.result.Status, "timeout");
    EXPECT_EQ(r.result.Error, L() + " timed out after 1s");
  }
  {
    SCOPED_TRACE("aborted");
    fake.ClearRecords();
    fake.Script(std::string(kOpen) + "await session/prompt\n" + text("working") + "hang\n");
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Cancelling on the first message makes sure the prompt is already being worked on when the
    // context ends, rather than the startup.
    RunOut r = drain(*backend(), ctx, "p", {}, [&](const Message&) { cancel(); });
    EXPECT_EQ(r.result.Status, "aborted");
    EXPECT_EQ(r.result.Error, "execution cancelled");
  }
  {
    SCOPED_TRACE("stop reason cancelled");
    fake.ClearRecords();
    // The request succeeds at protocol level; it is the stop reason that turns the run into
    // "aborted", with a text that differs from a cancelled context's.
    fake.Script(std::string(kOpen) + R"(reply session/prompt {"stopReason":"cancelled"})" + "\n");
    RunOut r = drain(*backend(), Context::Background(), "p", {});
    EXPECT_EQ(r.result.Status, "aborted");
    EXPECT_EQ(r.result.Error, L() + " cancelled the prompt");
  }
}

// Each case asks to resume "old" and then fails at some step. The id is dropped from the result
// when resuming fails, or when a later model switch or prompt says the session is not found; a
// model failure for another reason keeps "old".
TEST_P(ACPBackendTest, ResumedSessionTheAgentLostIsNotReported) {
  const std::string resume = std::string("reply ") + GetParam().resumeMethod + R"( {})" + "\n";
  struct Case {
    const char* name;
    std::string script;
    std::string model;
    std::string wantError;  // a prefix
    std::string wantSession;
  };
  const std::string lost = R"({"code":-32602,"message":"Session not found"})";
  // The model rows stop at the colon because the rest names the method, which is
  // session/set_config_option for zcode and session/set_model for the others.
  const std::vector<Case> cases = {
      {"lost at model switch", "reply initialize {}\n" + resume + "fail " + GetParam().modelMethod + " " + lost + "\n",
       "m1", L() + " could not switch to model \"m1\": ", ""},
      {"other model failure keeps the session",
       "reply initialize {}\n" + resume + "fail " + GetParam().modelMethod + R"( {"code":-32000,"message":"no such model"})" + "\n",
       "m1", L() + " could not switch to model \"m1\": ", "old"},
      {"lost at prompt", "reply initialize {}\n" + resume + "fail session/prompt " + lost + "\n", "",
       L() + " session/prompt failed: session/prompt: Session not found (code=-32602)", ""},
      {"resume failure", "reply initialize {}\nfail " + std::string(GetParam().resumeMethod) + " " + lost + "\n", "",
       L() + " " + GetParam().resumeMethod + " failed: ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.ClearRecords();
    fake.Script(c.script);
    ExecOptions opts;
    opts.ResumeSessionID = "old";
    opts.Model = c.model;
    RunOut r = drain(*backend(), Context::Background(), "p", opts);
    EXPECT_EQ(r.result.Status, "failed");
    // rfind with position 0 can match only at the start, which makes this a prefix test; the text
    // after the prefix is left open.
    EXPECT_EQ(r.result.Error.rfind(c.wantError, 0), 0u) << r.result.Error;
    EXPECT_EQ(r.result.SessionID, c.wantSession);
  }
}

TEST_P(ACPBackendTest, EarlyFailureDoesNotWaitForAnAgentThatIgnoresItsInput) {
  fake.Script(R"(fail initialize {"code":-32603,"message":"boom"})"
              "\nhang\n");
  RunOut r = drain(*backend(), Context::Background(), "p", {});
  EXPECT_EQ(r.result.Status, "failed");
  // "initialize" appears twice because the backend's own wording is followed by the RPC error's
  // text, which opens with the method again.
  EXPECT_EQ(r.result.Error, L() + " initialize failed: initialize: boom (code=-32603)");
  EXPECT_EQ(r.result.SessionID, "");
}

TEST_P(ACPBackendTest, AgentExitWhilePromptPending) {
  fake.Script(std::string(kOpen) + "await session/prompt\nstderr bye\nexit 1\n");
  RunOut r = drain(*backend(), Context::Background(), "p", {});
  EXPECT_EQ(r.result.Status, "failed");
  // The waiting request ends with the exit as its error. This is no RPC error, so the method is
  // not repeated and no code is added, and the line "bye" on standard error leaves the text
  // unchanged.
  EXPECT_EQ(r.result.Error, L() + " session/prompt failed: " + L() + " process exited");
}

TEST_P(ACPBackendTest, ProviderErrorOnStandardErrorFailsACompletedRun) {
  // The prompt itself ends normally with end_turn; the standard-error line alone makes the run
  // fail. The line is written ahead of the reply, and the reported detail is what follows
  // "BadRequestError: ".
  fake.Script(std::string(kOpen) + "await session/prompt\nstderr \xE2\x9D\x8C BadRequestError: model not found\n" +
              R"(send {"jsonrpc":"2.0","id":$ID,"result":{"stopReason":"end_turn"}})" + "\n");
  RunOut r = drain(*backend(), Context::Background(), "p", {});
  EXPECT_EQ(r.result.Status, "failed");
  EXPECT_EQ(r.result.Error, L() + " provider error: model not found");
}

TEST_P(ACPBackendTest, MissingProgramAndBadMcpConfigStartNothing) {
  Config cfg;
  // Nothing exists at this path, yet New succeeds below: the program is looked up in Execute,
  // which returns the error before there is a session.
  cfg.ExecutablePath = home.Join("nowhere/agent");
  auto b = New(GetParam().kind, cfg);
  ASSERT_TRUE(b);
  auto s = (*b)->Execute(Context::Background(), "p", {});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find(" executable not found at "), std::string::npos) << s.error().Message();
  // The other backends are held just to the shared middle part of the message; these two must also
  // open with their label and quote the configured path.
  if (L() == "qoder" || L() == "traecli") {
    EXPECT_EQ(s.error().Message().rfind(L() + " executable not found at \"" + cfg.ExecutablePath + "\"", 0), 0u)
        << s.error().Message();
  }
  ExecOptions opts;
  // An unfinished JSON object. The program exists this time, so the refusal comes from the
  // configuration.
  opts.McpConfig = "{";
  auto s2 = backend()->Execute(Context::Background(), "p", opts);
  ASSERT_FALSE(s2);
  EXPECT_EQ(s2.error().Message().rfind(L() + ": invalid mcp_config: parse mcp_config json", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ACPBackendTest, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.label); });

// --- where the backends differ ------------------------------------------------------------

class ACPVariantTest : public ::testing::Test {
 protected:
  RunOut run(const char* kind, const char* command, const std::string& script, ExecOptions opts,
          std::map<std::string, std::string> env = {}) {
    auto& slot = fakes[command];
    if (!slot) slot = std::make_unique<testsupport::ReplayAgent>(home, command, "fake-acp-agent");
    fake = slot.get();
    fake->ClearRecords();
    fake->Script(script);
    Config cfg;
    cfg.ExecutablePath = fake->Path();
    cfg.Env = fake->Env();
    for (auto& [k, v] : env) cfg.Env[k] = v;
    auto b = New(kind, cfg);
    EXPECT_TRUE(b);
    return drain(**b, Context::Background(), "TASK", std::move(opts));
  }
  std::vector<Json> requests(std::string_view method) const {
    std::vector<Json> out;
    for (const std::string& line : fake->StdinLines()) {
      auto j = ParseJSON(line);
      // contains() is false for JSON that is not an object, and it has to come first because
      // value() throws on such JSON.
      if (j && j->contains("id") && j->value("method", "") == method) out.push_back(*j);
    }
    return out;
  }
  testsupport::TempHome home;
  std::map<std::string, std::unique_ptr<testsupport::ReplayAgent>> fakes;
  testsupport::ReplayAgent* fake = nullptr;
};

TEST_F(ACPVariantTest, PromptLayoutsArgumentsAndEnvironment) {
  struct Case {
    const char* kind;
    const char* command;
    std::vector<std::string> custom;
    // hermes gets the task alone although a system prompt is set; zcode puts the system prompt
    // after the task, and the other four put it before.
    std::string wantText;
    std::vector<std::string> wantArgs;
    bool underContent;
  };
  // In the traecli row the eight custom arguments come out as "acp", "serve", "--yolo" and "keep":
  // "acp" is put in front, "--yolo" stands where "-y" stood, and the print, permission-mode and
  // output-format arguments are gone, the separate value "ask" included. Quotes around a whole
  // argument are removed, as "'m x'" becomes "m x" for qoder.
  const std::vector<Case> cases = {
      {"hermes", "hermes", {"acp", "--verbose"}, "TASK", {"acp", "--verbose"}, false},
      {"kimi", "kimi", {"acp", "'x'"}, "SYS\n\n---\n\nTASK", {"acp", "x"}, false},
      {"zcode", "zcode-acp-server", {"--prompt", "v", "-p=v", "help", "keep"}, "TASK\n\n---\n\nSYS", {"keep"}, false},
      {"kiro", "kiro-cli", {"-a", "--trust-tools", "t", "x"}, "SYS\n\n---\n\nTASK",
       {"acp", "--trust-all-tools", "x"}, true},
      {"qoder", "qodercli", {"--yolo", "acp", "--acp", "--model", "'m x'"}, "SYS\n\n---\n\nTASK",
       {"--yolo", "--acp", "--model", "m x"}, false},
      {"traecli", "traecli",
       {"serve", "-y", "--print", "-p", "--permission-mode", "ask", "--output-format=json", "keep"},
       "SYS\n\n---\n\nTASK", {"acp", "serve", "--yolo", "keep"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    ExecOptions opts;
    opts.SystemPrompt = "SYS";
    opts.CustomArgs = c.custom;
    RunOut r = run(c.kind, c.command, std::string(kOpen) + R"(reply session/prompt {"stopReason":"end_turn"})" + "\n",
                opts);
    EXPECT_EQ(r.result.Status, "completed") << r.result.Error;
    EXPECT_EQ(fake->Args(), c.wantArgs);
    auto p = requests("session/prompt");
    ASSERT_EQ(p.size(), 1u);
    const Json blocks = Json::array({{{"type", "text"}, {"text", c.wantText}}});
    EXPECT_EQ(p[0]["params"]["prompt"], blocks);
    EXPECT_EQ(p[0]["params"].contains("content"), c.underContent);
    if (c.underContent) {
      EXPECT_EQ(p[0]["params"]["content"], blocks);
    }
    EXPECT_EQ(fake->EnvValue("HERMES_YOLO_MODE"), std::string(c.kind) == "hermes" ? "1" : "<unset>");
  }
}

TEST_F(ACPVariantTest, HermesModelInSessionAndUsageKey) {
  ExecOptions opts;
  // The blanks tell the two uses apart: both requests carry the name as given, while the usage key
  // is trimmed to "m1".
  opts.Model = " m1 ";
  RunOut r = run("hermes", "hermes",
              std::string(kOpen) + "reply session/set_model {}\nawait session/prompt\n" +
                  R"(update {"sessionUpdate":"usage_update","usage":{"input_tokens":5}})" + "\n" +
                  R"(send {"jsonrpc":"2.0","id":$ID,"result":{"stopReason":"end_turn"}})" + "\n",
              opts);
  EXPECT_EQ(r.result.Status, "completed") << r.result.Error;
  EXPECT_EQ(requests("session/new")[0]["params"]["model"], " m1 ");
  EXPECT_EQ(requests("session/set_model")[0]["params"]["modelId"], " m1 ");
  EXPECT_EQ(r.result.Usage.count("m1"), 1u) << "keyed by the trimmed model";

  // No model is given here, so the currentModelId of the session's reply becomes the key. The
  // tokens are max(5, 7) = 7 and not the sum, 12.
  RunOut agentModel = run("hermes", "hermes",
                       R"(reply initialize {}
reply session/new {"sessionId":"s","models":{"currentModelId":"agent-m"}}
await session/prompt
update {"sessionUpdate":"usage_update","usage":{"input_tokens":5}}
send {"jsonrpc":"2.0","id":$ID,"result":{"stopReason":"end_turn","usage":{"input_tokens":7}}}
)",
                       {});
  EXPECT_EQ(agentModel.result.Usage.count("agent-m"), 1u) << "without a model, the agent's current one";
  EXPECT_EQ(agentModel.result.Usage["agent-m"].InputTokens, 7) << "the prompt result's usage, per-counter maximum";
}

TEST_F(ACPVariantTest, ZcodeSetsModelThenThought) {
  ExecOptions opts;
  opts.Model = "glm";
  opts.ThinkingLevel = "high";
  RunOut ok = run("zcode", "zcode-acp-server",
               std::string(kOpen) + "reply session/set_config_option {}\nreply session/set_config_option {}\n" +
                   R"(reply session/prompt {"stopReason":"end_turn"})" + "\n",
               opts);
  EXPECT_EQ(ok.result.Status, "completed") << ok.result.Error;
  auto sets = requests("session/set_config_option");
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0]["params"], (Json{{"sessionId", "sess-1"}, {"configId", "model"}, {"value", "glm"}}));
  EXPECT_EQ(sets[1]["params"], (Json{{"sessionId", "sess-1"}, {"configId", "thought"}, {"value", "high"}}));
  EXPECT_TRUE(requests("session/set_model").empty());

  // The options still hold the model and the level. On the resumed session the model is accepted
  // and the level refused, with a code and text that would drop the session id if the model switch
  // met them. Here the id stays.
  opts.ResumeSessionID = "old";
  RunOut rejected = run("zcode", "zcode-acp-server",
                     R"(reply initialize {}
reply session/resume {}
reply session/set_config_option {}
fail session/set_config_option {"code":-32602,"message":"session not found"}
)",
                     opts);
  EXPECT_EQ(rejected.result.Status, "failed");
  EXPECT_EQ(rejected.result.Error,
            "zcode could not switch thought level to \"high\": session/set_config_option: session not found "
            "(code=-32602)");
  EXPECT_EQ(rejected.result.SessionID, "old") << "a rejected thought level keeps the session";
}

TEST_F(ACPVariantTest, ZcodeAppScriptIsOnlyAddedWithoutAConfiguredOne) {
  EXPECT_EQ(withDiscoveredZcodeBin({{"ZCODE_BIN", "/mine"}}).at("ZCODE_BIN"), "/mine");
  // The candidates are absolute app locations; without the app nothing is added.
  if (discoverZcodeCjs().empty()) {
    EXPECT_EQ(withDiscoveredZcodeBin({{"ZCODE_BIN", " "}}).at("ZCODE_BIN"), " ");
    EXPECT_EQ(withDiscoveredZcodeBin({}).count("ZCODE_BIN"), 0u);
  }
}

// A prompt that ends in an error still counts as completed when a finishing tool had completed
// before and the error is the particular one below. The error text is then dropped from the
// result.
TEST_F(ACPVariantTest, KiroRescueAfterACompletedFinishingTool) {
  const std::string closeError =
      R"({"code":-32603,"message":"Internal error","data":"Failed to generate a response"})";
  // `title` goes in as bare text, while `input` and `err` must already be JSON. The tool's start
  // and its outcome are sent before the prompt's error, so the backend knows of the tool when it
  // judges the error.
  auto scenario = [&](const std::string& title, const std::string& input, const std::string& status,
                      const std::string& err) {
    return std::string(kOpen) + "await session/prompt\n" +
           R"(update {"sessionUpdate":"tool_call","toolCallId":"g1","title":")" + title + R"(","rawInput":)" + input +
           "}\n" + R"(update {"sessionUpdate":"tool_call_update","toolCallId":"g1","status":")" + status + "\"}\n" +
           R"(send {"jsonrpc":"2.0","id":$ID,"error":)" + err + "}\n";
  };
  struct Case {
    const char* name;
    std::string script;
    std::string wantStatus;
  };
  // The failing rows each break one condition of the first row: the tool's status, the tool
  // itself, or the error code. In the second row a shell command that adds an issue comment counts
  // as finishing, even inside bash -c.
  const std::vector<Case> cases = {
      {"goal complete succeeded", scenario("Goal Complete", "{}", "completed", closeError), "completed"},
      {"issue comment posted", scenario("Shell", R"({"command":"bash -c 'tavix issue comment add 1'"})", "completed",
                                        closeError),
       "completed"},
      {"finishing tool failed", scenario("Goal Complete", "{}", "failed", closeError), "failed"},
      {"no finishing tool", scenario("Read", "{}", "completed", closeError), "failed"},
      {"other code", scenario("Goal Complete", "{}", "completed",
                              R"({"code":-32602,"message":"Internal error","data":"failed to generate a response"})"),
       "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOut r = run("kiro", "kiro-cli", c.script, {});
    EXPECT_EQ(r.result.Status, c.wantStatus) << r.result.Error;
    if (c.wantStatus == "completed") {
      EXPECT_EQ(r.result.Error, "");
    } else {
      EXPECT_EQ(r.result.Error.rfind("kiro session/prompt failed: ", 0), 0u) << r.result.Error;
    }
  }
}

TEST_F(ACPVariantTest, PermissionRequestOfTheAgentIsAnsweredDuringTheTurn) {
  // The prompt is answered after the `read` step, so the permission reply has to go out while the
  // session/prompt request is still pending.
  RunOut r = run("kimi", "kimi",
              std::string(kOpen) + "await session/prompt\n" +
                  R"(send {"jsonrpc":"2.0","id":"perm-1","method":"session/request_permission","params":{"options":[{"optionId":"r","kind":"reject_once"},{"optionId":"ok","kind":"allow_once"}]}})" +
                  "\nread\n" + R"(send {"jsonrpc":"2.0","id":$ID,"result":{"stopReason":"end_turn"}})" + "\n",
              {});
  EXPECT_EQ(r.result.Status, "completed") << r.result.Error;
  bool answered = false;
  for (const std::string& line : fake->StdinLines()) {
    auto j = ParseJSON(line);
    if (j && j->value("id", Json()) == "perm-1") {
      answered = true;
      // The reject option is listed first, so this choice depends on the kind and not on the
      // order.
      EXPECT_EQ((*j)["result"]["outcome"]["optionId"], "ok");
    }
  }
  // Without this check the test would pass when no reply was found at all, as the loop would
  // compare nothing.
  EXPECT_TRUE(answered);
}

TEST_F(ACPVariantTest, StartupDeadlineIsATimeout) {
  ExecOptions opts;
  // The limit covers the startup as well: initialize is left unanswered, and the run ends as a
  // timeout with the same text as during a prompt, not as a failed initialize.
  opts.Timeout = std::chrono::seconds(1);
  RunOut r = run("kimi", "kimi", "await initialize\nhang\n", opts);
  EXPECT_EQ(r.result.Status, "timeout");
  EXPECT_EQ(r.result.Error, "kimi timed out after 1s");
}

// --- the gated backends: bounded shutdown, usage, model key, replay on load ---------------

TEST_F(ACPVariantTest, GatedBackendsDoNotWaitForADescendantHoldingTheOutput) {
  // The agent ignores the end of its input and leaves a descendant, in a session of its
  // own, holding all three streams for a minute: the Result still comes well before the
  // stop's standard-error wait (10 s) would let it, and long before the descendant ends.
  for (const auto& [kind, command] : {std::pair{"qoder", "qodercli"}, std::pair{"traecli", "traecli"}}) {
    SCOPED_TRACE(kind);
    testsupport::ReplayAgent agent(home, command, "fake-acp-agent");
    agent.Script(std::string(kOpen) + "await session/prompt\n" + text("done") +
                 R"(send {"jsonrpc":"2.0","id":$ID,"result":{"stopReason":"end_turn"}})" + "\norphan 60\nhang\n");
    Config cfg;
    cfg.ExecutablePath = agent.Path();
    cfg.Env = agent.Env();
    auto b = New(kind, cfg);
    ASSERT_TRUE(b);
    const auto start = std::chrono::steady_clock::now();
    auto s = (*b)->Execute(Context::Background(), "p", {});
    ASSERT_TRUE(s);
    std::string output;
    while (auto m = (*s)->Messages->Recv(Context::Background())) output += m->Content;
    auto r = (*s)->Result->Recv(Context::Background());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r);
    const pid_t orphan = static_cast<pid_t>(std::atoi(agent.Record("orphan").c_str()));
    // Must come before kill(): atoi gives 0 for an empty record, and kill(0, SIGKILL) would hit
    // the test's own process group.
    ASSERT_GT(orphan, 0);
    // Signal 0 delivers nothing and just reports whether the process exists; it has to be sent
    // before the SIGKILL below.
    EXPECT_EQ(::kill(orphan, 0), 0) << "the descendant still holds the streams when the Result is in";
    ::kill(orphan, SIGKILL);
    EXPECT_EQ(r->Status, "completed") << r->Error;
    EXPECT_EQ(r->Output, "done");
    EXPECT_EQ(output, "done");
    // Nine seconds lies below the 10 s wait, so a stop that sat it out would fail here.
    EXPECT_LT(took, std::chrono::seconds(9));
  }
}

TEST_F(ACPVariantTest, GatedBackendsUsageModelKeyAndLoadReplay) {
  {
    SCOPED_TRACE("usage: running totals, per-counter maximum, cache writes kept");
    ExecOptions opts;
    opts.Model = " m1 ";
    RunOut r = run("qoder", "qodercli",
                   std::string(kOpen) + "reply session/set_model {}\nawait session/prompt\n" +
                       R"(update {"sessionUpdate":"usage_update","usage":{"input_tokens":10,"output_tokens":5}})" +
                       "\n" +
                       R"(send {"jsonrpc":"2.0","id":$ID,"result":{"stopReason":"end_turn","usage":{"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":2,"cache_creation_input_tokens":7}}})" +
                       "\n",
                   opts);
    EXPECT_EQ(r.result.Status, "completed") << r.result.Error;
    EXPECT_EQ(requests("session/set_model")[0]["params"]["modelId"], " m1 ") << "sent as given";
    EXPECT_TRUE(requests("session/new")[0]["params"].contains("model") == false);
    ASSERT_EQ(r.result.Usage.count("m1"), 1u) << "keyed by the trimmed model";
    // The reply repeats the update's 10 and 5; the maximum keeps them where a sum would give 20
    // and 10. The cache counters 2 (read) and 7 (created) come from the reply alone.
    EXPECT_EQ(r.result.Usage["m1"], (TokenUsage{10, 5, 2, 7}));
  }
  {
    SCOPED_TRACE("usage key: the session's model, else unknown");
    const std::string tail = std::string("await session/prompt\n") +
                             R"(update {"sessionUpdate":"usage_update","usage":{"input_tokens":3}})" + "\n" +
                             R"(send {"jsonrpc":"2.0","id":$ID,"result":{"stopReason":"end_turn"}})" + "\n";
    RunOut withModel = run("traecli", "traecli",
                           "reply initialize {}\n" +
                               std::string(R"(reply session/new {"sessionId":"s","models":{"currentModelId":"agent-m"}})") +
                               "\n" + tail,
                           {});
    EXPECT_EQ(withModel.result.Usage.count("agent-m"), 1u);
    RunOut without = run("traecli", "traecli", std::string(kOpen) + tail, {});
    EXPECT_EQ(without.result.Usage.count("unknown"), 1u);
  }
  {
    SCOPED_TRACE("traecli loads a session; its replay is no message");
    ExecOptions opts;
    opts.ResumeSessionID = "old";
    opts.Cwd = home.Join("");
    opts.McpConfig = R"({"mcpServers":{"t":{"command":"tool","args":["a"]}}})";
    // The earlier turn's text is sent before the reply to session/load, so it counts as replay,
    // and neither the output nor the messages show it.
    RunOut r = run("traecli", "traecli",
                   std::string("reply initialize {}\nawait session/load\n") + text("earlier turn") +
                       R"(send {"jsonrpc":"2.0","id":$ID,"result":{}})" + "\n" +
                       R"(reply session/prompt {"stopReason":"end_turn"})" + "\n",
                   opts);
    EXPECT_EQ(r.result.Status, "completed") << r.result.Error;
    EXPECT_EQ(r.result.SessionID, "old");
    EXPECT_EQ(r.result.Output, "");
    EXPECT_TRUE(r.messages.empty());
    auto load = requests("session/load");
    ASSERT_EQ(load.size(), 1u);
    EXPECT_EQ(load[0]["params"]["sessionId"], "old");
    EXPECT_EQ(load[0]["params"]["cwd"], opts.Cwd);
    ASSERT_EQ(load[0]["params"]["mcpServers"].size(), 1u);
    EXPECT_EQ(load[0]["params"]["mcpServers"][0]["name"], "t");
    EXPECT_TRUE(requests("session/resume").empty());
  }
}

}  // namespace
}  // namespace tavix::agent
