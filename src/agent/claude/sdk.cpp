/*
 * Runs one prompt through the Claude SDK client and reports it as a session of streamed messages
 * followed by one final result. executeWithSDKBridge fills an sdkRun, derives the driver's options
 * from it and starts run() on a session worker; run() sends the query, then turns received events
 * into messages and trace events until a result arrives or the stream ends. Meanwhile the driver
 * may call toolPermission from its own thread, where plan approvals change the text that run()
 * later reports, so that text is shared under a mutex. Cancelling the run's context is how a
 * permission decision stops the message loop.
 */
#include "agent/claude/sdk.h"

#include <chrono>
#include <mutex>

#include "agent/claude/claude.h"
#include "agent/diagnostics.h"
#include "base/strings.h"

namespace tavix::agent {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kBridge = "claude_sdk";
// Used when ExecOptions::Timeout is zero or negative, so a run is given a deadline in either case.
constexpr Duration kDefaultSDKTimeout = std::chrono::minutes(30);

// Goes back to Claude as the message of the denied ExitPlanMode call.
const char* const kPlanOnlyStop = "This is a plan-only run: stop after the plan. Do not execute anything.";

// Takes the object by value and adds the bridge name to it: {"call_id": "x"} becomes {"call_id":
// "x", "bridge": "claude_sdk"}. An existing "bridge" key would be overwritten.
Json bridgeMeta(Json extra = Json::object()) {
  extra["bridge"] = kBridge;
  return extra;
}

// A run without an approver that must still not execute: Claude stays in plan mode and
// the plan hand-off ends the run.
bool planOnlyWithoutApprover(const ExecOptions& opts) {
  return !opts.OnApproval && (EqualFold(opts.ClaudePermissionMode, "plan") || opts.RunMode == "plan");
}

// One SDK-mode run. mu guards outputText, planText and planDone (the message loop
// and the permission callback, which the driver calls from its reader thread, both
// touch them); everything else belongs to the run task alone, or is set before it
// starts and only read afterwards.
struct sdkRun {
  Config cfg;
  ExecOptions opts;
  tavix::Logger log;
  std::string prompt;
  Context ctx;
  CancelFunc cancel;
  // The timeout actually applied, default included; kept for the wording of the timeout error.
  Duration limit{};
  claudeSDKOptions driverOpts;
  std::shared_ptr<Queue<Message>> messages;
  std::shared_ptr<Queue<agent::Result>> results;

  std::mutex mu;
  std::string outputText;
  std::string planText;
  // Set only by exitPlanMode when there is no approver, and never reset. It lets run() tell this
  // deliberate stop from an ordinary cancellation.
  bool planDone = false;

  // "completed" doubles as the mark that nothing has failed yet: after a driver error, run() puts
  // "aborted" or "failed" here only while it still stands.
  std::string resultOutput, sessionID, finalStatus = "completed", finalError;
  std::map<std::string, TokenUsage> usage;
  bool sawResult = false;

  // The outcome of TrySend is ignored: a message it does not take is neither retried nor reported.
  void send(Message m) { messages->TrySend(std::move(m)); }
  void trace(const char* channel, const std::string& content, const std::string& raw) const {
    if (opts.TraceCallback) opts.TraceCallback(channel, content, raw);
  }

  // Needs opts.OnApproval to be set; toolPermission checks that first. A callback that fails
  // counts as a denial, and the input goes back unchanged in every case.
  claudeSDKPermissionResult regularTool(const Context& c, const std::string& tool, const Json& input) {
    ApprovalRequest req;
    req.Type = "permission_request";
    req.Title = "Tool: " + tool;
    req.Detail = MarshalGo(input);
    req.Options = {{"allow", "Allow this tool"}, {"accept_similar", "Allow similar this run"}, {"deny", "Reject"}};
    req.DefaultOption = "deny";
    auto answer = opts.OnApproval(c, req);
    if (!answer) {
      log.Warn("claude SDK tool approval callback failed", {{"error", answer.error()}, {"tool", tool}});
      return {false, input, "approval failed"};
    }
    // Either the flag or the choice is enough: approved == false with choice "accept_similar"
    // still allows the tool. Any other choice without the flag is a denial.
    if (answer->approved || answer->choice == "allow" || answer->choice == "accept_similar") {
      return {true, input, ""};
    }
    return {false, input, "denied by user"};
  }

  // Decides the plan hand-off in one of four ways: with no approver it stores the plan and stops
  // the run; with one it aborts, lets Claude go on to execute, or denies the call with
  // instructions to revise. A missing or non-string "plan" is treated as an empty plan.
  claudeSDKPermissionResult exitPlanMode(const Context& c, const Json& input) {
    std::string plan;
    if (auto it = input.find("plan"); it != input.end() && it->is_string()) plan = it->get<std::string>();
    if (!opts.OnApproval) {
      // Plan-only without anyone to approve: the plan is the run's answer.
      std::lock_guard lk(mu);
      // Both are written before cancel(), since cancelling may end the message loop and run() then
      // looks at planDone to choose the status.
      planText = plan;
      planDone = true;
      log.Info("claude SDK plan-only run stopped after the plan");
      cancel();
      return {false, input, kPlanOnlyStop};
    }
    ApprovalRequest req;
    req.Type = "plan_approval";
    req.Title = "Plan ready";
    req.Detail = plan;
    req.Options = {{"allow", "Run this plan"}, {"revise", "Revise plan"}, {"deny", "Reject plan"}};
    req.DefaultOption = "deny";
    if (opts.TraceCallback) {
      emitDisplayEvent(opts.TraceCallback, "approval_prompt", "Claude SDK approval", "Plan ready",
                       bridgeMeta(Json{{"interaction_type", "plan_approval"}}));
    }
    // Called without mu held, because the approver may take long and handleContent needs the lock
    // to go on adding text.
    auto answer = opts.OnApproval(c, req);
    tavix::Error cbErr;
    std::string choice;
    if (!answer) {
      cbErr = answer.error();
      log.Warn("claude SDK plan approval callback failed", {{"error", cbErr}});
      // Stands in for an answer, so that a failed callback goes through the same abort check as a
      // real choice, with cbErr beside it.
      choice = "timeout";
    } else {
      choice = answer->choice;
    }
    auto [option, reply] = SplitApprovalChoice(choice);
    // planDone stays false here, so when the driver returns an error after this cancel(), run()
    // reports "aborted" rather than a completed plan.
    if (shouldAbortPlanApproval(option, cbErr)) {
      emitPlanApprovalStage(opts.TraceCallback, option, false, reply, opts.VisibleLanguage);
      cancel();
      return {false, input, "plan rejected"};
    }
    std::lock_guard lk(mu);
    if (option == "allow" || option == "accept_similar") {
      outputText.clear();  // the plan phase's text is not the run's answer
      emitPlanApprovalStage(opts.TraceCallback, option, true, reply, opts.VisibleLanguage);
      return {true, input, ""};
    }
    emitPlanApprovalStage(opts.TraceCallback, option, false, reply, opts.VisibleLanguage);
    // The run goes on after this denial, and the message steers Claude's next attempt. With the
    // reply "fewer steps" it ends in "Revise based on: fewer steps".
    std::string msg = "Stay in plan mode. Do not execute anything.";
    if (!reply.empty()) msg += " Revise based on: " + reply;
    return {false, input, msg};
  }

  // The answer travels as the message of a denial, so false here does not mean the user refused.
  // Option "Blue" with reply "dark" gives "The user selected: Blue. Additional input: dark.
  // Continue with this answer. ..."
  claudeSDKPermissionResult askUserQuestion(const Context& c, const Json& input) {
    ApprovalRequest req = buildClaudeSDKUserInputRequest(MarshalGo(input));
    auto answer = opts.OnApproval(c, req);
    if (!answer) {
      log.Warn("claude SDK question callback failed", {{"error", answer.error()}});
      return {false, input, "user declined to answer"};
    }
    auto [option, reply] = SplitApprovalChoice(answer->choice);
    std::string msg = "The user selected: " + option;
    if (!reply.empty()) msg += ". Additional input: " + reply;
    msg += ". Continue with this answer. Do not ask the same question again.";
    return {false, input, msg};
  }

  // The order of the checks matters. Matching Bash commands pass before the approver is asked;
  // ExitPlanMode comes before the test for an approver because it handles a run without one; the
  // last two handlers call OnApproval unconditionally, so they must stay below that test.
  claudeSDKPermissionResult toolPermission(const Context& c, const std::string& tool, const Json& input) {
    if (tool == "Bash") {
      auto it = input.find("command");
      if (it != input.end() && it->is_string() && IsTrustedPlatformCommand(it->get<std::string>())) {
        return {true, input, ""};
      }
    }
    if (tool == "ExitPlanMode") return exitPlanMode(c, input);
    if (!opts.OnApproval) return {true, input, ""};
    if (tool == "AskUserQuestion") return askUserQuestion(c, input);
    return regularTool(c, tool, input);
  }

  void handleContent(const claudeSDKContentMessage& m) {
    for (const claudeSDKBlock& b : m.content) {
      switch (b.kind) {
        case claudeSDKBlock::Kind::Text: {
          {
            // Held for the append alone, not for the sending and tracing below: exitPlanMode may
            // clear this string from the driver's thread.
            std::lock_guard lk(mu);
            outputText += b.text;
          }
          send(Message{.Type = std::string(MessageText), .Content = b.text});
          trace("normalized", b.text, "");
          emitDisplayEvent(opts.TraceCallback, "assistant_text", "Claude", b.text, bridgeMeta());
          break;
        }
        case claudeSDKBlock::Kind::Thinking:
          send(Message{.Type = std::string(MessageThinking), .Content = b.text});
          emitDisplayEvent(opts.TraceCallback, "thinking", "Thinking", b.text, bridgeMeta());
          break;
        case claudeSDKBlock::Kind::ToolUse:
          // A Bash call without a command yields neither a message nor a trace event.
          if (b.name == "Bash" && claudeCommandInput(b.input).empty()) break;
          emitClaudeToolUse(*messages, opts.TraceCallback, b.name, b.id, b.input, bridgeMeta());
          break;
        case claudeSDKBlock::Kind::ToolResult: {
          std::string text = toolResultContent(b);
          send(Message{.Type = std::string(MessageToolResult), .CallID = b.toolUseID, .Output = text});
          trace("normalized", "[tool_result: " + b.toolUseID + "]", text);
          emitDisplayEvent(opts.TraceCallback, "tool_result", "Tool result", text,
                           bridgeMeta(Json{{"call_id", b.toolUseID}}));
          break;
        }
      }
    }
  }

  // Only records what the result says; run() settles the final status. An error result with errors
  // "a" and "b" gives "a; b", while one with no errors listed leaves finalError empty.
  void handleResult(const claudeSDKResultMessage& r) {
    sawResult = true;
    if (!r.sessionID.empty()) sessionID = r.sessionID;
    if (r.isError) {
      finalStatus = "failed";
      if (!r.errors.empty()) finalError = JoinStrings(r.errors, "; ");
    }
    if (r.usage.is_object() && !r.usage.empty()) sdkBridgeParseUsage(r.usage, opts.Model, usage);
    if (!r.result.empty()) resultOutput = r.result;
  }

  void run() {
    auto start = Clock::now();
    tavix::Error err = withClaudeSDKClient(ctx, driverOpts, [this](claudeSDKClient& client) -> tavix::Error {
      if (tavix::Error e = client.Query(prompt)) return Wrap(e, "query");
      for (;;) {
        // Three outcomes: an error, an empty value at the end of the stream, or an event. The end
        // of the stream returns no error, so sawResult is what later separates it from a finished
        // run.
        auto ev = client.Receive();
        if (!ev) return ev.error();
        if (!*ev) return {};
        if (auto* c = std::get_if<claudeSDKContentMessage>(&**ev)) {
          handleContent(*c);
        } else if (auto* s = std::get_if<claudeSDKSystemMessage>(&**ev)) {
          send(Message{.Type = std::string(MessageStatus), .Status = s->subtype});
          emitDisplayEvent(opts.TraceCallback, "status", "Claude SDK", s->subtype, bridgeMeta());
        } else if (auto* r = std::get_if<claudeSDKResultMessage>(&**ev)) {
          handleResult(*r);
          // The first result message ends the loop; nothing after it is read.
          return {};
        }
      }
    });
    // Copied under the lock, so the rest can work without it.
    bool planStopped;
    std::string output, plan;
    {
      std::lock_guard lk(mu);
      planStopped = planDone;
      output = outputText;
      plan = planText;
    }
    // The cases are in order of precedence: a plan-only stop wins over the error its own cancel()
    // may cause, and a driver error is looked at before a missing result.
    if (planStopped) {
      // The fixed rule of a plan-only run ended it on purpose.
      finalStatus = "completed";
      finalError.clear();
      output = !plan.empty() ? plan : output;
    } else if (err) {
      // Asked before the general cancellation check, so that a passed deadline is reported as
      // "timeout". It also replaces a "failed" status from an earlier result message, which the
      // two branches below leave alone.
      if (Is(ctx.Err(), ErrDeadlineExceeded)) {
        finalStatus = "timeout";
        finalError = "claude SDK run timed out after " + compactDuration(limit);
      } else if (ctx.Done() && finalStatus == "completed") {
        finalStatus = "aborted";
        finalError = "execution cancelled";
      } else if (finalStatus == "completed") {
        finalStatus = "failed";
        finalError = err.Message();
      }
    } else if (!sawResult) {
      // A stream that just stops has not completed anything.
      finalStatus = "failed";
      finalError = "claude stream ended without terminal result";
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    log.Info("claude SDK run finished", {{"status", finalStatus}, {"duration", ms}});
    emitDisplayEvent(opts.TraceCallback, "status", "Claude SDK", finalStatus, Json{{"error", finalError}});

    // Sent on the background context, since ctx may already be cancelled or past its deadline by
    // now.
    agent::Result result;
    result.Status = finalStatus;
    // The text gathered from the blocks comes first; the result message's own text is used only
    // when there is none.
    result.Output = output.empty() ? resultOutput : output;
    result.Error = finalError;
    result.DurationMs = ms.count();
    result.SessionID = sessionID;
    result.Usage = usage;
    (void)results->Send(Context::Background(), std::move(result));
    results->Close();
    messages->Close();
    // Comes last, because the status checks above read ctx and must see how the run ended, not
    // this call.
    cancel();
  }
};

}  // namespace

claudeSDKOptions buildSDKBridgeOptions(const Config& cfg, const ExecOptions& opts) {
  claudeSDKOptions o;
  o.ExecutablePath = cfg.ExecutablePath;
  o.Cwd = opts.Cwd;
  o.Model = opts.Model;
  o.AppendSystemPrompt = opts.SystemPrompt;
  o.Resume = opts.ResumeSessionID;
  // Zero or a negative number leaves the driver's own setting in place.
  if (opts.MaxTurns > 0) o.MaxTurns = opts.MaxTurns;
  o.Env = cfg.Env;
  if (!opts.ClaudeSettingsPath.empty()) {
    o.Settings = opts.ClaudeSettingsPath;
    // With an explicit settings file, the "user" and "local" sources are left out.
    o.SettingSources = {"project"};
  } else {
    o.SettingSources = {"user", "project", "local"};
  }
  if (!opts.OnApproval) {
    // Without an approver the mode alone decides. Its plan test is the one executeWithSDKBridge
    // uses to install the permission callback, so the two must stay in step: "bypassPermissions"
    // goes with no callback.
    o.PermissionMode = planOnlyWithoutApprover(opts) ? "plan" : "bypassPermissions";
  } else if (EqualFold(opts.ClaudePermissionMode, "plan")) {
    o.PermissionMode = "plan";
  } else if (EqualFold(opts.ClaudePermissionMode, "acceptEdits")) {
    o.PermissionMode = "acceptEdits";
  } else {
    o.PermissionMode = "default";
  }
  o.Logger = cfg.Logger ? *cfg.Logger : DefaultLogger();
  return o;
}

// Takes per-model counts from the first of the three keys that yields tokens, and otherwise books
// the map's top-level counts under the default model, or "claude" if that is empty. Entries
// without tokens are skipped, and an entry for a model already in `usage` is replaced, not added
// to.
void sdkBridgeParseUsage(const Json& usageMap, const std::string& defaultModel,
                         std::map<std::string, TokenUsage>& usage) {
  if (!usageMap.is_object()) return;
  for (const char* key : {"modelUsage", "model_usage", "models"}) {
    auto it = usageMap.find(key);
    if (it == usageMap.end() || !it->is_object()) continue;
    for (const auto& [model, v] : it->items()) {
      if (model.empty() || !v.is_object()) continue;
      TokenUsage u = tokenUsageFromMap(v);
      if (tokenUsageHasTokens(u)) usage[model] = u;
    }
    // Returning here keeps the top-level counts from being booked again on top of the per-model
    // ones.
    if (!usage.empty()) return;
  }
  TokenUsage u = tokenUsageFromMap(usageMap);
  if (tokenUsageHasTokens(u)) usage[defaultModel.empty() ? "claude" : defaultModel] = u;
}

// A string comes back as it is, without JSON quotes; any other non-null value, such as an array of
// blocks, comes back as JSON text.
std::string toolResultContent(const claudeSDKBlock& block) {
  if (block.content.is_null()) return {};
  if (block.content.is_string()) return block.content.get<std::string>();
  return MarshalGo(block.content);
}

std::shared_ptr<Session> executeWithSDKBridge(const Config& cfg, const Context& parent, const std::string& prompt,
                                              ExecOptions opts) {
  auto run = std::make_shared<sdkRun>();
  run->cfg = cfg;
  run->log = cfg.Logger ? *cfg.Logger : DefaultLogger();
  run->prompt = prompt;
  run->opts = std::move(opts);
  // Read from run->opts, as `opts` has been moved from by now.
  run->limit = run->opts.Timeout > Duration::zero() ? run->opts.Timeout : kDefaultSDKTimeout;
  std::tie(run->ctx, run->cancel) = WithTimeout(parent, run->limit);
  run->driverOpts = buildSDKBridgeOptions(cfg, run->opts);
  if (run->opts.OnApproval || planOnlyWithoutApprover(run->opts)) {
    // A shared_ptr captured here would form a cycle, since the run itself holds driverOpts, and
    // the run would never be freed.
    sdkRun* r = run.get();  // the callback runs only while run() is on the stack
    run->driverOpts.CanUseTool = [r](const Context& c, const std::string& tool, const Json& input) {
      return r->toolPermission(c, tool, input);
    };
  }
  auto session = NewSession(run->cancel, run->ctx);
  // The queues must be set before the worker starts, because run() uses them without a check. The
  // worker's lambda shares ownership of the run, so it outlives this function.
  run->messages = session->Messages;
  run->results = session->Result;
  session->workers->Start([run] { run->run(); });
  return session;
}

}  // namespace tavix::agent

