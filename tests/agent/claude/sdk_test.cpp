/*
 * Replays recorded streams through the backend with the SDK bridge switched on, and checks the
 * result, the messages and the answers written to the agent's stdin. The usual path is to give an
 * approver its answers by request type, build options around it, run a fixture, and then look up a
 * control response by its request id. The approver's record is read once the run has returned. The
 * last three tests start no agent: they call the option builder, the usage parser and the
 * tool-result formatter directly.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "agent/claude/harness.h"
#include "agent/claude/sdk.h"
#include "base/strings.h"

namespace tavix::agent {
namespace {

using namespace std::chrono_literals;

// An approver that answers each request type from a table and remembers what it was
// asked.
struct TestApprover {
  // Keyed by the request's Type. A type with no entry makes the callback return an error, which is
  // how a failing approver is played.
  std::map<std::string, tavix::Result<ApprovalAnswer>> answers;
  std::mutex mu;
  std::vector<ApprovalRequest> asked;

  // The callback holds a bare pointer to this object, so the approver must stay in place and
  // outlive the run that was given it.
  ApprovalCallback callback() {
    return [this](const Context&, const ApprovalRequest& req) -> tavix::Result<ApprovalAnswer> {
      std::lock_guard lk(mu);
      // Recorded before the lookup, so a request that ends in an error still counts in `asked`.
      asked.push_back(req);
      auto it = answers.find(req.Type);
      if (it == answers.end()) return Fail(NewError("no answer"));
      return it->second;
    };
  }
};

class ClaudeSDKTest : public ClaudeFixture {
 protected:
  // A null approver leaves OnApproval unset, which is not the same as an approver that fails: with
  // the plan fixture the first run completes, the second aborts.
  ExecOptions sdkOptions(TestApprover* approver) {
    ExecOptions opts;
    opts.ClaudeUseSDKBridge = true;
    opts.ClaudePermissionMode = "plan";
    if (approver) opts.OnApproval = approver->callback();
    return opts;
  }

  // The control response written for one request id.
  Json responseTo(const std::string& id) {
    for (const std::string& line : fake.StdinLines()) {
      auto j = ParseJSON(line);
      if (j && (*j)["type"] == "control_response" && (*j)["response"]["request_id"] == id) {
        return (*j)["response"]["response"];
      }
    }
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded and a null Json goes back to the caller.
    ADD_FAILURE() << "no answer to " << id;
    return Json();
  }
};

TEST_F(ClaudeSDKTest, PlanApprovedRevisedAndRejected) {
  struct Case {
    const char* name;
    std::string choice;
    // An empty behavior skips the check of the written answer; an empty message skips only the
    // check of its text.
    std::string behavior, message;  // the answer to the hand-off
    std::string stage;              // the plan_stage title
    std::string status, output, error;
  };
  // The same stream is replayed for each case, so only the choice makes the difference. Its text
  // is "Here is my plan. " before the hand-off and "Executing now." after it: approval keeps the
  // second part, revision keeps both, rejection keeps the first. The revision text "  smaller
  // steps " reaches Claude without its outer blanks.
  const Case cases[] = {
      {"approved: the plan phase's text is dropped", "allow", "allow", "", "Plan accepted", "completed",
       "Executing now.", ""},
      {"revised: Claude stays in plan mode", EncodeApprovalChoice("revise", "  smaller steps "), "deny",
       "Stay in plan mode. Do not execute anything. Revise based on: smaller steps", "Plan revision requested",
       "completed", "Here is my plan. Executing now.", ""},
      {"rejected: the run stops", "deny", "", "", "Plan rejected", "aborted", "Here is my plan. ",
       "execution cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestApprover approver;
    // The flag is false for both "revise" and "deny", so the driver has to tell these two apart by
    // the choice string.
    approver.answers.emplace("plan_approval", ApprovalAnswer{c.choice, c.choice == "allow"});
    ClaudeRun r = run("sdk_plan.jsonl", sdkOptions(&approver));
    ASSERT_FALSE(r.startErr);
    EXPECT_EQ(r.result.Status, c.status);
    EXPECT_EQ(r.result.Output, c.output);
    EXPECT_EQ(r.result.Error, c.error);
    // Fatal, because the next line indexes into the vector.
    ASSERT_EQ(approver.asked.size(), 1u);
    const ApprovalRequest& req = approver.asked[0];
    EXPECT_EQ(req.Type, "plan_approval");
    EXPECT_EQ(req.Title, "Plan ready");
    EXPECT_EQ(req.Detail, "1. Edit a.txt");
    ASSERT_EQ(req.Options.size(), 3u);
    EXPECT_EQ(req.Options[1].ID, "revise");
    EXPECT_EQ(req.DefaultOption, "deny");
    if (!c.behavior.empty()) {
      Json answer = responseTo("plan-1");
      EXPECT_EQ(answer["behavior"], c.behavior);
      if (!c.message.empty()) {
        EXPECT_EQ(answer["message"], c.message);
      }
    }
    auto stages = r.displayEvents("plan_stage");
    ASSERT_EQ(stages.size(), 1u);
    EXPECT_EQ(stages[0]["title"], c.stage);
    EXPECT_EQ(r.displayEvents("approval_prompt").size(), 1u);
    if (c.status == "completed") {
      EXPECT_EQ(r.result.SessionID, "sess-sdk");
      // The first two counters are input and output tokens, as the usage table further down shows.
      EXPECT_EQ(r.result.Usage, (std::map<std::string, TokenUsage>{{"claude-opus-4-8", {50, 60, 0, 0}}}));
    }
  }
  // The driver started Claude in the permission mode the options ask for.
  std::vector<std::string> args = fake.Args();
  auto mode = std::find(args.begin(), args.end(), "--permission-mode");
  ASSERT_NE(mode, args.end());
  EXPECT_EQ(*(mode + 1), "plan");
}

// An error from the approver aborts the run just as a rejection does, but the plan stage says the
// approval expired, not that the plan was rejected.
TEST_F(ClaudeSDKTest, ApproverFailureOnAPlanExpiresIt) {
  TestApprover approver;  // no answer: every request fails
  ClaudeRun r = run("sdk_plan.jsonl", sdkOptions(&approver));
  EXPECT_EQ(r.result.Status, "aborted");
  auto stages = r.displayEvents("plan_stage");
  ASSERT_EQ(stages.size(), 1u);
  EXPECT_EQ(stages[0]["title"], "Plan approval expired");
}

// With nobody to accept the plan, the run ends well and its output is the plan itself, the same
// text an approver would get as Detail.
TEST_F(ClaudeSDKTest, PlanOnlyWithoutApproverStopsAfterThePlan) {
  ClaudeRun r = run("sdk_plan.jsonl", sdkOptions(nullptr));
  EXPECT_EQ(r.result.Status, "completed");
  EXPECT_EQ(r.result.Output, "1. Edit a.txt");
  std::vector<std::string> args = fake.Args();
  auto mode = std::find(args.begin(), args.end(), "--permission-mode");
  ASSERT_NE(mode, args.end());
  EXPECT_EQ(*(mode + 1), "plan") << "never bypassPermissions for a plan-only run";
  // The stream does hold "Executing now." after the plan, as the approved case above shows, so its
  // absence here means the run stopped at the plan.
  bool executed = false;
  for (const Message& m : r.messages) executed |= m.Content == "Executing now.";
  EXPECT_FALSE(executed);
}

TEST_F(ClaudeSDKTest, QuestionsToolsAndTrustedCommands) {
  TestApprover approver;
  approver.answers.emplace("user_input_request", ApprovalAnswer{EncodeApprovalChoice("Blue", "navy if possible"), false});
  approver.answers.emplace("permission_request", ApprovalAnswer{"accept_similar", false});
  ExecOptions opts = sdkOptions(&approver);
  // Written in upper case to show that the mode is matched without regard to case; the agent must
  // still get "acceptEdits".
  opts.ClaudePermissionMode = "ACCEPTEDITS";
  ClaudeRun r = run("sdk_tools.jsonl", opts);

  ASSERT_EQ(approver.asked.size(), 2u) << "the platform command is not asked about";
  const ApprovalRequest& q = approver.asked[0];
  EXPECT_EQ(q.Type, "user_input_request");
  EXPECT_EQ(q.Title, "Colour");
  // Only the first question is put to the user and the other is merely counted. The option names
  // in this text match the option ids, so "Option 2" can be chosen by what is shown.
  EXPECT_EQ(q.Detail, "Which colour?\n\nOptions:\n- Blue: calm\n- Option 2\n\nAdditional questions omitted: 1");
  ASSERT_EQ(q.Options.size(), 2u);
  EXPECT_EQ(q.Options[1].ID, "Option 2");
  EXPECT_EQ(q.DefaultOption, "Blue");
  Json qa = responseTo("q-1");
  // The user's answer travels as a deny: the choice and the extra input are in its message, and
  // Claude is told to go on from there.
  EXPECT_EQ(qa["behavior"], "deny");
  EXPECT_EQ(qa["message"],
            "The user selected: Blue. Additional input: navy if possible. Continue with this answer. Do not ask the "
            "same question again.");

  EXPECT_EQ(approver.asked[1].Title, "Tool: Write");
  ASSERT_EQ(approver.asked[1].Options.size(), 3u);
  EXPECT_EQ(approver.asked[1].Options[1].ID, "accept_similar");
  EXPECT_EQ(responseTo("w-1")["behavior"], "allow") << "accept_similar allows even without the approved flag";
  EXPECT_EQ(responseTo("b-1")["behavior"], "allow");

  EXPECT_EQ(r.result.Status, "failed");
  EXPECT_EQ(r.result.Error, "tool failed; gave up");
  EXPECT_EQ(r.result.SessionID, "sess-q");
  std::vector<std::string> args = fake.Args();
  auto mode = std::find(args.begin(), args.end(), "--permission-mode");
  ASSERT_NE(mode, args.end());
  EXPECT_EQ(*(mode + 1), "acceptEdits");
  // Guards the loop, whose check would pass unnoticed if no tool result arrived.
  bool sawResult = false;
  for (const Message& m : r.messages) {
    if (m.Type == "tool-result") {
      sawResult = true;
      EXPECT_EQ(m.Output, R"({"ok":true})");
    }
  }
  EXPECT_TRUE(sawResult);
}

TEST_F(ClaudeSDKTest, AStreamWithoutAResultFails) {
  TestApprover approver;
  ClaudeRun r = run("sdk_no_result.jsonl", sdkOptions(&approver));
  EXPECT_EQ(r.result.Status, "failed");
  EXPECT_EQ(r.result.Error, "claude stream ended without terminal result");
}

// The request odd-1 has an id and can therefore be refused; the one without an id leaves nothing
// to address an answer to, so it ends the run.
TEST_F(ClaudeSDKTest, ControlRequestsThatDoNotDecodeAreRefusedOrEndTheRun) {
  TestApprover approver;
  auto start = std::chrono::steady_clock::now();
  ClaudeRun r = run("sdk_bad_control.jsonl", sdkOptions(&approver));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(approver.asked.empty());
  EXPECT_EQ(responseTo("odd-1")["behavior"], "deny");
  EXPECT_EQ(r.result.Status, "failed");
  EXPECT_EQ(r.result.Error, "claude sent a control_request without a request_id; it cannot be answered");
}

// Without the bridge a missing executable makes Execute itself fail. Here a session is still
// handed out and the error arrives as its result.
TEST_F(ClaudeSDKTest, ConnectFailuresAreReportedInTheResult) {
  Config cfg = config();
  cfg.ExecutablePath = home.Join("missing/claude");
  TestApprover approver;
  ClaudeRun r = run("sdk_plan.jsonl", sdkOptions(&approver), Context::Background(), cfg);
  ASSERT_FALSE(r.startErr) << "the SDK mode never fails Execute";
  EXPECT_EQ(r.result.Status, "failed");
  EXPECT_TRUE(HasPrefix(r.result.Error, "claude executable not found at")) << r.result.Error;
}

TEST(SDKBridgeOptionsTest, ModesSettingsAndSources) {
  struct Case {
    const char* name;
    bool approver;
    std::string permission, runMode, settings;
    std::string wantMode;
    std::vector<std::string> wantSources;
  };
  // Without an approver the mode is "plan" if either the permission mode or the run mode asks for
  // it, otherwise "bypassPermissions". With one, a request to bypass is lowered to "default". A
  // settings path narrows the sources to "project".
  const Case cases[] = {
      {"no approver bypasses", false, "default", "", "", "bypassPermissions", {"user", "project", "local"}},
      {"no approver, plan-only keeps plan", false, "plan", "", "", "plan", {"user", "project", "local"}},
      {"no approver, plan run mode", false, "", "plan", "/s.json", "plan", {"project"}},
      {"approver, upper-case acceptEdits", true, "ACCEPTEDITS", "", "", "acceptEdits", {"user", "project", "local"}},
      {"approver, other mode is default", true, "bypassPermissions", "", "", "default", {"user", "project", "local"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.ExecutablePath = "/bin/claude";
    cfg.Env = {{"K", "V"}};
    ExecOptions o;
    o.ClaudePermissionMode = c.permission;
    o.RunMode = c.runMode;
    o.ClaudeSettingsPath = c.settings;
    // A negative turn limit has to come out as 0.
    o.MaxTurns = -1;
    if (c.approver) o.OnApproval = [](const Context&, const ApprovalRequest&) { return ApprovalAnswer{}; };
    claudeSDKOptions d = buildSDKBridgeOptions(cfg, o);
    EXPECT_EQ(d.PermissionMode, c.wantMode);
    EXPECT_EQ(d.SettingSources, c.wantSources);
    EXPECT_EQ(d.Settings, c.settings);
    EXPECT_EQ(d.MaxTurns, 0);
    EXPECT_EQ(d.Env, cfg.Env);
  }
}

TEST(SDKBridgeUsageTest, PerModelThenFlat) {
  struct Case {
    const char* name;
    std::string usage;
    std::string model;
    std::map<std::string, TokenUsage> want;
  };
  // In the first case the flat count of 1 is ignored and m2, whose only counter is 0, gets no
  // entry, which leaves m1 with 5. Both spellings, inputTokens and output_tokens, are read. Flat
  // counters with no model name are booked under "claude".
  const Case cases[] = {
      {"per-model counters win", R"({"input_tokens":1,"modelUsage":{"m1":{"inputTokens":5},"m2":{"outputTokens":0}}})",
       "x", {{"m1", {5, 0, 0, 0}}}},
      {"second key when the first gives nothing", R"({"modelUsage":{"m1":{}},"models":{"m3":{"output_tokens":4}}})", "",
       {{"m3", {0, 4, 0, 0}}}},
      {"flat counters go to the model", R"({"input_tokens":3,"output_tokens":2})", "claude-sonnet-4-6",
       {{"claude-sonnet-4-6", {3, 2, 0, 0}}}},
      {"flat counters without a model", R"({"input_tokens":3})", "", {{"claude", {3, 0, 0, 0}}}},
      {"nothing counted", R"({"input_tokens":0})", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, TokenUsage> got;
    sdkBridgeParseUsage(*ParseJSON(c.usage), c.model, got);
    EXPECT_EQ(got, c.want);
  }
}

TEST(SDKBridgeToolResultTest, StringsStayAndTheRestIsJSON) {
  claudeSDKBlock b;
  b.kind = claudeSDKBlock::Kind::ToolResult;
  // A block whose content was never set gives an empty string, not the text "null".
  EXPECT_EQ(toolResultContent(b), "");
  b.content = "plain <text>";
  EXPECT_EQ(toolResultContent(b), "plain <text>");
  b.content = Json::array({Json{{"type", "text"}, {"text", "a<b"}}});
  // Serialized content has its keys sorted and "<" escaped, whereas the plain string above keeps
  // its "<" as it is.
  EXPECT_EQ(toolResultContent(b), R"([{"text":"a\u003cb","type":"text"}])");
}

}  // namespace
}  // namespace tavix::agent
