// CodeBuddy: the prompt as one user-message line on standard input, Claude-style
// events on standard output, permission control requests answered by the approval
// policy ("allow" with the tool's own input for unattended runs). A short answer that reads like a provider rate limit ends the
// run "rate_limited", so the task runner backs off instead of reporting a failure.
#include <chrono>
#include <string>

#include "agent/capability.h"
#include "agent/child_env.h"
#include "agent/claude/claude.h"
#include "agent/diagnostics.h"
#include "agent/stream/run.h"
#include "base/id_token.h"
#include "base/strings.h"

namespace tavix::agent {

namespace {

constexpr Duration kCodebuddyWaitDelay = std::chrono::seconds(10);
// Counted in bytes after trimming. Text of 320 bytes is still tested by the strict markers; 321
// bytes is too long to be a bare limit notice.
constexpr std::size_t kShortRateLimitOutputBytes = 320;

// Markers are lower case because the text is lowered before the comparison. This loose list is for
// runs that already reported an error, where a plain "rate limit" is evidence enough.
constexpr std::string_view kRateLimitMarkers[] = {
    "rate limit",      "rate-limit", "ratelimit", "too many requests", "quota exceeded", "quota-exceeded",
    "craftratetpdlimit", "rpslimit", "rpmlimit",  "rphlimit",          "rpdlimit"};
// The list for answers that look successful. A bare "rate limit" is left out, since an ordinary
// answer may mention one.
constexpr std::string_view kStrictRateLimitMarkers[] = {
    "too many requests", "quota exceeded",      "quota-exceeded", "limit exceeded",
    "rate limit exceeded", "usage limit has been reached", "usage limit reached", "craftratetpdlimit",
    "rpslimit",          "rpmlimit",            "rphlimit",       "rpdlimit"};
constexpr std::string_view kRateLimitContextMarkers[] = {"rate", "limit", "too many", "quota", "requests"};

// A 429 that is not part of a longer number.
bool hasStandalone429(std::string_view s) {
  // In "1429 429" the first hit follows a digit and is passed over; the search goes on one
  // character later and finds the second, which counts.
  for (std::size_t pos = s.find("429"); pos != std::string_view::npos; pos = s.find("429", pos + 1)) {
    bool before = pos == 0 || !IsASCIIDigit(s[pos - 1]);
    bool after = pos + 3 >= s.size() || !IsASCIIDigit(s[pos + 3]);
    if (before && after) return true;
  }
  return false;
}

// Either marker list can be passed, as the array length is deduced. A marker is enough by itself;
// without one, the text needs both a standalone 429 and a context word.
template <std::size_t N>
bool looksRateLimited(std::string_view text, const std::string_view (&markers)[N]) {
  std::string lower = ToLower(text);
  for (std::string_view m : markers) {
    if (Contains(lower, m)) return true;
  }
  if (!hasStandalone429(lower)) return false;
  for (std::string_view m : kRateLimitContextMarkers) {
    if (Contains(lower, m)) return true;
  }
  return false;
}

// One run: the Claude-style decoding with CodeBuddy's permission control requests and
// its rate-limit reading of the end. The reader state below is the reader worker's.
struct codebuddyRun final : streamRun {
  // sessionID keeps the last non-empty id from a system or result event. finalResultText comes
  // from the result event, and conclude falls back to the settled output when it is empty.
  std::string sessionID, lastAssistantText, finalResultText;
  // Token totals by model, summed over the assistant events. An empty map also tells handleResult
  // that no assistant event gave usable counts, so nothing may be stored here for a model without
  // any.
  std::map<std::string, TokenUsage> usage;

  // Forwards the blocks as messages in their order, and returns the joined text with the number of
  // tool uses. The message is moved out of ev, so ev.message must not be read afterwards. One that
  // does not decode gives empty text and 0, which handleLine still counts as an assistant event.
  std::pair<std::string, int> handleAssistant(claudeSDKMessage& ev) {
    claudeMessageContent mc;
    if (decodeClaudeMessageContent(std::move(ev.message), mc)) return {"", 0};
    // Without a model name there is no key to file the counts under, so they are left out.
    if (mc.usage && !mc.model.empty()) {
      auto [u, ok] = codebuddyNormalizeUsage(&log, "assistant", mc.model, mc.usage->input_tokens,
                                             mc.usage->output_tokens, mc.usage->cache_read_input_tokens,
                                             mc.usage->cache_creation_input_tokens);
      if (ok) usage[mc.model].Add(u);
    }
    std::string text;
    int toolUses = 0;
    for (const claudeContentBlock& b : mc.content) {
      if (b.type == "text" && !b.text.empty()) {
        text += b.text;
        send(Message{.Type = std::string(MessageText), .Content = b.text});
      } else if (b.type == "thinking" && !b.text.empty()) {
        send(Message{.Type = std::string(MessageThinking), .Content = b.text});
      } else if (b.type == "tool_use") {
        ++toolUses;
        send(Message{.Type = std::string(MessageToolUse),
                     .Tool = b.name,
                     .CallID = b.id,
                     .Input = b.input.is_object() ? b.input : Json()});
      }
    }
    return {text, toolUses};
  }

  void handleUser(claudeSDKMessage& ev, std::string_view line) {
    claudeMessageContent mc;
    if (decodeClaudeMessageContent(std::move(ev.message), mc)) return;
    std::vector<std::string> texts;
    bool textsRead = false;
    std::size_t idx = 0;
    for (const claudeContentBlock& b : mc.content) {
      if (b.type != "tool_result") continue;
      // The content as the agent wrote it, member order kept.
      if (!textsRead) {
        texts = claudeToolResultTexts(line);
        textsRead = true;
      }
      // Texts and tool_result blocks are paired by position, so idx moves on only for those
      // blocks. When the line gave fewer texts than there are blocks, the decoded content is
      // encoded again, and a null one gives an empty output.
      std::string output = idx < texts.size() ? texts[idx] : (b.content.is_null() ? "" : MarshalGo(b.content));
      ++idx;
      send(Message{.Type = std::string(MessageToolResult), .CallID = b.tool_use_id, .Output = output});
    }
  }

  // Called in line while output is being handled, so in Ask mode the next line waits until
  // OnApproval returns. The order of the checks matters: the request must decode before anybody is
  // asked, and the platform's own commands skip the question as well as the refusal.
  void handleControlRequest(const claudeSDKMessage& ev) {
    std::string behavior = "allow";
    const codebuddyApproval mode = codebuddyApprovalFor(opts);
    // A request whose body does not decode gets no answer, so nobody is asked about it.
    std::string subtype, tool;
    if (!ev.request.is_object() || ReadField(ev.request, "subtype", subtype) ||
        ReadField(ev.request, "tool_name", tool)) {
      return;
    }
    Json input = Json::object();
    if (const Json* in = FindKey(ev.request, "input"); in && in->is_object()) input = *in;
    // The platform's own commands are never refused: the task reports through them.
    const bool trusted = tool == "Bash" && isTrustedPlatformCommand(input);
    if (mode == codebuddyApproval::Deny && !trusted) {
      behavior = "deny";
    } else if (mode == codebuddyApproval::Ask && !trusted) {
      auto answer = opts.OnApproval(runCtx, toolPermissionRequest(subtype, tool, input));
      // A question that brings back no answer is treated like a refusal, so a failed approval
      // never grants the permission.
      if (!answer || !answer->approved) behavior = "deny";
    }
    std::optional<std::string> line = codebuddyControlResponse(ev, behavior);
    if (!line) return;
    if (tavix::Error err = proc().Stdin().WriteAll(runCtx, *line + "\n")) {
      log.Warn("codebuddy: failed to write control response", {{"error", err}});
    }
  }

  void handleResult(const claudeSDKMessage& ev) {
    finalResultText = ev.result;
    tally.resultIsError = ev.is_error;
    // A result without a session id does not forget the one the run already has: the
    // daemon resumes from it.
    if (!ev.session_id.empty()) sessionID = ev.session_id;
    // Counts gathered from assistant events take precedence, because adding the result's totals to
    // them would count the same tokens twice. A resumed run gets no fallback, as its totals may
    // include earlier turns.
    if (usage.empty()) {
      if (!opts.ResumeSessionID.empty()) {
        log.Warn(
            "codebuddy: resume task has no assistant usage events; skipping uncertain cumulative result usage to "
            "avoid overcount",
            {{"session_id", ev.session_id}});
      } else {
        usage = codebuddyResultUsage(opts.Model, log, ev);
      }
    }
    // Standard input stays open until the result because permission answers are written to it
    // during the run. Closing it tells the agent that no more input will come.
    proc().Stdin().Close();
    tally.sawResult = true;
  }

  void handleLine(std::string_view raw) override {
    std::string line = TrimSpace(raw);
    if (line.empty()) return;
    auto parsed = ParseJSON(line);
    claudeSDKMessage ev;
    if (!parsed || decodeClaudeSDKMessage(*parsed, ev)) {
      // A line that is not JSON, or not a known message shape, is counted and skipped, so stray
      // output does not end the run.
      ++tally.invalidEvents;
      return;
    }
    ++tally.events;
    if (ev.type == "log") {
      if (ev.log) send(Message{.Type = std::string(MessageLog), .Content = ev.log->message, .Level = ev.log->level});
    } else if (ev.type == "user") {
      handleUser(ev, line);
    } else if (ev.type == "assistant") {
      auto [text, toolUses] = handleAssistant(ev);
      tally.toolUses += toolUses;
      // Text beside a tool use is a remark on the way, not an answer. "Let me look" with one tool
      // use leaves this empty, and a following "Done" without tools sets it to "Done".
      lastAssistantText = toolUses == 0 ? std::move(text) : std::string();
      ++tally.assistantEvents;
    } else if (ev.type == "system") {
      if (!ev.session_id.empty()) sessionID = ev.session_id;
      // The stored id is sent instead of the event's own, so a system event without one still
      // reports the session already known.
      send(Message{.Type = std::string(MessageStatus), .Status = "running", .SessionID = sessionID});
    } else if (ev.type == "result") {
      handleResult(ev);
    } else if (ev.type == "control_request") {
      handleControlRequest(ev);
    }
  }

  // Settles the status first, then looks for a rate limit, then adds the child's error output. The
  // reclassification replaces out.error, so error output added before it would be lost.
  agent::Result conclude(const streamEnd& end) override {
    streamTerminalState state{lastAssistantText, finalResultText, tally.sawResult, tally.resultIsError, end.scanErr};
    streamOutcome out =
        finalizeStreamResult("codebuddy", opts.Timeout, end.runErr, end.writeErr, end.exitErr, sessionID, state, "");
    const std::string tested = !finalResultText.empty() ? finalResultText : out.output;
    if (codebuddyRunRateLimited(out.status, tally.resultIsError, tally.toolUses, tested)) {
      out.status = "rate_limited";
      out.error = tested;
    }
    out.error = withAgentStderr(out.error, "codebuddy", child.tail->Tail());

    tally.resultBytes = static_cast<std::int64_t>(finalResultText.size());
    tally.lastAssistantBytes = static_cast<std::int64_t>(lastAssistantText.size());
    tally.scannerError = static_cast<bool>(end.scanErr);
    logObservation("codebuddy", end.exitErr, true);
    logFinished("codebuddy", out.status, end.duration);

    // A rate-limited run counts as failed when deciding which session id to report, although its
    // status has a name of its own.
    const bool failed = out.status == "failed" || out.status == "rate_limited";
    agent::Result result;
    result.Status = out.status;
    result.Output = out.output;
    result.Error = out.error;
    result.SessionID = reportedSessionID("codebuddy", sessionID, failed, {});
    result.Usage = usage;
    return result;
  }
};

}  // namespace

// An empty policy means the same as "auto". "prompt" without an approver ends as Deny, and so does
// an unknown policy, so a misspelt value cannot switch the permission checks off.
codebuddyApproval codebuddyApprovalFor(const ExecOptions& opts) {
  const std::string& policy = opts.ApprovalPolicy;
  if (policy.empty() || policy == "auto") return codebuddyApproval::Bypass;
  if (policy == "prompt" && opts.OnApproval) return codebuddyApproval::Ask;
  return codebuddyApproval::Deny;
}

std::vector<std::string> buildCodebuddyArgs(const tavix::Logger& logger, const ExecOptions& opts) {
  // Permissions are skipped only where the user chose unattended runs; otherwise the
  // agent asks, and the policy answers.
  const bool bypass = codebuddyApprovalFor(opts) == codebuddyApproval::Bypass;
  std::vector<std::string> args = {"-p",
                                   "--output-format",
                                   "stream-json",
                                   "--input-format",
                                   "stream-json",
                                   "--verbose",
                                   "--strict-mcp-config",
                                   "--permission-mode",
                                   bypass ? "bypassPermissions" : "default",
                                   "--disallowedTools",
                                   "AskUserQuestion"};
  if (!opts.Model.empty()) args.insert(args.end(), {"--model", opts.Model});
  if (!opts.ThinkingLevel.empty()) args.insert(args.end(), {"--effort", opts.ThinkingLevel});
  // Zero or a negative limit adds no flag, which leaves the number of turns to the agent.
  if (opts.MaxTurns > 0) args.insert(args.end(), {"--max-turns", std::to_string(opts.MaxTurns)});
  if (!opts.SystemPrompt.empty()) args.insert(args.end(), {"--append-system-prompt", opts.SystemPrompt});
  if (IsIDToken(opts.ResumeSessionID)) {
    args.insert(args.end(), {"--resume", opts.ResumeSessionID});
  } else if (!opts.ResumeSessionID.empty()) {
    logger.Warn("codebuddy: resume value is not a session id; starting a fresh session",
                {{"session_id", opts.ResumeSessionID}});
  }
  // Both lists pass the same filters before they are added, ExtraArgs ahead of CustomArgs. The
  // blocked set depends on whether permissions are skipped, so it has to be built from the same
  // bypass value as the permission mode above.
  for (const auto* list : {&opts.ExtraArgs, &opts.CustomArgs}) {
    std::vector<std::string> kept = filterResumeArgs(
        filterCustomArgs(*list, blockedArgsWithApprover("codebuddy", codebuddyBlockedArgs(), !bypass, opts.ApprovalPolicy),
                         logger),
        logger);
    args.insert(args.end(), kept.begin(), kept.end());
  }
  return args;
}

// JSON escapes line breaks inside the prompt, so a prompt of several lines still makes one input
// line. The newline that ends it is added by the caller.
std::string codebuddyInputLine(const std::string& prompt) {
  Json line = {{"type", "user"},
               {"message", {{"role", "user"}, {"content", Json::array({Json{{"type", "text"}, {"text", prompt}}})}}}};
  return MarshalGo(line);
}

// Builds the answer to one permission request, tied to it by request_id. The subtype "success" is
// sent for a refusal too, since the decision itself is in behavior. None is returned when the
// request does not decode.
std::optional<std::string> codebuddyControlResponse(const claudeSDKMessage& ev, std::string_view behavior) {
  if (!ev.request.is_object()) return std::nullopt;
  std::string subtype, toolName;
  if (ReadField(ev.request, "subtype", subtype) || ReadField(ev.request, "tool_name", toolName)) return std::nullopt;
  const Json* input = FindKey(ev.request, "input");
  // The tool's input goes back unchanged; a missing one, or one that is not an object, becomes an
  // empty object.
  Json updated = input && input->is_object() ? *input : Json::object();
  Json line = {{"type", "control_response"},
               {"response",
                {{"subtype", "success"},
                 {"request_id", ev.request_id},
                 {"response", {{"behavior", behavior}, {"updatedInput", std::move(updated)}}}}}};
  return MarshalGo(line);
}

// Turns the agent's counts into ones that do not overlap. With gross input 1000, cache read 700
// and cache write 200, net input is 100; with cache read 900 it would be -100 and becomes 0. The
// flag is false when no count is above zero, and callers then store nothing. The logger may be
// null, which only drops the warning.
std::pair<TokenUsage, bool> codebuddyNormalizeUsage(const tavix::Logger* logger, std::string_view source,
                                                    std::string_view model, std::int64_t grossInput,
                                                    std::int64_t output, std::int64_t cacheRead,
                                                    std::int64_t cacheWrite) {
  if (grossInput <= 0 && output <= 0 && cacheRead <= 0 && cacheWrite <= 0) return {{}, false};
  // The agent counts cached input inside its input total; the daemon's usage counts
  // each token once.
  std::int64_t net = grossInput - cacheRead - cacheWrite;
  if (net < 0) {
    net = 0;
    if (logger) {
      logger->Warn("codebuddy: canonical input clamped to 0 (cache exceeds gross input)",
                   {{"source", source},
                    {"model", model},
                    {"gross_input", grossInput},
                    {"cache_read", cacheRead},
                    {"cache_write", cacheWrite}});
    }
  }
  return {TokenUsage{net, output, cacheRead, cacheWrite}, true};
}

// Prefers the per-model counts of the result event and turns to its single total only when they
// yield nothing, so the two are never added together.
std::map<std::string, TokenUsage> codebuddyResultUsage(const std::string& fallbackModel, const tavix::Logger& logger,
                                                       const claudeSDKMessage& ev) {
  std::map<std::string, TokenUsage> out;
  if (!ev.modelUsage.empty()) {
    for (const auto& [model, u] : ev.modelUsage) {
      if (model.empty()) continue;
      auto [t, ok] = codebuddyNormalizeUsage(&logger, "modelUsage", model, u.input_tokens, u.output_tokens,
                                             u.cache_read_input_tokens, u.cache_creation_input_tokens);
      if (ok) out[model] = t;
    }
    // The list may have held only nameless or zero entries; in that case the single total below
    // still gets its chance.
    if (!out.empty()) return out;
  }
  if (ev.usage) {
    // The model named by the event wins over the configured one. With neither, the total has no
    // key and the result stays empty.
    std::string model = !ev.model.empty() ? ev.model : fallbackModel;
    if (model.empty()) return out;
    auto [t, ok] = codebuddyNormalizeUsage(&logger, "result.usage", model, ev.usage->input_tokens,
                                           ev.usage->output_tokens, ev.usage->cache_read_input_tokens,
                                           ev.usage->cache_creation_input_tokens);
    if (ok) out[model] = t;
  }
  return out;
}

bool codebuddyLooksRateLimited(std::string_view text) { return looksRateLimited(text, kRateLimitMarkers); }

bool codebuddyStrictlyLooksRateLimited(std::string_view text) {
  return looksRateLimited(text, kStrictRateLimitMarkers);
}

bool codebuddyShortOutputLooksRateLimited(std::string_view text) {
  std::string t = TrimSpace(text);
  if (t.empty() || t.size() > kShortRateLimitOutputBytes) return false;
  return codebuddyStrictlyLooksRateLimited(t);
}

// An error result is tested with the loose markers at any length. "Discussed the rate limit" is
// therefore a match for an error result, but not for a completed run, where the strict list
// applies.
bool codebuddyRunRateLimited(const std::string& status, bool resultIsError, int toolUses,
                             std::string_view testedText) {
  if (resultIsError) return codebuddyLooksRateLimited(testedText);
  // A successful answer is only suspected when it is all the run produced: an agent
  // that used tools did work, and its summary may well talk about rate limits.
  return status == "completed" && toolUses == 0 && codebuddyShortOutputLooksRateLimited(testedText);
}

tavix::Result<std::shared_ptr<Session>> codebuddyBackend::Execute(const Context& ctx, const std::string& prompt,
                                                                  ExecOptions opts) {
  auto run = std::make_shared<codebuddyRun>();
  run->take(cfg, prompt, std::move(opts));
  // opts was moved into the run, so the options are read from there from now on. Both references
  // stay valid while run is held.
  const ExecOptions& o = run->opts;
  const tavix::Logger& log = run->log;
  if (tavix::Error err = run->open(ctx, "codebuddy", "codebuddy", o.Timeout)) return Fail(err);

  // This case has to be tested before the general Deny one, which it also satisfies; otherwise the
  // degraded mode would be logged as an ordinary refusal and no display event sent.
  if (o.ApprovalPolicy == "prompt" && !o.OnApproval) {
    log.Warn("codebuddy approval degraded: prompt mode runs as deny (no approver for this run)");
    emitDisplayEvent(o.TraceCallback, "approval_degraded", "CodeBuddy",
                     "prompt mode degraded to deny — no approver available for this run");
  } else if (codebuddyApprovalFor(o) == codebuddyApproval::Deny) {
    log.Info("codebuddy running without skipping permissions; every permission request is refused",
             {{"approval_policy", o.ApprovalPolicy}});
  }
  std::vector<std::string> args = buildCodebuddyArgs(log, o);
  if (tavix::Error err = run->writeMcpConfig()) return Fail(err);
  // writeMcpConfig has to run first, as this path is read after it; an empty path means no flag is
  // added.
  if (!run->mcpPath.empty()) args.insert(args.end(), {"--mcp-config", run->mcpPath});
  run->logCommand(args);
  streamLaunch launch = run->launchOf(std::move(args), "codebuddy", kCodebuddyWaitDelay);
  if (tavix::Error err = run->startChild("codebuddy", std::move(launch))) return Fail(err);
  return startStreamSession(run, "codebuddy started", codebuddyInputLine(prompt) + "\n");
}

}  // namespace tavix::agent
