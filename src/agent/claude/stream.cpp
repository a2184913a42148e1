#include <chrono>
#include <optional>
#include <string>

#include "agent/agent_process.h"
#include "agent/child_env.h"
#include "agent/claude/claude.h"
#include "agent/claude/line_pipeline.h"
#include "agent/claude/sdk.h"
#include "agent/diagnostics.h"
#include "agent/pipe_io.h"
#include "agent/stream/run.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"

namespace tavix::agent {

Duration claudeKillGrace = std::chrono::seconds(5);
Duration claudeWaitDelay = std::chrono::seconds(10);
Duration claudeExitGrace = std::chrono::seconds(2);

namespace {

constexpr std::size_t kKeptTextRoom = 64 << 10;

const char* const kPermissionBlocked =
    "Claude reported a permission request in tool output but did not emit a control_request event; "
    "stopping this "
    "run to avoid repeated permission retries.";

// One stream-JSON run of Claude Code: the frame is streamRun's; the reader state
// below belongs to the thread that runs read() alone (the lines are read and decoded
// for it by claudeLinePipeline's threads, which touch none of it).
struct claudeStreamRun final : streamRun {
  // The pipeline of the reading: made by drain, kept while the child is waited for
  // (its spent batches are freed on its threads meanwhile), joined in afterWait.
  std::optional<claudeLinePipeline> pipeline;
  // Messages of the lines applied so far, handed to the queue in one go before the
  // reader may wait (for the next batch of lines, for an approval, or at a stop), so
  // that the consumer wakes once per batch rather than once per message and never
  // waits on a message that was already parsed.
  std::vector<Message> outbox;
  // The batch being applied, and which of the messages made ahead for its lines have
  // joined the outbox ([0, madeTaken)) and which belong to lines applied so far
  // ([0, madeUpTo)).
  claudeLineBatch* batch = nullptr;
  std::size_t madeTaken = 0, madeUpTo = 0;

  bool permissionBlocked = false, sawAsyncLaunch = false;
  std::map<std::string, TokenUsage> usage;
  std::string lastAssistantText, finalResultText, sessionID, permissionError;
  std::string assistantText;  // the text of the assistant event in hand
  // A control request that cannot be answered at all ends the run with this error.
  std::string protocolError;

  // Into the outbox, not the queue at once.
  void post(Message m) { outbox.push_back(std::move(m)); }
  void flush() {
    takeMade();
    handOver();
  }
  // The outbox to the queue, which keeps a long run's storage as it is.
  void handOver() {
    if (outbox.empty()) return;
    const std::size_t n = outbox.size();
    messages->TrySendAll(outbox);
    // The next batch is likely as large: its room is taken once rather than grown into.
    if (outbox.capacity() < n) outbox.reserve(n);
  }
  // Ends the run; what was parsed before goes out first.
  void stop() {
    flush();
    cancel();
  }

  tavix::Error writeLine(const std::string& line) { return proc().Stdin().WriteAll(runCtx, line); }

  int handleAssistant(claudeSDKMessage& ev) {
    claudeMessageContent mc;
    if (decodeClaudeMessageContent(std::move(ev.message), mc)) {
      assistantText.clear();
      return 0;
    }
    return handleAssistantContent(mc);
  }

  // The number of tool uses; the event's text, its text blocks joined, is left in
  // assistantText.
  int handleAssistantContent(claudeMessageContent& mc) {
    addUsage(mc);
    return claudeAssistantMessages(mc, outbox, assistantText, opts.TraceCallback);
  }

  void addUsage(const claudeMessageContent& mc) {
    if (mc.usage && !mc.model.empty()) {
      usage[mc.model].Add(TokenUsage{mc.usage->input_tokens, mc.usage->output_tokens,
                                     mc.usage->cache_read_input_tokens,
                                     mc.usage->cache_creation_input_tokens});
    }
  }

  std::pair<bool, bool> handleUser(claudeSDKMessage& ev, std::string_view line) {
    claudeMessageContent mc;
    if (decodeClaudeMessageContent(std::move(ev.message), mc)) return {false, false};
    std::vector<std::string> texts;
    bool textsRead = false;
    return handleUserContent(mc, [&]() -> std::vector<std::string>& {
      if (!textsRead) {
        texts = claudeToolResultTexts(line);
        textsRead = true;
      }
      return texts;
    });
  }

  std::pair<bool, bool> handleUserContent(
      claudeMessageContent& mc, const std::function<std::vector<std::string>&()>& resultTexts) {
    return claudeUserMessages(mc, resultTexts, outbox, opts.TraceCallback);
  }

  // A control request we cannot read is still answered when we know whom to answer.
  void handleUndecodedControlRequest(const Json* parsed) {
    if (!parsed || !parsed->is_object()) return;
    std::string type, requestID;
    if (ReadField(*parsed, "type", type) || type != "control_request") return;
    if (ReadField(*parsed, "request_id", requestID) || requestID.empty()) {
      failProtocol();
      return;
    }
    log.Warn("claude: control request does not decode; denying", {{"request_id", requestID}});
    if (tavix::Error err = writeLine(claudeControlResponse(requestID, "deny", Json::object(),
                                                           "control request could not be decoded") +
                                     "\n")) {
      log.Warn("claude: failed to write control response", {{"error", err}});
    }
  }

  void failProtocol() {
    protocolError = "claude sent a control_request without a request_id; it cannot be answered";
    log.Warn(protocolError);
    stop();
  }

  void afterAssistant(int toolUses) {
    tally.toolUses += toolUses;
    ++tally.assistantEvents;
    // A swap, so that both texts keep their room from event to event.
    if (toolUses == 0) {
      lastAssistantText.swap(assistantText);
    } else {
      lastAssistantText.clear();
    }
    // Room kept for the next event is that of a usual text, not of the largest one.
    if (assistantText.capacity() > kKeptTextRoom) std::string().swap(assistantText);
  }

  void afterUser(std::pair<bool, bool> handled) {
    auto [denied, async] = handled;
    if (async) sawAsyncLaunch = true;
    if (denied) {
      emitDisplayEvent(opts.TraceCallback, "approval_prompt",
                       "Claude permission request not mappable", kPermissionBlocked,
                       Json{{"provider", "claude"}});
      stop();
      permissionBlocked = true;
      permissionError = kPermissionBlocked;
    }
  }

  // An "assistant" or "user" line the one-pass decoder took.
  void handleCommonEvent(claudeLineEvent& ev) {
    ++tally.events;
    if (ev.type == "assistant") {
      afterAssistant(handleAssistantContent(ev.message));
    } else {
      afterUser(handleUserContent(
          ev.message, [&]() -> std::vector<std::string>& { return ev.toolResultTexts; }));
    }
  }

  // A line whose messages the pipeline made ahead (untraced): its effects on the run.
  // Its messages join the outbox with those of the lines around it (takeMade).
  void handleBuiltLine(claudeDecodedLine& decoded) {
    ++tally.events;
    madeUpTo = decoded.messagesEnd;
    if (decoded.event.type == "assistant") {
      addUsage(decoded.event.message);
      assistantText.swap(decoded.text);
      afterAssistant(decoded.toolUses);
    } else {
      afterUser(decoded.userOutcome);
    }
  }

  // Moves the messages made ahead for the lines applied so far to the outbox, after
  // what is there: the batch's storage itself when it is all of them, in which case
  // what the outbox holds goes to the queue first rather than have them moved behind
  // it.
  void takeMade() {
    if (!batch || madeTaken == madeUpTo) return;
    std::vector<Message>& made = batch->messages;
    if (madeTaken == 0 && madeUpTo == made.size()) {
      handOver();
      outbox.swap(made);
    } else {
      outbox.insert(outbox.end(),
                    std::make_move_iterator(made.begin() + static_cast<std::ptrdiff_t>(madeTaken)),
                    std::make_move_iterator(made.begin() + static_cast<std::ptrdiff_t>(madeUpTo)));
    }
    madeTaken = madeUpTo;
  }

  void handleDecodedLine(claudeDecodedLine& decoded) {
    if (decoded.built) {
      handleBuiltLine(decoded);
      return;
    }
    // What this line sends comes after the messages of the lines before it.
    takeMade();
    trace("raw_stdout", decoded.raw, "");
    std::string scratch;
    std::string_view line = claudeTrimmedLine(decoded.raw, scratch);
    if (line.empty()) return;
    trace("provider_event", "", line);
    if (decoded.fast) {
      handleCommonEvent(decoded.event);
      return;
    }
    auto parsed = ParseJSON(line);
    claudeSDKMessage ev;
    if (!parsed || decodeClaudeSDKMessage(*parsed, ev)) {
      ++tally.invalidEvents;
      handleUndecodedControlRequest(parsed ? &*parsed : nullptr);
      return;
    }
    ++tally.events;
    if (ev.type == "log") {
      if (ev.log)
        post(Message{
            .Type = std::string(MessageLog), .Content = ev.log->message, .Level = ev.log->level});
    } else if (ev.type == "system") {
      if (!ev.session_id.empty()) sessionID = ev.session_id;
      post(
          Message{.Type = std::string(MessageStatus), .Status = "running", .SessionID = sessionID});
      emitDisplayEvent(opts.TraceCallback, "status", "Claude", "running");
    } else if (ev.type == "assistant") {
      afterAssistant(handleAssistant(ev));
    } else if (ev.type == "user") {
      afterUser(handleUser(ev, line));
    } else if (ev.type == "result") {
      finalResultText = ev.result;
      tally.resultIsError = ev.is_error;
      sessionID = ev.session_id;
      auto fromResult = claudeResultUsage(opts.Model, ev);
      if (!fromResult.empty()) usage = std::move(fromResult);
      trace("normalized", ev.is_error ? "error: " + ev.result : std::string("result: completed"),
            "");
      flush();
      proc().Stdin().Close();
      proc().Answered();
      tally.sawResult = true;
    } else if (ev.type == "control_request") {
      if (ev.request_id.empty()) {
        failProtocol();
        return;
      }
      flush();
      handleControlRequest(
          runCtx, [this](const std::string& l) { return writeLine(l); }, opts.OnApproval, ev, log);
      trace("normalized", "[control_request]", line);
      emitDisplayEvent(opts.TraceCallback, "approval_prompt", "Approval required", "",
                       Json{{"provider", "claude"}});
    }
  }

  tavix::Error drain() override {
    claudeLinePipelineOptions po;
    // Untraced, a line's messages depend on the line alone: they are made ahead.
    po.buildMessages = !opts.TraceCallback;
    po.decoders = claudeStreamDecoders();
    claudeLinePipeline& lines = pipeline.emplace(
        [this](char* b, std::size_t n) { return proc().Stdout().Read(runCtx, b, n); },
        [this] { proc().Stdout().Close(); }, po);
    for (;;) {
      claudeLineBatch* next = lines.Next();
      if (!next) break;
      batch = next;
      madeTaken = madeUpTo = 0;
      for (claudeDecodedLine& l : batch->lines) handleDecodedLine(l);
      // Each batch's messages go out as it ends: the queue keeps a long batch's
      // storage as it is, so handing over often costs no move, and nothing applied
      // waits behind the next batch.
      flush();
      batch = nullptr;
    }
    tavix::Error scanErr = lines.Err();
    // The reader has ended. The spent batches are freed on the pipeline's threads
    // while the child is waited for, and joined when the pipeline goes.
    lines.Release();
    flush();
    return scanErr;
  }

  void afterWait() override { pipeline.reset(); }

  agent::Result conclude(const streamEnd& end) override {
    std::string guard = sawAsyncLaunch ? "claude launched an async background task; Tavix-managed "
                                         "runs require foreground execution"
                                       : "";
    streamTerminalState state{lastAssistantText, finalResultText, tally.sawResult, tally.resultIsError,
                              end.scanErr};
    streamOutcome out = finalizeStreamResult("claude", opts.Timeout, end.runErr, end.writeErr, end.exitErr,
                                             sessionID, state, guard);
    if (permissionBlocked) {
      out = streamOutcome{"blocked", "", permissionError};
    } else if (!protocolError.empty()) {
      out = streamOutcome{"failed", "", protocolError};
    }
    emitDisplayEvent(opts.TraceCallback, "status", "Claude", out.status,
                     Json{{"error", out.error}});
    std::string stderrText = child.tail->Tail();
    out.error = withAgentStderr(out.error, "claude", stderrText);

    tally.resultBytes = static_cast<std::int64_t>(finalResultText.size());
    tally.lastAssistantBytes = static_cast<std::int64_t>(lastAssistantText.size());
    tally.scannerError = static_cast<bool>(end.scanErr);
    logObservation("claude", end.exitErr, true);
    logFinished("claude", out.status, end.duration);

    agent::Result result;
    result.Status = out.status;
    result.Output = out.output;
    result.Error = out.error;
    result.SessionID = reportedSessionID("claude", sessionID, out.status == "failed", {stderrText});
    result.Usage = usage;
    return result;
  }
};

}  // namespace

tavix::Result<std::shared_ptr<Session>> claudeBackend::Execute(const Context& ctx,
                                                               const std::string& prompt,
                                                               ExecOptions opts) {
  if (opts.ClaudeUseSDKBridge) return executeWithSDKBridge(cfg, ctx, prompt, std::move(opts));

  auto run = std::make_shared<claudeStreamRun>();
  run->take(cfg, prompt, std::move(opts));
  const ExecOptions& o = run->opts;
  if (tavix::Error err = run->open(ctx, "claude", "claude", o.Timeout)) return Fail(err);

  std::vector<std::string> args = buildClaudeArgs(run->log, o);
  if (tavix::Error err = run->writeMcpConfig()) return Fail(err);
  if (!run->mcpPath.empty()) args.insert(args.end(), {"--mcp-config", run->mcpPath});
  run->logCommand(args);
  streamLaunch launch = run->launchOf(std::move(args), "claude", claudeWaitDelay);
  if (tavix::Error err = claudeRootSudoPreflight(launch.args, launch.env)) {
    cleanupMcpConfigTemp(run->mcpPath);
    run->cancel();
    return Fail(err);
  }
  launch.trace = o.TraceCallback;
  launch.killGrace = claudeKillGrace;
  launch.exitGrace = claudeExitGrace;
  if (tavix::Error err = run->startChild("claude", std::move(launch))) return Fail(err);
  run->proc().Stdout().GrowPipe(kStreamLineInitialBuffer);
  return startStreamSession(run, "claude started", buildClaudeInput(prompt) + "\n");
}

}  // namespace tavix::agent
