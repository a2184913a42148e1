// The run every ACP backend shares: launch, initialize, open or resume the session,
// choose the model, send the prompt as one turn, wait for its end, shut down, report.
//
// Threads of a run: the caller (returns from Execute), the standard-error copier of
// agentProcess, the connection's reader (runs the client and the callbacks below) and
// the worker (sends the requests, decides the one Result). `streaming` is the gate:
// false until the prompt is sent, so an agent's replay of earlier turns while a
// session opens never enters this run's messages, output or status. outputMu guards
// output; finishingMu guards the finishing-tool bookkeeping of the Kiro rescue.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>

#include "agent/acp/acp.h"
#include "agent/child_env.h"
#include "agent/pipe_io.h"
#include "agent/run_support.h"
#include "base/fs.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/thread_name.h"

namespace tavix::agent {

namespace {

using Clock = std::chrono::steady_clock;

// How long an agent gets to end its output after its input closed, before it is
// stopped: a program that ignores the end of its input never holds a run up longer.
constexpr Duration kACPExitGrace = std::chrono::seconds(2);

}  // namespace

// --- connection -----------------------------------------------------------------------------

const Json acpInitializeParams = {{"protocolVersion", 1},
                                  {"clientInfo", {{"name", "tavix-agent-sdk"}, {"version", "0.2.0"}}},
                                  {"clientCapabilities", Json::object()}};

// The reply is needed before the session opens: drive() reads the MCP capabilities from it and
// hands it to the variant's authentication.
tavix::Result<Json> acpInitialize(acpRPCClient& client, const Context& ctx) {
  return client.request(ctx, "initialize", acpInitializeParams);
}

tavix::Result<Json> acpNewSession(acpRPCClient& client, const Context& ctx, const std::string& cwd,
                                  const std::vector<Json>& servers, const std::string& model) {
  Json params = {{"cwd", cwd.empty() ? "." : cwd}, {"mcpServers", Json(servers)}};
  // The member is sent even without servers, as an explicit empty array.
  if (servers.empty()) params["mcpServers"] = Json::array();
  if (!model.empty()) params["model"] = model;
  return client.request(ctx, "session/new", params);
}

// Launches the agent and builds the handler last, since its writer needs the process's input. The
// reader is not started here: callbacks must be set between Start and startReader, or the first
// lines would arrive before anyone listens. If the launch fails, proc_ stays null and the
// destructor has nothing to stop.
tavix::Result<std::unique_ptr<acpConnection>> acpConnection::Start(const Context& runCtx, const acpLaunch& launch,
                                                                   const tavix::Logger& log,
                                                                   const ClientFactory& makeClient) {
  std::unique_ptr<acpConnection> c(new acpConnection);
  c->runCtx_ = runCtx;
  c->label_ = launch.label;
  // Rooted in the background and not in runCtx: a cancelled run must not look like a reader that
  // has finished. Only readerDone_ ends this context.
  auto [doneCtx, done] = WithCancel(Context::Background());
  c->readerDoneCtx_ = doneCtx;
  c->readerDone_ = done;
  std::vector<std::shared_ptr<Writer>> sinks = {std::make_shared<logWriter>(log, "[" + launch.label + ":stderr] ")};
  if (launch.extraStderr) sinks.push_back(launch.extraStderr);
  if (launch.traceStderr) sinks.push_back(launch.traceStderr);
  c->onLine_ = launch.onLine;
  agentProcessSpec spec;
  spec.program = launch.executable;
  spec.args = launch.args;
  spec.env = launch.env;
  spec.dir = launch.cwd;
  spec.stderrSink = std::make_shared<multiWriter>(std::move(sinks));
  auto proc = agentProcess::Start(runCtx, spec);
  if (!proc) return Fail(proc.error());
  c->proc_ = std::move(*proc);
  // The writer keeps a plain pointer to the process. That holds because the connection owns both
  // the process and the handler the writer is given to.
  agentProcess* p = c->proc_.get();
  acpLineHandler::LineWriter write = [p, runCtx](std::string_view line) { return p->Stdin().WriteAll(runCtx, line); };
  if (makeClient) {
    c->handler_ = makeClient(std::move(write));
  } else {
    auto shared = std::make_unique<hermesClient>(log, std::move(write));
    // client_ is set on this branch only; a handler from makeClient is reachable just through
    // handler_.
    c->client_ = shared.get();
    c->handler_ = std::move(shared);
  }
  return c;
}

void acpConnection::startReader() {
  reader_ = std::jthread([this] { SetThreadName("acp reader");
    LineReader lines([this](char* b, std::size_t n) { return proc_->Stdout().Read(runCtx_, b, n); },
                     kStreamLineInitialBuffer, kStreamLineMaxBytes);
    std::string scratch;
    for (;;) {
      auto line = lines.Next();
      // A read error and the end of the output end the loop alike.
      if (!line || !*line) break;
      const std::string_view trimmed = trimmedStreamLine(**line, scratch);
      if (trimmed.empty()) continue;
      // Called before the handler, so a trace shows the raw line ahead of the events derived from
      // it.
      if (onLine_) onLine_(std::string(trimmed));
      handler_->handleLine(trimmed, lines.Holds(trimmed));
    }
    // Comes before readerDone_: no reply can arrive any more, so a worker blocked in a request is
    // released with an error instead of waiting on.
    handler_->closeAllPending(NewError(label_ + " process exited"));
    readerDone_();
  });
}

bool acpConnection::waitReaderFor(Duration d) { return readerDoneCtx_.WaitFor(d); }

// Without a started reader nothing would end the context, so the wait is skipped.
void acpConnection::waitReader() {
  if (reader_.joinable()) readerDoneCtx_.Wait();
}

// Closing the input asks the agent to finish by itself. If its output is still open after the
// grace period, the run is cancelled, which also ends the context the reader reads under, so the
// last wait can return.
void acpConnection::shutdown(const CancelFunc& cancelRun) {
  proc_->Stdin().Close();
  if (reader_.joinable() && !waitReaderFor(kACPExitGrace)) cancelRun();
  waitReader();
}

// The process is stopped first because the reader may be blocked on its output. The join is
// explicit so that the reader is gone before the members it uses are destroyed.
acpConnection::~acpConnection() {
  if (proc_) {
    proc_->Stop();
    (void)proc_->Wait();
  }
  if (reader_.joinable()) reader_.join();
}

// --- the run -----------------------------------------------------------------------------------

namespace {

// What drive() concluded. reachedPrompt tells a turn that was sent from a failure on the way
// there; only with it does work() add output and usage and check for provider errors.
struct acpOutcome {
  std::string status;
  std::string error;
  std::string sessionID;
  bool reachedPrompt = false;
};

// The state of one run, shared between the worker and the callbacks on the reader thread. The
// worker's closure holds a shared_ptr to it, while the callbacks use plain `this`.
struct acpRun {
  acpVariant v;
  ExecOptions opts;
  std::string prompt;
  tavix::Logger log;
  Context runCtx;
  CancelFunc cancel;
  std::vector<Json> servers;
  std::shared_ptr<acpProviderErrorSniffer> sniffer;
  std::unique_ptr<acpConnection> conn;
  std::shared_ptr<Queue<Message>> messages;
  std::shared_ptr<Queue<agent::Result>> results;
  Queue<hermesPromptResult> promptDone{1};
  // One place is enough: waitForQuiet needs to know that something came, not how often.
  Queue<bool> activity{1};
  std::vector<std::string> childEnv;
  std::atomic<bool> streaming{false};
  std::mutex outputMu;
  std::string output;
  std::mutex finishingMu;
  std::set<std::string> goalCompleteCallIDs, issueCommentCallIDs;
  std::string lastFinishingResultStatus;
  // The model name token usage is filed under; settled in drive() once the session is open.
  std::string usageKey;
  std::jthread exitWaiter;  // last: joined before the members it uses go

  bool traced() const { return !v.displayTitle.empty() && static_cast<bool>(opts.TraceCallback); }

  // Returns when no accepted update came for the quiet period, at the cap, when the
  // output ended or when the run context ended.
  void waitForQuiet() {
    // The cap is fixed once, while the quiet end moves with each activity. With a quiet period of
    // 200 ms and a cap of 1 s, updates that stop after 300 ms end the wait near 500 ms; updates
    // every 100 ms without pause end it at 1 s.
    const auto cap = Clock::now() + v.quietCap;
    // A context of its own lets the end of the output break the wait without cancelling the run.
    auto [waitCtx, stop] = WithCancel(runCtx);
    ContextRegistration outputEnded = conn->readerDone().OnDone([stop = stop] { stop(); });
    for (;;) {
      const auto quietEnd = std::min(cap, Clock::now() + v.quietPeriod);
      auto r = SelectUntil(waitCtx, quietEnd, {activity.DiscardCase()});
      if (!r || *r == kSelectTimedOut) break;
    }
    outputEnded.Reset();
    stop();
  }

  // Must run before startReader, because the reader thread uses these callbacks without a lock.
  void wireCallbacks() {
    hermesClient& c = conn->client();
    if (v.quietPeriod > Duration::zero()) c.onActivity = [this] { activity.TrySend(true); };
    c.acceptNotification = [this](std::string_view) { return streaming.load(); };
    c.onMessage = [this](Message&& m) { onMessage(std::move(m)); };
    // A turn end replayed while the session opens is ignored, or it would be taken for the end of
    // this run's turn.
    c.onPromptDone = [this](hermesPromptResult r) {
      if (streaming.load()) promptDone.TrySend(std::move(r));
    };
  }

  // Runs on the reader thread. The tool is renamed before trackFinishing, which compares with the
  // final name. The message is moved into the queue last, since the steps before still read it.
  void onMessage(Message&& m) {
    if (!streaming.load()) return;
    if (m.Type == MessageToolUse && v.toolName) m.Tool = v.toolName(m.Tool);
    if (v.kiroRescue) trackFinishing(m);
    if (m.Type == MessageText) {
      // The worker copies output in work(), and after a bounded shutdown the reader may still be
      // running then.
      std::lock_guard lk(outputMu);
      output += m.Content;
    }
    if (traced()) {
      if (m.Type == MessageText) {
        opts.TraceCallback("normalized", m.Content, "");
        emitDisplayEvent(opts.TraceCallback, "assistant_text", v.displayTitle, m.Content);
      } else if (m.Type == MessageThinking) {
        emitDisplayEvent(opts.TraceCallback, "thinking", "Thinking", m.Content);
      }
    }
    // The text is already in output, so the final result does not depend on what becomes of this
    // queue.
    messages->TrySend(std::move(m));
  }

  // Notes the ids of calls that finish a task, either goal_complete or a command that adds an
  // issue comment, and records the status when their results come in. The latest such result
  // counts: completed followed by failed leaves failed, and the rescue in drive() does not apply.
  void trackFinishing(const Message& m) {
    std::lock_guard lk(finishingMu);
    if (m.Type == MessageToolUse && !m.CallID.empty()) {
      if (m.Tool == "goal_complete") goalCompleteCallIDs.insert(m.CallID);
      const Json input = m.Input.Doc();
      const Json* cmd = input.is_object() ? FindKey(input, "command") : nullptr;
      if (cmd && cmd->is_string() && isKiroIssueCommentAddCommand(cmd->get<std::string>())) {
        issueCommentCallIDs.insert(m.CallID);
      }
    } else if (m.Type == MessageToolResult) {
      // Both erases must run, because a call may be in both sets; `||` would skip the second and
      // leave its id behind.
      const bool was = goalCompleteCallIDs.erase(m.CallID) + issueCommentCallIDs.erase(m.CallID) > 0;
      if (was) lastFinishingResultStatus = m.Status;
    }
  }

  // The end of the run context decides before anything the agent said.
  std::optional<acpOutcome> contextOutcome() const {
    const tavix::Error err = runCtx.Err();
    if (!err) return std::nullopt;
    if (Is(err, ErrDeadlineExceeded)) return acpOutcome{"timeout", v.label + " timed out after " +
                                                                      compactDuration(opts.Timeout), "", false};
    return acpOutcome{"aborted", "execution cancelled", "", false};
  }

  // The way out for errors before the prompt. When the run context has ended, that is reported in
  // place of the error text, because the failed request is then only a consequence. The session id
  // is kept in both cases.
  acpOutcome failed(std::string text, std::string sessionID = "") const {
    if (auto c = contextOutcome()) {
      c->sessionID = std::move(sessionID);
      return *c;
    }
    return {"failed", std::move(text), std::move(sessionID), false};
  }

  std::string promptText() const {
    if (opts.SystemPrompt.empty()) return prompt;
    switch (v.systemPrompt) {
      case acpVariant::SystemPrompt::Before:
        return opts.SystemPrompt + "\n\n---\n\n" + prompt;
      case acpVariant::SystemPrompt::After:
        return prompt + "\n\n---\n\n" + opts.SystemPrompt;
      case acpVariant::SystemPrompt::Ignored:
        break;
    }
    return prompt;
  }

  // A model switch that failed: on a resumed session the agent no longer knows, the
  // session id is dropped so the next attempt starts fresh.
  std::string sessionAfterLostCheck(const tavix::Error& err, const std::string& sid, const char* when) const {
    // Applies to resumed sessions only; a session opened by this run keeps its id whatever the
    // error says.
    if (!opts.ResumeSessionID.empty() && isACPSessionNotFound(err)) {
      log.Warn(std::string("resumed session not found at ") + when +
                   " time; clearing session id so the daemon retries fresh",
               {{"backend", v.label}, {"session_id", sid}});
      return "";
    }
    return sid;
  }

  // Holds the whole conversation on the worker thread, each step building on the replies before
  // it. Errors ahead of the prompt leave through failed() with reachedPrompt false; returns after
  // the gate opens carry it as true, together with a status that work() may still revise.
  acpOutcome drive() {
    hermesClient& c = conn->client();
    const std::string& L = v.label;
    auto init = acpInitialize(c, runCtx);
    if (!init) return failed(L + " initialize failed: " + init.error().Message());
    if (v.authenticate) {
      if (std::string err = v.authenticate(c, runCtx, *init, childEnv); !err.empty()) return failed(err);
    }
    const acpMcpTransportCapabilities caps = extractACPMcpCapabilities(*init);
    // Cannot be done earlier, since the initialize reply says which transports the agent takes,
    // and must precede both ways of opening a session, which send this list.
    servers = filterACPMcpServersByCapability(std::move(servers), caps.HTTP, caps.SSE, L, &log);

    const std::string cwd = opts.Cwd.empty() ? "." : opts.Cwd;
    std::string sid;
    Json sessionResult;
    if (!opts.ResumeSessionID.empty()) {
      Json params = {{"cwd", cwd}, {"sessionId", opts.ResumeSessionID}, {"mcpServers", Json::array()}};
      for (const Json& s : servers) params["mcpServers"].push_back(s);
      auto r = c.request(runCtx, v.resumeMethod, params);
      if (!r) return failed(L + " " + v.resumeMethod + " failed: " + r.error().Message());
      sessionResult = *r;
      bool changed = false;
      // From here on the returned id is used even when it differs, because later requests must
      // address the session the agent has open now.
      std::tie(sid, changed) = resolveResumedSessionID(opts.ResumeSessionID, *r);
      if (changed) {
        log.Warn("agent returned a different session id on resume — original was likely lost; continuing with the "
                 "new id",
                 {{"backend", L}, {"requested", opts.ResumeSessionID}, {"actual", sid}});
      }
    } else {
      // A model named here is still set by the explicit request further down.
      auto r = acpNewSession(c, runCtx, cwd, servers, v.modelInNewSession ? opts.Model : "");
      if (!r) return failed(L + " session/new failed: " + r.error().Message());
      sessionResult = *r;
      sid = extractACPSessionID(*r);
      if (sid.empty()) return failed(L + " session/new returned no session ID");
    }
    // With trimmedUsageKey a blank model falls back to the one the agent reports. Otherwise the
    // option is used as given, and an empty key ends up as "unknown" in work().
    if (v.trimmedUsageKey) {
      usageKey = TrimSpace(opts.Model);
      if (usageKey.empty()) usageKey = extractACPCurrentModelID(sessionResult);
    } else {
      usageKey = opts.Model;
    }
    c.sessionID = sid;
    if (v.statusOnSession) {
      Message st;
      st.Type = MessageStatus;
      st.Status = "running";
      st.SessionID = sid;
      messages->TrySend(std::move(st));
    }
    log.Info(L + " session created", {{"session_id", sid}});

    if (!opts.Model.empty()) {
      tavix::Error err;
      if (v.configOptions) {
        auto r = c.request(runCtx, "session/set_config_option",
                           {{"sessionId", sid}, {"configId", "model"}, {"value", opts.Model}});
        if (!r) err = r.error();
      } else {
        auto r = c.request(runCtx, "session/set_model", {{"sessionId", sid}, {"modelId", opts.Model}});
        if (!r) err = r.error();
      }
      // A failed switch ends the run, so no answer comes from a model other than the one asked
      // for.
      if (err) {
        log.Warn(L + (v.configOptions ? " set_config_option(model) failed" : " set_session_model failed"),
                 {{"error", err}, {"requested_model", opts.Model}});
        const std::string kept = sessionAfterLostCheck(err, sid, v.configOptions ? "set_config_option" : "set_model");
        return failed(L + " could not switch to model " + Quote(opts.Model) + ": " + err.Message(), kept);
      }
      log.Info(L + " session model set", {{"model", opts.Model}});
    }
    if (v.configOptions && !opts.ThinkingLevel.empty()) {
      auto r = c.request(runCtx, "session/set_config_option",
                         {{"sessionId", sid}, {"configId", "thought"}, {"value", opts.ThinkingLevel}});
      if (!r) {
        log.Warn(L + " set_config_option(thought) failed",
                 {{"error", r.error()}, {"requested_level", opts.ThinkingLevel}});
        // Unlike the model switch, this keeps the session id without checking whether the session
        // was lost.
        return failed(L + " could not switch thought level to " + Quote(opts.ThinkingLevel) + ": " +
                          r.error().Message(),
                      sid);
      }
      log.Info(L + " session thought set", {{"thought", opts.ThinkingLevel}});
    }

    const Json blocks = Json::array({{{"type", "text"}, {"text", promptText()}}});
    Json params = {{"sessionId", sid}, {"prompt", blocks}};
    // Adds a second copy of the blocks; `prompt` stays in place.
    if (v.promptUnderContent) params["content"] = blocks;
    // Opened before the request and not after it: the turn's updates arrive on the reader thread
    // while request() is still waiting, and a closed gate would discard them.
    streaming.store(true);
    auto reply = c.request(runCtx, "session/prompt", params);
    acpOutcome out{"completed", "", sid, true};
    if (!reply) {
      // Checked ahead of the rescue below, so a run that timed out or was cancelled is not
      // reported as completed.
      if (auto ctxOut = contextOutcome()) {
        ctxOut->sessionID = sid;
        ctxOut->reachedPrompt = true;
        return *ctxOut;
      }
      if (v.kiroRescue) {
        std::string last;
        {
          std::lock_guard lk(finishingMu);
          last = lastFinishingResultStatus;
        }
        // Needs both signs: the last finishing tool reported success, and the error has the one
        // known shape. `out` still says completed at this point.
        if (last == "completed" && isKiroGoalCompleteCloseError(reply.error())) {
          log.Warn("kiro session/prompt failed after a completed finishing-tool result; preserving completed task "
                   "status",
                   {{"error", reply.error()}});
          return out;
        }
      }
      out.status = "failed";
      out.error = L + " session/prompt failed: " + reply.error().Message();
      out.sessionID = sessionAfterLostCheck(reply.error(), sid, "prompt");
      return out;
    }
    // Does not wait, so without a queued result the outcome stays completed. The call before the
    // quiet wait also empties the one-place queue, which leaves room for a turn end that arrives
    // during it.
    auto takePromptResult = [&] {
      if (auto pr = promptDone.TryRecv()) {
        if (pr->stopReason == "cancelled") {
          out.status = "aborted";
          out.error = L + " cancelled the prompt";
        }
        c.mergeUsage(pr->usage);
      }
    };
    takePromptResult();
    if (v.quietPeriod > Duration::zero()) {
      waitForQuiet();
      takePromptResult();  // one that a late "turn_end" delivered
    }
    return out;
  }

  // One deadline for the agent to end its output once its input closed, to be stopped
  // and to exit (which lets standard error reach the sniffer). Past it the run reports
  // anyway: a descendant holding the pipes open costs at most `grace`. The exit is
  // waited for on exitWaiter, joined once the Result is out.
  void shutdownWithin(Duration grace) {
    // The waits share this deadline instead of having one each. With a grace of 5 s, an agent that
    // takes 3 s to end its output leaves 2 s for the rest. Past the deadline left() gives zero,
    // not a negative duration.
    const auto deadline = Clock::now() + grace;
    auto left = [&] { return std::max<Duration>(Duration::zero(), std::chrono::duration_cast<Duration>(deadline - Clock::now())); };
    conn->closeInput();
    (void)conn->waitReaderFor(left());
    cancel();
    // Not derived from runCtx, which has just been cancelled; a wait under it would end at once.
    auto [exitedCtx, exited] = WithCancel(Context::Background());
    exitWaiter = std::jthread([this, exited = exited] { SetThreadName("acp exit");
      (void)conn->closeAndWait();
      exited();
    });
    (void)conn->waitReaderFor(left());
    (void)exitedCtx.WaitFor(left());
    // The reader may still be running here. Closing the gate keeps late updates out of the
    // messages and the output that work() is about to copy.
    streaming.store(false);
  }

  // The worker's whole life. Shutdown comes before the result is put together, because output,
  // token usage and provider errors may still arrive until the agent is gone.
  void work() {
    const auto start = Clock::now();
    acpOutcome out = drive();
    // Measured before the shutdown, so the time spent waiting for the exit is not counted.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (out.reachedPrompt) {
      log.Info(v.label + " finished", {{"pid", conn->Pid()}, {"status", out.status}, {"duration", ms}});
    }
    if (v.boundedShutdown > Duration::zero()) {
      shutdownWithin(v.boundedShutdown);
    } else {
      // Also after an early failure the agent is not waited for without bound.
      conn->shutdown(cancel);
      // The process has ended (or is being stopped); its wait also lets standard error
      // reach its end, so the sniffer has seen every line before it is read.
      (void)conn->closeAndWait();
    }
    agent::Result result;
    result.Status = out.status;
    result.Error = out.error;
    result.SessionID = out.sessionID;
    result.DurationMs = ms.count();
    if (out.reachedPrompt) {
      {
        std::lock_guard lk(outputMu);
        result.Output = output;
      }
      std::tie(result.Status, result.Error) =
          promoteACPResultOnProviderError(result.Status, result.Error, result.Output, *sniffer);
      const TokenUsage u = conn->client().usage();
      if (tokenUsageHasTokens(u)) result.Usage[usageKey.empty() ? "unknown" : usageKey] = u;
      if (traced()) {
        emitDisplayEvent(opts.TraceCallback, "status", v.displayTitle, result.Status, Json{{"error", result.Error}});
      }
    }
    (void)results->Send(Context::Background(), std::move(result));
    results->Close();
    messages->Close();
    // The caller has everything; what is left of the agent is ended and reaped here.
    if (exitWaiter.joinable()) exitWaiter.join();
    // After an orderly shutdown this can be the first cancel, and it releases the run context; on
    // the bounded path it repeats an earlier one.
    cancel();
  }
};

}  // namespace

// Prepares and launches on the caller's thread. A missing executable, a malformed MCP config and a
// failed start are returned directly; what goes wrong later arrives through the session's Result.
// The first two are checked before the run context exists, so those returns have nothing to
// cancel.
tavix::Result<std::shared_ptr<Session>> runACPBackend(const acpVariant& variant, const Config& cfg,
                                                      const Context& ctx, const std::string& prompt,
                                                      ExecOptions opts) {
  const tavix::Logger log = cfg.Logger ? *cfg.Logger : DefaultLogger();
  auto exe = resolveAgentExecutable(variant.lookupLabel.empty() ? variant.program : variant.lookupLabel,
                                    cfg.ExecutablePath, variant.program.c_str());
  if (!exe) return Fail(exe.error());
  auto servers = buildACPMcpServers(opts.McpConfig, &log);
  if (!servers) return Fail(Wrap(servers.error(), variant.label + ": invalid mcp_config"));

  auto run = std::make_shared<acpRun>();
  run->v = variant;
  run->log = log;
  run->prompt = prompt;
  run->servers = std::move(*servers);
  // Moved, so the code below must read run->opts and no longer opts.
  run->opts = std::move(opts);
  std::tie(run->runCtx, run->cancel) = runContext(ctx, run->opts.Timeout);

  acpLaunch launch;
  launch.label = variant.label;
  launch.executable = *exe;
  launch.args = variant.fixedArgs;
  // The filtered custom arguments go between the fixed and the trailing ones. `blocked` is
  // dereferenced without a check, so each variant must set it.
  for (std::string& a : filterCustomArgs(run->opts.CustomArgs, *variant.blocked, log)) launch.args.push_back(a);
  for (const std::string& a : variant.trailingArgs) launch.args.push_back(a);
  launch.cwd = run->opts.Cwd;
  launch.env = buildEnv(cfg.Env, cfg.EnvUnset);
  for (const auto& [k, val] : variant.extraEnv) launch.env.push_back(k + "=" + val);
  // The same environment the agent gets, kept for the variant's authentication step.
  run->childEnv = launch.env;
  if (run->traced()) {
    launch.traceStderr = newTraceWriter("raw_stderr", run->opts.TraceCallback);
    TraceCallback trace = run->opts.TraceCallback;
    launch.onLine = [trace](const std::string& line) {
      trace("raw_stdout", line, "");
      trace("provider_event", "", line);
    };
  }
  // Shared by two sides: the launch writes standard error into it, and work() reads it after the
  // shutdown.
  run->sniffer = std::make_shared<acpProviderErrorSniffer>(variant.label);
  launch.extraStderr = run->sniffer;
  log.Info("agent command", {{"exec", *exe}, {"args", formatAgentArgs(launch.args)}});
  if (variant.systemPrompt == acpVariant::SystemPrompt::Ignored) {
    struct stat st {};
    // Only logged; the result does not change how the agent is started.
    const bool agentsMd = !launch.cwd.empty() && ::stat(JoinPath(launch.cwd, "AGENTS.md").c_str(), &st) == 0;
    log.Info(variant.label + " acp starting", {{"cwd", launch.cwd}, {"agents_md_present", agentsMd}});
    if (!run->opts.SystemPrompt.empty()) {
      log.Debug(variant.label + " ignoring ExecOptions.SystemPrompt; using cwd-scoped context files",
                {{"cwd", launch.cwd}});
    }
  }

  auto conn = acpConnection::Start(run->runCtx, launch, log);
  if (!conn) {
    // No session exists yet that could cancel the run context, so it is released here.
    run->cancel();
    return Fail(Wrap(conn.error(), "start " + variant.startLabel));
  }
  run->conn = std::move(*conn);
  log.Info(variant.label + " acp started", {{"pid", run->conn->Pid()}, {"cwd", launch.cwd}});
  if (run->traced()) emitDisplayEvent(run->opts.TraceCallback, "status", variant.displayTitle, "running");
  auto session = NewSession(run->cancel, run->runCtx);
  // The order from here on is required: the callbacks use the queues, the reader calls the
  // callbacks, and the worker's first request gets its reply only through a running reader.
  run->messages = session->Messages;
  run->results = session->Result;
  run->wireCallbacks();
  run->conn->startReader();
  // The copy of `run` in the closure keeps the state alive after this function has returned.
  session->workers->Start(variant.label + " run", [run] { run->work(); });
  return session;
}

}  // namespace tavix::agent
