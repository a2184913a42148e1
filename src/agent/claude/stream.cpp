#include <chrono>
#include <string>

#include "agent/agent_process.h"
#include "agent/child_env.h"
#include "agent/claude/claude.h"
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

const char* const kPermissionBlocked =
    "Claude reported a permission request in tool output but did not emit a control_request event; stopping this "
    "run to avoid repeated permission retries.";

std::string formatArgs(const std::vector<std::string>& args) { return "[" + JoinStrings(args, " ") + "]"; }

// The line without surrounding white space, as TrimSpace has it, without copying the
// usual line (a JSON object with at most ASCII blanks around it).
std::string_view trimmedView(std::string_view s, std::string& scratch) {
  auto asciiSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!s.empty() && asciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && asciiSpace(s.back())) s.remove_suffix(1);
  if (!s.empty() && (static_cast<unsigned char>(s.front()) >= 0x80 || static_cast<unsigned char>(s.back()) >= 0x80)) {
    scratch = TrimSpace(s);
    return scratch;
  }
  return s;
}

// Whether claudeCommandInput(input) is non-empty, without making the trimmed copy for
// the usual ASCII command.
bool hasCommandInput(const Json& input) {
  if (!input.is_object()) return false;
  for (std::string_view key : kClaudeCommandKeys) {
    auto it = input.find(key);
    if (it != input.end() && it->is_string() && claudeIsNonBlank(it->get_ref<const std::string&>())) return true;
  }
  return false;
}

// One stream-JSON run. The fields up to `results` are set before the workers start and
// only read afterwards; the reader state below them belongs to the reader thread
// alone. The input writer touches only the process's stdin and writeDone.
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
  // Messages of the lines read so far, handed to the queue in one go before the reader
  // may wait (for more output, for an approval, or at a stop), so that the consumer
  // wakes once per read rather than once per message and never waits on a message
  // that was already parsed. The reader thread's own.
  std::vector<Message> outbox;
  claudeLineDecoder fast;
  claudeLineEvent fastEvent;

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
    if (outbox.empty()) return;
    const std::size_t n = outbox.size();
    messages->TrySendAll(outbox);
    // The batch's storage usually goes to the queue whole; the next batch is likely
    // as large, so its room is taken once rather than grown into.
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
    if (mc.usage && !mc.model.empty()) {
      TokenUsage& u = usage[mc.model];
      u.InputTokens += mc.usage->input_tokens;
      u.OutputTokens += mc.usage->output_tokens;
      u.CacheReadTokens += mc.usage->cache_read_input_tokens;
      u.CacheWriteTokens += mc.usage->cache_creation_input_tokens;
    }
    std::string& text = assistantText;
    text.clear();
    int toolUses = 0;
    // The blocks are used up: their texts and inputs move into the messages.
    for (claudeContentBlock& b : mc.content) {
      if (b.type == "text" && !b.text.empty()) {
        text += b.text;
        if (opts.TraceCallback) {
          trace("normalized", b.text, "");
          emitDisplayEvent(opts.TraceCallback, "assistant_text", "Claude", b.text);
        }
        Message& m = outbox.emplace_back();
        m.Type = MessageText;
        m.Content = std::move(b.text);
      } else if (b.type == "thinking" && !b.text.empty()) {
        if (opts.TraceCallback)
          emitDisplayEvent(opts.TraceCallback, "thinking", "Thinking", b.text);
        Message& m = outbox.emplace_back();
        m.Type = MessageThinking;
        m.Content = std::move(b.text);
      } else if (b.type == "tool_use") {
        ++toolUses;
        ToolInput input;
        if (!b.inputText.empty()) {
          // The one-pass decoder's text: the document is made only if someone asks.
          if (b.name == "Bash" && !b.inputHasCommand) continue;
          input = ToolInput::FromText(std::move(b.inputText));
        } else {
          Json doc = b.input.is_object() ? std::move(b.input) : Json::object();
          if (b.name == "Bash" && !hasCommandInput(doc)) continue;
          input = std::move(doc);
        }
        if (opts.TraceCallback) {
          emitClaudeToolUse([this](Message m) { send(std::move(m)); }, opts.TraceCallback, b.name,
                            b.id, input.Doc(), Json());
          continue;
        }
        // Untraced, the message is all there is to it: made in place in the outbox.
        Message& m = outbox.emplace_back();
        m.Type = MessageToolUse;
        m.Tool = std::move(b.name);
        m.CallID = std::move(b.id);
        m.Input = std::move(input);
      }
    }
    return toolUses;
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

  // `resultTexts` gives the content texts of the tool_result blocks, asked for only
  // when there is one.
  template <class Texts>
  std::pair<bool, bool> handleUserContent(claudeMessageContent& mc, Texts resultTexts) {
    bool denied = false, async = false;
    std::size_t idx = 0;
    for (claudeContentBlock& b : mc.content) {
      if (b.type != "tool_result") continue;
      std::vector<std::string>& texts = resultTexts();  // each text is taken once
      std::string output = idx < texts.size() ? std::move(texts[idx])
                                              : (b.content.is_null() ? "" : MarshalGo(b.content));
      ++idx;
      if (claudeToolResultHasAsyncLaunch(b.content)) async = true;
      if (isClaudePermissionNotGranted(output)) denied = true;
      if (opts.TraceCallback) {
        trace("normalized", "[tool_result: " + b.tool_use_id + "]", output);
        emitDisplayEvent(opts.TraceCallback, "tool_result", "Tool result", output,
                         Json{{"call_id", b.tool_use_id}});
      }
      Message& m = outbox.emplace_back();
      m.Type = MessageToolResult;
      m.CallID = std::move(b.tool_use_id);
      m.Output = std::move(output);
    }
    return {denied, async};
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

  void handleLine(std::string_view raw) {
    trace("raw_stdout", raw, "");
    std::string scratch;
    std::string_view line = trimmedView(raw, scratch);
    if (line.empty()) return;
    trace("provider_event", "", line);
    // A line the reader gave (not a trimmed copy) lies in its buffer with the slack the
    // decoder needs after it.
    static_assert(LineReader::kLineSlack >= claudeLineDecoder::kDecodeSlack);
    const bool inReader = line.data() != scratch.data();
    if (inReader ? fast.DecodeInPlace(line, fastEvent) : fast.Decode(line, fastEvent)) {
      handleCommonEvent(fastEvent);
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
      if (ev.log) send(Message{.Type = std::string(MessageLog), .Content = ev.log->message, .Level = ev.log->level});
    } else if (ev.type == "system") {
      if (!ev.session_id.empty()) sessionID = ev.session_id;
      send(Message{.Type = std::string(MessageStatus), .Status = "running", .SessionID = sessionID});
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
      trace("normalized", ev.is_error ? "error: " + ev.result : std::string("result: completed"), "");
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
      emitDisplayEvent(opts.TraceCallback, "approval_prompt", "Approval required", "", Json{{"provider", "claude"}});
    }
  }

  void read() {
    auto start = Clock::now();
    LineReader lines(
        [this](char* b, std::size_t n) {
          flush();
          return proc->Stdout().Read(runCtx, b, n);
        },
        kStreamLineInitialBuffer, kStreamLineMaxBytes);
    tavix::Error scanErr;
    for (;;) {
      auto next = lines.Next();
      if (!next) {
        scanErr = next.error();
        break;
      }
      if (!*next) break;
      handleLine(**next);
    }
    flush();
    if (scanErr) {
      proc->Stdout().Close();
      // Output that can no longer be read: the child is stopped, not waited for.
      proc->Stop();
    }
    proc->Stdin().Close();
    tavix::Error exitErr = proc->Wait();
    auto duration = Clock::now() - start;
    tavix::Error writeErr;
    if (auto w = writeDone.Recv(Context::Background())) writeErr = *w;
    tavix::Error runErr = runCtx.Err();

    std::string guard =
        sawAsyncLaunch ? "claude launched an async background task; Tavix-managed runs require foreground execution"
                       : "";
    streamTerminalState state{lastAssistantText, finalResultText, sawResult, resultIsError, scanErr};
    streamOutcome out = finalizeStreamResult("claude", opts.Timeout, runErr, writeErr, exitErr, sessionID, state, guard);
    if (permissionBlocked) {
      out = streamOutcome{"blocked", "", permissionError};
    } else if (!protocolError.empty()) {
      out = streamOutcome{"failed", "", protocolError};
    }
    emitDisplayEvent(opts.TraceCallback, "status", "Claude", out.status, Json{{"error", out.error}});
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

    std::string reported = resolveSessionID(opts.ResumeSessionID, sessionID, out.status == "failed", {stderrText});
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

tavix::Result<std::shared_ptr<Session>> claudeBackend::Execute(const Context& ctx, const std::string& prompt,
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
  if (!resolved) return Fail(Wrapf(resolved.error(), "claude executable not found at {}", Quote(exe)));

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

  std::vector<std::shared_ptr<Writer>> sinks = {std::make_shared<logWriter>(log, "[claude:stderr] ")};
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
