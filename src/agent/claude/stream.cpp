#include <chrono>
#include <string>
#include <thread>

#include "agent/agent_process.h"
#include "agent/child_env.h"
#include "agent/claude/claude.h"
#include "agent/claude/line_pipeline.h"
#include "agent/claude/sdk.h"
#include "agent/diagnostics.h"
#include "agent/pipe_io.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"

namespace tavix::agent {

Duration claudeKillGrace = std::chrono::seconds(5);
Duration claudeWaitDelay = std::chrono::seconds(10);
Duration claudeExitGrace = std::chrono::seconds(2);

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kKeptTextRoom = 64 << 10;
// The decoder threads of a long stream: as many as the machine has room for beside the
// reader, the applying thread, the consumer and the agent, up to four (more measured no
// faster on eight cores).
std::size_t streamDecoders() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 6 ? 4 : cores > 4 ? 3 : cores > 2 ? 2 : 1;
}

const char* const kPermissionBlocked =
    "Claude reported a permission request in tool output but did not emit a control_request event; "
    "stopping this "
    "run to avoid repeated permission retries.";

std::string formatArgs(const std::vector<std::string>& args) {
  return "[" + JoinStrings(args, " ") + "]";
}

// One stream-JSON run. The fields up to `results` are set before the workers start and
// only read afterwards; the reader state below them belongs to the thread that runs
// read() alone (the lines are read and decoded for it by claudeLinePipeline's
// threads, which touch none of it). The input writer touches only the process's
// stdin and writeDone.
struct claudeStreamRun {
  Config cfg;
  ExecOptions opts;
  tavix::Logger log;
  std::string prompt;
  Context runCtx;
  CancelFunc cancel;
  std::string mcpPath;
  std::shared_ptr<stderrTail> tail;
  std::unique_ptr<agentProcess> proc;
  std::shared_ptr<Queue<Message>> messages;
  std::shared_ptr<Queue<agent::Result>> results;
  Queue<tavix::Error> writeDone{1};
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

  bool sawResult = false, resultIsError = false, permissionBlocked = false, sawAsyncLaunch = false;
  std::map<std::string, TokenUsage> usage;
  int eventCount = 0, invalidEventCount = 0, assistantEventCount = 0, toolUseCount = 0;
  std::string lastAssistantText, finalResultText, sessionID, permissionError;
  std::string assistantText;  // the text of the assistant event in hand
  // A control request that cannot be answered at all ends the run with this error.
  std::string protocolError;

  void trace(const char* channel, std::string_view content, std::string_view raw) const {
    if (opts.TraceCallback) opts.TraceCallback(channel, std::string(content), std::string(raw));
  }
  void send(Message m) { outbox.push_back(std::move(m)); }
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

  void writeInput() {
    std::string line = buildClaudeInput(prompt) + "\n";
    tavix::Error err = proc->Stdin().WriteAll(runCtx, line);
    if (err) proc->Stdin().Close();
    writeDone.TrySend(err);
  }

  tavix::Error writeLine(const std::string& line) { return proc->Stdin().WriteAll(runCtx, line); }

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
      TokenUsage& u = usage[mc.model];
      u.InputTokens += mc.usage->input_tokens;
      u.OutputTokens += mc.usage->output_tokens;
      u.CacheReadTokens += mc.usage->cache_read_input_tokens;
      u.CacheWriteTokens += mc.usage->cache_creation_input_tokens;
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
    toolUseCount += toolUses;
    ++assistantEventCount;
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
    ++eventCount;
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
    ++eventCount;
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

  void handleLine(claudeDecodedLine& decoded) {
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
      ++invalidEventCount;
      handleUndecodedControlRequest(parsed ? &*parsed : nullptr);
      return;
    }
    ++eventCount;
    if (ev.type == "log") {
      if (ev.log)
        send(Message{
            .Type = std::string(MessageLog), .Content = ev.log->message, .Level = ev.log->level});
    } else if (ev.type == "system") {
      if (!ev.session_id.empty()) sessionID = ev.session_id;
      send(
          Message{.Type = std::string(MessageStatus), .Status = "running", .SessionID = sessionID});
      emitDisplayEvent(opts.TraceCallback, "status", "Claude", "running");
    } else if (ev.type == "assistant") {
      afterAssistant(handleAssistant(ev));
    } else if (ev.type == "user") {
      afterUser(handleUser(ev, line));
    } else if (ev.type == "result") {
      finalResultText = ev.result;
      resultIsError = ev.is_error;
      sessionID = ev.session_id;
      auto fromResult = claudeResultUsage(opts.Model, ev);
      if (!fromResult.empty()) usage = std::move(fromResult);
      trace("normalized", ev.is_error ? "error: " + ev.result : std::string("result: completed"),
            "");
      flush();
      proc->Stdin().Close();
      proc->Answered();
      sawResult = true;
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

  void read() {
    auto start = Clock::now();
    tavix::Error scanErr, exitErr;
    {
      claudeLinePipelineOptions po;
      // Untraced, a line's messages depend on the line alone: they are made ahead.
      po.buildMessages = !opts.TraceCallback;
      po.decoders = streamDecoders();
      claudeLinePipeline lines(
          [this](char* b, std::size_t n) { return proc->Stdout().Read(runCtx, b, n); },
          [this] { proc->Stdout().Close(); }, po);
      for (;;) {
        claudeLineBatch* next = lines.Next();
        if (!next) break;
        batch = next;
        madeTaken = madeUpTo = 0;
        for (claudeDecodedLine& l : batch->lines) handleLine(l);
        // Each batch's messages go out as it ends: the queue keeps a long batch's
        // storage as it is, so handing over often costs no move, and nothing applied
        // waits behind the next batch.
        flush();
        batch = nullptr;
      }
      scanErr = lines.Err();
      // The reader has ended. The spent batches are freed on the pipeline's threads
      // while the child is waited for, and joined when the pipeline goes.
      lines.Release();
      flush();
      if (scanErr) {
        proc->Stdout().Close();
        // Output that can no longer be read: the child is stopped, not waited for.
        proc->Stop();
      }
      proc->Stdin().Close();
      exitErr = proc->Wait();
    }
    auto duration = Clock::now() - start;
    tavix::Error writeErr;
    if (auto w = writeDone.Recv(Context::Background())) writeErr = *w;
    tavix::Error runErr = runCtx.Err();

    std::string guard = sawAsyncLaunch ? "claude launched an async background task; Tavix-managed "
                                         "runs require foreground execution"
                                       : "";
    streamTerminalState state{lastAssistantText, finalResultText, sawResult, resultIsError,
                              scanErr};
    streamOutcome out = finalizeStreamResult("claude", opts.Timeout, runErr, writeErr, exitErr,
                                             sessionID, state, guard);
    if (permissionBlocked) {
      out = streamOutcome{"blocked", "", permissionError};
    } else if (!protocolError.empty()) {
      out = streamOutcome{"failed", "", protocolError};
    }
    emitDisplayEvent(opts.TraceCallback, "status", "Claude", out.status,
                     Json{{"error", out.error}});
    std::string stderrText = tail->Tail();
    out.error = withAgentStderr(out.error, "claude", stderrText);

    streamProtocolObservation obs;
    obs.provider = "claude";
    obs.cliVersion = cfg.CLIVersion;
    obs.model = opts.Model;
    obs.exitCode = streamProcessExitCode(exitErr);
    obs.eventCount = eventCount;
    obs.invalidEventCount = invalidEventCount;
    obs.assistantEventCount = assistantEventCount;
    obs.toolUseCount = toolUseCount;
    obs.sawResult = sawResult;
    obs.resultIsError = resultIsError;
    obs.resultBytes = static_cast<std::int64_t>(finalResultText.size());
    obs.lastAssistantBytes = static_cast<std::int64_t>(lastAssistantText.size());
    obs.scannerError = static_cast<bool>(scanErr);
    auto base = cfg.Env.find("ANTHROPIC_BASE_URL");
    obs.anthropicBaseURLConfigured = base != cfg.Env.end() && !TrimSpace(base->second).empty();
    logStreamProtocolObservation(log, obs);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration);
    log.Info("claude finished", {{"pid", proc->Pid()}, {"status", out.status}, {"duration", ms}});

    std::string reported =
        resolveSessionID(opts.ResumeSessionID, sessionID, out.status == "failed", {stderrText});
    if (reported != sessionID) {
      log.Info("claude resume did not land; clearing fresh session id for daemon fallback",
               {{"requested_resume", opts.ResumeSessionID}, {"emitted_session", sessionID}});
    }

    agent::Result result;
    result.Status = out.status;
    result.Output = out.output;
    result.Error = out.error;
    result.DurationMs = ms.count();
    result.SessionID = reported;
    result.Usage = usage;
    (void)results->Send(Context::Background(), std::move(result));

    cleanupMcpConfigTemp(mcpPath);
    proc->Stdin().Close();
    results->Close();
    messages->Close();
    cancel();
  }
};

}  // namespace

tavix::Result<std::shared_ptr<Session>> claudeBackend::Execute(const Context& ctx,
                                                               const std::string& prompt,
                                                               ExecOptions opts) {
  if (opts.ClaudeUseSDKBridge) return executeWithSDKBridge(cfg, ctx, prompt, std::move(opts));

  auto run = std::make_shared<claudeStreamRun>();
  run->cfg = cfg;
  run->log = cfg.Logger ? *cfg.Logger : DefaultLogger();
  run->prompt = prompt;
  run->opts = std::move(opts);
  const ExecOptions& o = run->opts;
  const tavix::Logger& log = run->log;

  std::string exe = cfg.ExecutablePath.empty() ? "claude" : cfg.ExecutablePath;
  auto resolved = LookPath(exe);
  if (!resolved)
    return Fail(Wrapf(resolved.error(), "claude executable not found at {}", Quote(exe)));

  std::tie(run->runCtx, run->cancel) = runContext(ctx, o.Timeout);
  std::vector<std::string> args = buildClaudeArgs(log, o);
  if (hasManagedMcpConfig(o.McpConfig)) {
    auto path = writeMcpConfigToTemp(o.McpConfig);
    if (!path) {
      run->cancel();
      return Fail(path.error());
    }
    run->mcpPath = *path;
    args.insert(args.end(), {"--mcp-config", *path});
  }
  auto failStart = [&](tavix::Error err) -> tavix::Result<std::shared_ptr<Session>> {
    cleanupMcpConfigTemp(run->mcpPath);
    run->cancel();
    return Fail(std::move(err));
  };

  log.Info("agent command", {{"exec", *resolved}, {"args", formatArgs(args)}});
  std::vector<std::string> env = buildEnv(cfg.Env, cfg.EnvUnset);
  if (tavix::Error err = claudeRootSudoPreflight(args, env)) return failStart(err);

  std::vector<std::shared_ptr<Writer>> sinks = {
      std::make_shared<logWriter>(log, "[claude:stderr] ")};
  if (o.TraceCallback) sinks.push_back(newTraceWriter("raw_stderr", o.TraceCallback));
  run->tail = newStderrTail(std::make_shared<multiWriter>(std::move(sinks)), kStderrTailBytes);

  agentProcessSpec spec;
  spec.program = *resolved;
  spec.args = args;
  spec.env = std::move(env);
  spec.dir = o.Cwd;
  spec.stderrSink = run->tail;
  spec.killGrace = claudeKillGrace;
  spec.waitDelay = claudeWaitDelay;
  spec.exitGrace = claudeExitGrace;
  auto proc = agentProcess::Start(run->runCtx, spec);
  if (!proc) return failStart(Wrap(proc.error(), "start claude"));
  run->proc = std::move(*proc);
  run->proc->Stdout().GrowPipe(kStreamLineInitialBuffer);
  log.Info("claude started", {{"pid", run->proc->Pid()}, {"cwd", o.Cwd}, {"model", o.Model}});

  auto session = NewSession(run->cancel, run->runCtx);
  run->messages = session->Messages;
  run->results = session->Result;
  session->workers->Start([run] { run->writeInput(); });
  session->workers->Start([run] { run->read(); });
  return session;
}

}  // namespace tavix::agent
