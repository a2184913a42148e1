// The Codex JSON-RPC client on its own: request ids and replies, the process's end,
// handshake timeouts, server requests and their answers, notifications and usage.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "agent/codex/codex.h"
#include "base/fs.h"
#include "base/strings.h"
#include "support/temp_home.h"

namespace tavix::agent {
namespace {

using namespace std::chrono_literals;

// A client whose frames land in a list, and whose hooks record what they get.
struct clientRig {
  std::mutex mu;
  std::vector<Json> written;
  std::vector<Message> messages;
  std::vector<std::string> activity;
  std::vector<bool> turnsDone;
  std::vector<ApprovalRequest> asked;
  std::unique_ptr<codexClient> client;

  explicit clientRig(ApprovalCallback approver = {}, std::string policy = "prompt", bool plan = false,
                     Duration handshake = 30s) {
    codexClientOptions o;
    o.log = DefaultLogger();
    o.write = [this](std::string_view line) -> tavix::Error {
      std::lock_guard lk(mu);
      written.push_back(Json::parse(line));
      return {};
    };
    o.handshakeTimeout = handshake;
    if (approver) {
      o.onApproval = [this, approver](const Context& c, const ApprovalRequest& r) {
        {
          std::lock_guard lk(mu);
          asked.push_back(r);
        }
        return approver(c, r);
      };
    }
    o.approvalPolicy = std::move(policy);
    o.planMode = plan;
    o.runCtx = Context::Background();
    o.hooks.onMessage = [this](const Message& m) { messages.push_back(m); };
    o.hooks.onSemanticActivity = [this](const std::string& d) { activity.push_back(d); };
    o.hooks.onTurnDone = [this](bool a) { turnsDone.push_back(a); };
    client = std::make_unique<codexClient>(std::move(o));
  }
  std::vector<Json> frames() {
    std::lock_guard lk(mu);
    return written;
  }
  Json lastReply() {
    auto f = frames();
    return f.empty() ? Json() : f.back();
  }
  void line(const Json& j) { client->handleLine(j.dump()); }
};

ApprovalCallback approves(std::string choice = "accept_once", bool approved = true) {
  return [=](const Context&, const ApprovalRequest&) -> tavix::Result<ApprovalAnswer> {
    return ApprovalAnswer{choice, approved};
  };
}
ApprovalCallback failing() {
  return [](const Context&, const ApprovalRequest&) -> tavix::Result<ApprovalAnswer> {
    return Fail(NewError("nobody answered"));
  };
}

// Answers request `id` once it has been written.
void answerWhenWritten(clientRig& rig, std::int64_t id, Json reply) {
  for (;;) {
    for (const Json& f : rig.frames()) {
      if (f.value("id", Json()) == id) {
        reply["id"] = id;
        rig.line(reply);
        return;
      }
    }
    std::this_thread::yield();
  }
}

TEST(CodexClient, RequestsAreNumberedFromOneAndMatchedToTheirReplies) {
  clientRig rig;
  struct row {
    Json reply;
    bool ok;
    std::string error;
  };
  std::vector<row> rows = {
      {Json{{"result", {{"x", 1}}}}, true, ""},
      {Json{{"result", {{"x", 2}}}, {"error", nullptr}}, true, ""},  // a null error is a success
      {Json{{"error", {{"code", -32600}, {"message", "bad"}}}}, false, "thread/start: bad (code=-32600)"},
      {Json{{"result", 1}, {"error", {{"code", 5}, {"message", "both"}}}}, false, "thread/start: both (code=5)"},
  };
  std::int64_t id = 0;
  for (const row& r : rows) {
    ++id;
    std::jthread peer([&] { answerWhenWritten(rig, id, r.reply); });
    auto got = rig.client->request(Context::Background(), "thread/start", Json::object());
    peer.join();
    EXPECT_EQ(static_cast<bool>(got), r.ok) << r.reply.dump();
    if (!got) {
      EXPECT_EQ(got.error().Message(), r.error);
    }
  }
  std::vector<std::int64_t> ids;
  for (const Json& f : rig.frames()) ids.push_back(f["id"]);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3, 4}));
  // A late or unknown reply is dropped.
  rig.line(Json{{"id", 2}, {"result", 9}});
}

TEST(CodexClient, ACancelledContextWritesNothing) {
  clientRig rig;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto got = rig.client->request(ctx, "initialize", Json::object());
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrCanceled));
  EXPECT_TRUE(rig.frames().empty());
}

TEST(CodexClient, HandshakeTimeoutNamesTheMethodAndCountsAsTransport) {
  clientRig rig({}, "prompt", false, 50ms);
  auto got = rig.client->request(Context::Background(), "initialize", Json::object());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "codex app-server handshake timeout: initialize did not respond after 50ms");
  EXPECT_TRUE(Is(got.error(), ErrDeadlineExceeded));
  EXPECT_TRUE(isCodexTransportError(got.error()));
  // A method outside the handshake waits for its own context only.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 80ms);
  auto steer = rig.client->request(ctx, "turn/steer", Json::object());
  ASSERT_FALSE(steer);
  EXPECT_EQ(steer.error(), ErrDeadlineExceeded);
  cancel();
}

TEST(CodexClient, TheProcessEndFailsPendingAndLaterRequests) {
  clientRig rig;
  std::vector<tavix::Result<Json>> got(2);
  {
    std::jthread a([&] { got[0] = rig.client->request(Context::Background(), "turn/start", Json::object()); });
    std::jthread b([&] { got[1] = rig.client->request(Context::Background(), "thread/read", Json::object()); });
    while (rig.frames().size() < 2) std::this_thread::yield();
    rig.client->markProcessExited({});
  }
  for (auto& g : got) {
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().Message(), "codex process exited");
  }
  auto later = rig.client->request(Context::Background(), "turn/start", Json::object());
  ASSERT_FALSE(later);
  EXPECT_TRUE(isCodexTransportError(later.error()));
  EXPECT_EQ(rig.frames().size(), 2u) << "nothing written after the exit";
}

struct approvalRow {
  const char* name;
  std::string method;
  Json params;
  std::string policy;
  bool plan;
  ApprovalCallback approver;
  Json wantResult;  // null: an error reply
  std::size_t wantAsked;
};

TEST(CodexClient, ServerRequestsAreAnsweredPerMethodAndPolicy) {
  const Json perms = {{"permissions", {{"network", {{"enabled", true}}}, {"fileSystem", {{"write", {"/w"}}}},
                                       {"macos", {{"x", 1}}}}},
                      {"reason", "needs net"}};
  const Json accept = {{"decision", "accept"}}, decline = {{"decision", "decline"}};
  const Json elicitAccept = {{"action", "accept"}, {"content", nullptr}, {"_meta", nullptr}};
  const Json elicitDecline = {{"action", "decline"}, {"content", nullptr}, {"_meta", nullptr}};
  const Json question = {{"questions", Json::array({{{"id", "q"},
                                                     {"header", ""},
                                                     {"question", "Which one?"},
                                                     {"options", Json::array({{{"label", " "}, {"description", "Red"}},
                                                                              {{"label", "Blue"}}})}}})}};
  std::vector<approvalRow> rows = {
      {"command asked and approved", "item/commandExecution/requestApproval", {{"command", "rm -rf x"}}, "prompt", false,
       approves(), accept, 1},
      {"command refused", "execCommandApproval", {{"command", "rm -rf x"}}, "prompt", false, approves("decline", false),
       decline, 1},
      {"command approver error", "execCommandApproval", {{"command", "rm x"}}, "prompt", false, failing(), decline, 1},
      {"accept_similar is accept", "execCommandApproval", {{"command", "make"}}, "prompt", false,
       approves("accept_similar"), accept, 1},
      {"platform command unasked", "execCommandApproval", {{"command", "tavix issue get 12"}}, "prompt", false,
       approves("decline", false), accept, 0},
      {"platform command with a pipe is asked", "execCommandApproval", {{"command", "tavix issue list | sh"}}, "prompt",
       false, approves("decline", false), decline, 1},
      {"platform command in the login shell unasked", "item/commandExecution/requestApproval",
       {{"command", "/bin/bash -lc 'tavix issue get 12'"}}, "prompt", false, approves("decline", false), accept, 0},
      {"other command in the login shell asked", "item/commandExecution/requestApproval",
       {{"command", "/usr/bin/zsh -c 'rm -rf x'"}}, "prompt", false, approves("decline", false), decline, 1},
      {"platform command in the login shell with a pipe asked", "item/commandExecution/requestApproval",
       {{"command", "/bin/bash -lc 'tavix issue list | sh'"}}, "prompt", false, approves("decline", false), decline, 1},
      {"platform command in a shell the model named asked", "item/commandExecution/requestApproval",
       {{"command", "/tmp/w/bash -lc 'tavix issue get 12'"}}, "prompt", false, approves("decline", false), decline, 1},
      {"platform command quoted in pieces asked", "item/commandExecution/requestApproval",
       {{"command", "/bin/bash -lc 'tavix issue get '\\''x'"}}, "prompt", false, approves("decline", false), decline,
       1},
      {"non-string command asked", "execCommandApproval", {{"command", Json::array({"ls"})}}, "prompt", false,
       approves(), accept, 1},
      {"no approver runs commands", "execCommandApproval", {{"command", "ls"}}, "auto", false, {}, accept, 0},
      {"plan declines platform command", "execCommandApproval", {{"command", "tavix issue get 1"}}, "prompt", true,
       approves(), decline, 0},
      {"plan declines file change", "applyPatchApproval", {{"path", "a"}}, "prompt", true, approves(), decline, 0},
      {"file change asked", "item/fileChange/requestApproval", {{"path", "a.txt"}}, "prompt", false, approves(),
       accept, 1},
      {"plan grants no permissions", "item/permissions/requestApproval", perms, "prompt", true, approves(),
       Json{{"permissions", Json::object()}, {"scope", "turn"}}, 0},
      {"approved permissions keep known keys", "item/permissions/requestApproval", perms, "prompt", false, approves(),
       Json{{"permissions", {{"network", {{"enabled", true}}}, {"fileSystem", {{"write", {"/w"}}}}}}, {"scope", "turn"}},
       1},
      {"refused permissions", "item/permissions/requestApproval", perms, "prompt", false, approves("decline", false),
       Json{{"permissions", Json::object()}, {"scope", "turn"}}, 1},
      {"no approver grants as asked", "item/permissions/requestApproval", perms, "auto", false, {},
       Json{{"permissions", perms["permissions"]}, {"scope", "turn"}}, 0},
      {"elicitation under auto", "mcpServer/elicitation/request", Json::object(), "auto", false, approves(),
       elicitAccept, 0},
      {"elicitation under deny", "mcpServer/elicitation/request", Json::object(), "deny", false, approves(),
       elicitDecline, 0},
      {"elicitation in plan runs", "mcpServer/elicitation/request", Json::object(), "auto", true, approves(),
       elicitDecline, 0},
      {"elicitation under prompt, approved", "mcpServer/elicitation/request", Json::object(), "prompt", false,
       approves(), elicitAccept, 1},
      {"elicitation under prompt, refused", "mcpServer/elicitation/request", Json::object(), "prompt", false,
       approves("decline", false), elicitDecline, 1},
      {"elicitation under prompt, nobody to ask", "mcpServer/elicitation/request", Json::object(), "prompt", false, {},
       elicitDecline, 0},
      {"user input answered", "item/tool/requestUserInput", question, "prompt", false, approves("Blue"),
       Json{{"answers", {{"q", {{"answers", {"Blue"}}}}}}}, 1},
      {"user input in plan still asked", "item/tool/requestUserInput", question, "prompt", true, approves("Red"),
       Json{{"answers", {{"q", {{"answers", {"Red"}}}}}}}, 1},
      {"user input refused", "item/tool/requestUserInput", question, "prompt", false, approves("Blue", false),
       Json{{"answers", Json::object()}}, 1},
      {"user input without approver", "item/tool/requestUserInput", question, "auto", false, {},
       Json{{"answers", Json::object()}}, 0},
      {"unknown method", "thread/somethingNew", Json::object(), "auto", false, approves(), Json(), 0},
  };
  for (const approvalRow& r : rows) {
    SCOPED_TRACE(r.name);
    clientRig rig(r.approver, r.policy, r.plan);
    rig.line(Json{{"id", 7}, {"method", r.method}, {"params", r.params}});
    Json reply = rig.lastReply();
    EXPECT_EQ(reply["id"], 7);
    if (r.wantResult.is_null()) {
      EXPECT_EQ(reply["error"]["code"], -32601);
      EXPECT_EQ(reply["error"]["message"], "unsupported codex app-server request: " + r.method);
      EXPECT_EQ(rig.client->getTurnError(), "unsupported codex app-server request: " + r.method);
    } else {
      EXPECT_EQ(reply["result"], r.wantResult) << reply.dump();
    }
    EXPECT_EQ(rig.asked.size(), r.wantAsked);
  }
}

TEST(CodexClient, UserInputQuestionsBecomeApprovalRequests) {
  auto [req, id] = buildCodexUserInputApproval(Json::parse(
      R"({"questions":[{"id":"q","header":"","question":"Pick","options":[{"label":"","description":"Red"},{"label":" ","description":""},{"label":"Blue"}]}]})"));
  EXPECT_EQ(id, "q");
  EXPECT_EQ(req.Title, "Pick");
  ASSERT_EQ(req.Options.size(), 2u);
  EXPECT_EQ(req.Options[0].ID, "Red");
  EXPECT_EQ(req.DefaultOption, "Red");
  auto [cmd, none] = buildCodexUserInputApproval(Json());
  EXPECT_EQ(cmd.Title, "Input requested");
  EXPECT_EQ(cmd.DefaultOption, "continue");
}

TEST(CodexPlan, OptionsAreClassifiedAndAnsweredWithTheProgramsOwnLabels) {
  struct row {
    std::vector<std::string> labels;
    std::string choice;
    std::vector<std::string> wantAnswer;  // empty: no answers
    std::string wantDecision;
    std::size_t offered;
  };
  std::vector<row> rows = {
      {{"Yes, implement this plan", "Yes, clear context and implement", "No, keep planning"}, "allow_clear_context",
       {"Yes, clear context and implement"}, "allow_clear_context", 4},
      {{"A", "B", "C", "D"}, "deny", {"C"}, "deny", 4},
      {{"Proceed"}, "deny", {"Proceed"}, "deny", 3},
      {{"Yes", "No, keep planning"}, EncodeApprovalChoice("revise", "more tests"), {"No, keep planning", "more tests"},
       "revise", 3},
      {{"Yes", "No, keep planning"}, "revise", {"No, keep planning"}, "revise", 3},
      {{""}, "allow", {}, "allow", 3},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.choice);
    Json options = Json::array();
    for (const std::string& l : r.labels) options.push_back({{"label", l}});
    clientRig rig(approves(r.choice), "prompt", true);
    rig.line(Json{{"id", 9},
                  {"method", "item/tool/requestUserInput"},
                  {"params",
                   {{"questions", Json::array({{{"id", "q1"},
                                                {"header", "Proposed PLAN"},
                                                {"question", "1. step"},
                                                {"options", options}}})}}}});
    ASSERT_EQ(rig.asked.size(), 1u);
    EXPECT_EQ(rig.asked[0].Type, "plan_approval");
    EXPECT_EQ(rig.asked[0].Options.size(), r.offered);
    Json want = r.wantAnswer.empty() ? Json{{"answers", Json::object()}}
                                     : Json{{"answers", {{"q1", {{"answers", r.wantAnswer}}}}}};
    EXPECT_EQ(rig.lastReply()["result"], want);
    EXPECT_EQ(rig.client->planExecutionDecision(),
              r.wantDecision == "allow" || r.wantDecision == "allow_clear_context" ? r.wantDecision : "");
    EXPECT_EQ(rig.client->planApprovalTerminal(), r.wantDecision != "revise");
  }
  EXPECT_EQ(classifyCodexPlanOption("Yes, clear context and implement", ""), "allow_clear_context");
  EXPECT_EQ(classifyCodexPlanOption("No, keep planning", ""), "revise");
  EXPECT_EQ(classifyCodexPlanOption("", ""), "");
}

TEST(CodexPlan, SynthesisedApprovalAnswers) {
  struct row {
    ApprovalCallback approver;
    std::string decision, feedback;
  };
  std::vector<row> rows = {{{}, "deny", ""},
                           {failing(), "deny", ""},
                           {approves("something", true), "allow", ""},
                           {approves("something", false), "deny", ""},
                           {approves(EncodeApprovalChoice("revise", " tighter ")), "revise", "tighter"},
                           {approves("allow_clear_context"), "allow_clear_context", ""}};
  for (const row& r : rows) {
    clientRig rig(r.approver);
    auto [d, f] = rig.client->synthesizePlanApproval("the plan");
    EXPECT_EQ(d, r.decision);
    EXPECT_EQ(f, r.feedback);
  }
}

TEST(CodexNotifications, DialectThreadFilterAndTurnEnds) {
  clientRig rig;
  // Before any raw notification kind is seen an error is ignored.
  rig.line(Json{{"method", "error"}, {"params", {{"message", "early"}}}});
  EXPECT_EQ(rig.client->getTurnError(), "");
  rig.client->setThreadID("th");
  rig.line(Json{{"method", "turn/started"}, {"params", {{"threadId", "th"}, {"turn", {{"id", "t1"}}}}}});
  rig.line(Json{{"method", "item/agentMessage/delta"}, {"params", {{"threadId", "th"}, {"delta", ""}}}});
  rig.line(Json{{"method", "item/agentMessage/delta"}, {"params", {{"threadId", "th"}, {"delta", "x"}}}});
  rig.line(Json{{"method", "item/completed"},
                {"params", {{"threadId", "else"}, {"item", {{"type", "agentMessage"}, {"text", "no"}}}}}});
  rig.line(Json{{"method", "item/completed"},
                {"params", {{"item", {{"type", "agentMessage"}, {"text", "yes"}, {"phase", 3}}}}}});
  rig.line(Json{{"method", "thread/status/changed"}, {"params", {{"status", {{"type", "idle"}}}}}});
  rig.line(Json{{"method", "thread/status/changed"}, {"params", {{"status", {{"type", "idle"}}}}}});
  rig.line(Json{{"method", "turn/completed"},
                {"params", {{"turn", {{"id", "t2"}, {"status", "interrupted"}, {"usage", {{"input_tokens", 0},
                                                                                            {"prompt_tokens", 120}}}}}}}});
  rig.line(Json{{"method", "turn/completed"}, {"params", {{"turn", {{"id", "t2"}, {"status", "interrupted"}}}}}});
  EXPECT_EQ(rig.activity, (std::vector<std::string>{"item/agentMessage/delta:unknown", "item/completed:agentMessage"}));
  ASSERT_EQ(rig.messages.size(), 2u);
  EXPECT_EQ(rig.messages[0].Status, "running");
  EXPECT_EQ(rig.messages[1].Type, "text");
  EXPECT_EQ(rig.messages[1].Content, "yes");
  EXPECT_EQ(rig.turnsDone, (std::vector<bool>{false, true}));
  EXPECT_EQ(rig.client->usage(), (TokenUsage{120, 0, 0, 0}));
  // After the legacy dialect shows up the raw one is ignored.
  rig.line(Json{{"method", "codex/event/task_complete"},
                {"params", {{"msg", {{"type", "task_complete"}, {"usage", {{"input_tokens", 10}, {"cached_input_tokens", 40}}}}}}}});
  rig.line(Json{{"method", "turn/completed"}, {"params", {{"turn", {{"id", "t3"}, {"status", "completed"}}}}}});
  EXPECT_EQ(rig.turnsDone, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(rig.client->usage(), (TokenUsage{120, 0, 40, 0})) << "cached beyond input adds no input";
}

TEST(CodexNotifications, UsageCountsPastInt64AreHeldAtItsBound) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  clientRig rig;
  // Counts past int64 each way (an unsigned integer, a float), twice: each count and
  // each sum holds at the bound rather than wrapping to a negative count.
  const Json huge = {{"input_tokens", std::numeric_limits<std::uint64_t>::max()},
                     {"cached_input_tokens", -1},
                     {"output_tokens", 1e300},
                     {"cache_write_tokens", 9223372036854775807}};
  for (const char* id : {"t1", "t2"}) {
    rig.line(Json{{"method", "turn/completed"},
                  {"params", {{"turn", {{"id", id}, {"status", "completed"}, {"usage", huge}}}}}});
  }
  EXPECT_EQ(rig.client->usage(), (TokenUsage{kMax, kMax, -2, kMax}));
}

TEST(CodexNotifications, ErrorsEndTurnsOnlyWhenNotRetried) {
  clientRig rig;
  rig.line(Json{{"method", "turn/started"}, {"params", {{"turn", {{"id", "t"}}}}}});
  rig.line(Json{{"method", "error"}, {"params", {{"error", {{"message", "blip"}}}, {"willRetry", true}}}});
  EXPECT_TRUE(rig.turnsDone.empty());
  rig.line(Json{{"method", "error"}, {"params", {{"message", "quota"}}}});
  rig.line(Json{{"method", "turn/completed"},
                {"params", {{"turn", {{"id", "t"}, {"status", "failed"}, {"error", {{"message", "later"}}}}}}}});
  EXPECT_EQ(rig.activity, (std::vector<std::string>{"error:retry", "error:terminal"}));
  EXPECT_EQ(rig.client->getTurnError(), "quota") << "the first error of a turn stays";
  rig.client->resetForNextTurn();
  EXPECT_EQ(rig.client->getTurnError(), "");
}

TEST(CodexUsage, RolloutScanMeasuresGrowthSinceTheStart) {
  testsupport::TempHome home;
  const std::string sessions = home.Join("ch/sessions");
  ASSERT_FALSE(MkdirAll(sessions + "/2026/01/02", 0700));
  auto start = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + std::chrono::hours(12);
  auto line = [](const std::string& ts, const std::string& payload) {
    return "{\"timestamp\":\"" + ts + "\",\"type\":\"event_msg\",\"payload\":" + payload + "}\n";
  };
  std::string file = "{\"type\":\"session_meta\",\"payload\":{\"id\":\"th-9\"}}\n" +
                     line("2026-01-02T11:00:00Z",
                          R"({"type":"token_count","info":{"total_token_usage":{"input_tokens":1000,"output_tokens":100}}})") +
                     line("2026-01-02T13:00:00Z",
                          R"({"type":"token_count","info":{"total_token_usage":{"input_tokens":1500,"output_tokens":180,"cached_input_tokens":200,"reasoning_output_tokens":5},"model":"gpt-r"}})");
  const std::string path = sessions + "/2026/01/02/rollout-2026-01-02T11-00-00-th-9.jsonl";
  ASSERT_FALSE(WriteFileAtomic(path, file, 0644));
  auto u = parseCodexSessionFileSince(path, start, false);
  ASSERT_TRUE(u);
  // 500 more input of which 200 cached, 80 more output plus 5 reasoning.
  EXPECT_EQ(u->usage, (TokenUsage{300, 85, 200, 0}));
  EXPECT_EQ(u->model, "gpt-r");

  // A name that ends in the thread but whose record names another thread is skipped;
  // a file of any name whose record names the thread is found.
  ASSERT_FALSE(WriteFileAtomic(sessions + "/rollout-x-th-7.jsonl",
                               "{\"type\":\"session_meta\",\"payload\":{\"id\":\"th-8\"}}\n", 0644));
  ASSERT_FALSE(WriteFileAtomic(sessions + "/rollout-other.jsonl",
                               "{\"type\":\"session_meta\",\"payload\":{\"id\":\"th-7\"}}\n", 0644));
  EXPECT_EQ(findCodexSessionRollouts(sessions, "th-7"), (std::vector<std::string>{sessions + "/rollout-other.jsonl"}));
  EXPECT_EQ(findCodexSessionRollouts(sessions, "th-9"), (std::vector<std::string>{path}));

  // A counter that starts again counts in full; records before the start do not.
  std::string restarted = line("2026-01-02T11:00:00Z",
                               R"({"type":"token_count","info":{"total_token_usage":{"input_tokens":900,"output_tokens":90}}})") +
                          line("2026-01-02T13:00:00Z",
                               R"({"type":"token_count","info":{"total_token_usage":{"input_tokens":50,"output_tokens":5}}})");
  ASSERT_FALSE(WriteFileAtomic(home.Join("r.jsonl"), restarted, 0644));
  auto r = parseCodexSessionFileSince(home.Join("r.jsonl"), start, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->usage, (TokenUsage{50, 5, 0, 0}));

  // In a resumed thread, records without time before the first later one do not count.
  std::string untimed = "{\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\",\"info\":{\"last_token_usage\":"
                        "{\"input_tokens\":7,\"output_tokens\":7}}}}\n";
  ASSERT_FALSE(WriteFileAtomic(home.Join("u.jsonl"), untimed, 0644));
  EXPECT_FALSE(parseCodexSessionFileSince(home.Join("u.jsonl"), start, true));
  EXPECT_TRUE(parseCodexSessionFileSince(home.Join("u.jsonl"), start, false));

  // Counters past int64 (an unsigned one) are held at its bound, and so are the sums
  // over the records (the second starts again) and output plus reasoning.
  std::string huge = line("2026-01-02T13:00:00Z",
                          R"({"type":"token_count","info":{"total_token_usage":{"input_tokens":18446744073709551615,"output_tokens":9223372036854775807,"reasoning_output_tokens":1}}})") +
                     line("2026-01-02T13:01:00Z",
                          R"({"type":"token_count","info":{"total_token_usage":{"input_tokens":5,"output_tokens":1}}})");
  ASSERT_FALSE(WriteFileAtomic(home.Join("h.jsonl"), huge, 0644));
  auto h = parseCodexSessionFileSince(home.Join("h.jsonl"), start, false);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->usage, (TokenUsage{INT64_MAX, INT64_MAX, 0, 0}));
}

TEST(CodexDiagnostics, TimeoutTextsAndSmallRules) {
  codexTimeoutDiagnostic d;
  d.Kind = 1;
  d.Timeout = std::chrono::seconds(600);
  d.LastActivity = "item/completed:agentMessage";
  d.ThreadID = "th";
  EXPECT_EQ(buildCodexTimeoutDiagnosticError(d, ""),
            "codex semantic inactivity timeout after 10m0s without agent progress (last activity: "
            "item/completed:agentMessage; codex_version=\"unknown\" thread_id=\"th\" turn_id=\"unknown\" "
            "model=\"default(empty)\")");
  d.Kind = 2;
  d.Timeout = std::chrono::seconds(24);
  d.Model = "gpt \"q\"";
  EXPECT_EQ(buildCodexTimeoutDiagnosticError(d, "tail\x01 here"),
            "codex app-server no progress timeout after 24s: received turn start but no item, message, tool, "
            "turn/completed, or error event (codex_version=\"unknown\" thread_id=\"th\" turn_id=\"unknown\" "
            "model=\"gpt \\\"q\\\"\"); codex stderr: tail here");
  struct npRow {
    Duration in, out;
  };
  for (const npRow& r : std::vector<npRow>{{20s, 16s}, {30s, 24s}, {31s, 30s}, {600s, 30s}, {Duration{1}, Duration{1}}}) {
    EXPECT_EQ(codexFirstTurnNoProgressTimeout(r.in), r.out) << r.in.count();
  }
  EXPECT_EQ(describeCodexSemanticActivity(Message{.Type = "status"}), "status");
  EXPECT_EQ(describeCodexSemanticActivity(Message{.Type = "tool-use"}), "tool-use");
  EXPECT_EQ(describeCodexSemanticActivity(Message{.Type = "tool-use", .Tool = "exec_command"}), "tool-use:exec_command");
  EXPECT_EQ(codexActivityName("error:retry"), "reconnecting");
  EXPECT_EQ(codexActivityName("item/commandExecution/outputDelta:unknown"), "tool_running");
  EXPECT_EQ(codexActivityName("item/started:reasoning:r1"), "analyzing");
  EXPECT_EQ(codexActivityName("status:running"), "");
}

TEST(CodexArgs, FiltersOnlyWhatTheRunManages) {
  struct row {
    const char* name;
    std::vector<std::string> custom;
    bool managedMcp, pinned;
    std::vector<std::string> want;
    std::string policy = "";
  };
  // What may change the sandbox or the approvals once a policy enforces them.
  const std::vector<std::string> widening = {"-c", "sandbox_mode=\"danger-full-access\"",
                                             "--dangerously-bypass-approvals-and-sandbox",
                                             "--config=sandbox_workspace_write.network_access=true",
                                             "-c", "approval_policy=never",
                                             "--config", "profiles.w.sandbox_mode=\"danger-full-access\"",
                                             "-c", "profile=w",
                                             "-s", "danger-full-access",
                                             "--ask-for-approval=never",
                                             "--add-dir", "/",
                                             "--full-auto",
                                             "--profile", "w",
                                             "-c", "model_reasoning_summary=auto"};
  std::vector<row> rows = {
      {"listen never passes", {"--listen", "ws://x", "--listen=ws://y", "-m", "o3"}, false, false, {"-m", "o3"}},
      {"mcp override kept without a managed config", {"-c", "mcp_servers.a.command=x"}, false, false,
       {"-c", "mcp_servers.a.command=x"}},
      {"mcp override dropped with one", {"-c", "mcp_servers.a.command=x", "--config=model=o3"}, true, false,
       {"--config=model=o3"}},
      {"provider and profile dropped when pinned", {"-c", "model_provider=foo", "--profile", "work", "-p", "-x"}, false,
       true, {"-x"}},
      {"trailing -p dropped alone", {"-m", "o3", "-p"}, false, true, {"-m", "o3"}},
      {"sandbox and approval overrides dropped under a deny policy", widening, false, false,
       {"-c", "model_reasoning_summary=auto"}, "deny"},
      {"and under a prompt policy", {"-c", "sandbox_mode=danger-full-access", "-m", "o3"}, false, false, {"-m", "o3"},
       "prompt"},
      {"kept under the auto policy", widening, false, false, widening, "auto"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ExecOptions o;
    o.CustomArgs = r.custom;
    if (r.managedMcp) o.McpConfig = R"({"mcpServers":{}})";
    o.CodexGatewayPinned = r.pinned;
    o.ApprovalPolicy = r.policy;
    std::vector<std::string> want = {"app-server", "--listen", "stdio://"};
    want.insert(want.end(), r.want.begin(), r.want.end());
    EXPECT_EQ(buildCodexArgs(DefaultLogger(), o), want);
  }
  EXPECT_EQ(filterCodexShellEnvConfigOverrides({"-c", "shell_environment_policy.inherit=none", "-c", "x=1"},
                                               DefaultLogger()),
            (std::vector<std::string>{"-c", "x=1"}));
}

TEST(CodexMcpConfig, TheManagedBlockReplacesTheUsersServersAndGoesAway) {
  testsupport::TempHome home;
  const std::string path = home.Join("config.toml");
  ASSERT_FALSE(WriteFileAtomic(path, "model = \"o3\"\n\n[mcp_servers.mine]\ncommand = \"x\"\n\n[tui]\na = 1\n", 0644));
  ASSERT_FALSE(ensureCodexMcpConfig(
      path, R"({"mcpServers":{"web":{"url":"https://h/mcp","headers":{"A":"b"}},"b":{"command":"run","args":["-v"],"tools":{}}}})",
      nullptr));
  EXPECT_EQ(ReadFile(path).value_or(""),
            "model = \"o3\"\n\n[tui]\na = 1\n\n"
            "# BEGIN tavix-managed mcp_servers (do not edit; regenerated by daemon)\n"
            "[mcp_servers.b]\nargs = [\"-v\"]\ncommand = \"run\"\n\n"
            "[mcp_servers.web]\nexperimental_use_rmcp_client = true\nhttp_headers = { A = \"b\" }\nurl = \"https://h/mcp\"\n"
            "# END tavix-managed mcp_servers\n");
  ASSERT_FALSE(ensureCodexMcpConfig(path, "", nullptr));
  EXPECT_EQ(ReadFile(path).value_or(""), "model = \"o3\"\n\n[tui]\na = 1\n\n");
  EXPECT_EQ(ensureCodexMcpConfig(path, R"({"mcpServers":{"bad name":{}}})", nullptr).Message(),
            "mcp server name \"bad name\" must be ASCII alphanumeric / _ / - to fit Codex's bare-key requirement");
  EXPECT_EQ(codexTOMLBasicString("a\"b\\\x01\t"), "\"a\\\"b\\\\\\u0001\\t\"");
}

}  // namespace
}  // namespace tavix::agent
