// The Copilot backend: "copilot --acp" for one turn. The session is opened with the
// model (and, without an approver, in the agent's allow-all mode); the task's MCP
// servers are not passed on and standard error is only kept as a tail for errors.
//
// Threads of a run: the caller (returns from Execute), the standard-error copier of
// agentProcess, the connection's reader (runs the client, its approver and the sinks
// below) and the worker (sends the requests, decides the one Result). `streaming` is
// false until the prompt is sent, so what the agent replays while a session opens
// never enters this run. outputMu guards output.
#include <atomic>
#include <chrono>
#include <string>

#include "agent/acp/copilot.h"
#include "agent/child_env.h"
#include "agent/run_support.h"
#include "base/strings.h"

namespace tavix::agent {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kLabel = "copilot";

struct copilotOutcome {
  std::string status;
  std::string error;
  bool reachedPrompt = false;
  bool withStderr = true;  // the standard-error tail follows the error text
};

struct copilotRun {
  ExecOptions opts;
  std::string prompt;
  tavix::Logger log;
  Context runCtx;
  CancelFunc cancel;
  std::shared_ptr<stderrTail> tail;
  std::unique_ptr<acpConnection> conn;
  copilotACPClient* client = nullptr;  // owned by conn
  std::shared_ptr<Queue<Message>> messages;
  std::shared_ptr<Queue<agent::Result>> results;
  Queue<copilotPromptResult> promptDone{1};
  std::atomic<bool> streaming{false};
  std::mutex outputMu;
  std::string output;

  void onMessage(Message&& m) {
    if (m.Type == MessageText) {
      std::lock_guard lk(outputMu);
      output += m.Content;
    }
    messages->TrySend(std::move(m));
  }

  void wire(copilotACPClient& c) {
    client = &c;
    c.onMessage = [this](Message&& m) { onMessage(std::move(m)); };
    c.onPromptDone = [this](copilotPromptResult r) { promptDone.TrySend(std::move(r)); };
    c.onApproval = opts.OnApproval;
    c.traceCallback = opts.TraceCallback;
    c.runCtx = runCtx;
    c.acceptUpdates = [this] { return streaming.load(); };
  }

  // The end of the run context decides before anything the agent said, also while the
  // session is still being opened.
  std::optional<copilotOutcome> contextOutcome() const {
    const tavix::Error err = runCtx.Err();
    if (!err) return std::nullopt;
    if (Is(err, ErrDeadlineExceeded)) {
      return copilotOutcome{"timeout", std::string(kLabel) + " timed out after " + compactDuration(opts.Timeout)};
    }
    return copilotOutcome{"aborted", "execution cancelled"};
  }

  copilotOutcome failed(std::string text) const {
    if (auto c = contextOutcome()) return *c;
    return {"failed", std::move(text)};
  }

  copilotOutcome drive() {
    copilotACPClient& c = *client;
    auto init = acpInitialize(c, runCtx);
    if (!init) return failed("copilot initialize failed: " + init.error().Message());
    c.notify("notifications/initialized");

    const std::string cwd = opts.Cwd.empty() ? "." : opts.Cwd;
    std::string sid;
    if (!opts.ResumeSessionID.empty()) {
      auto r = c.request(runCtx, "session/resume", {{"cwd", cwd}, {"sessionId", opts.ResumeSessionID}});
      if (!r) return failed("copilot session/resume failed: " + r.error().Message());
      sid = resolveResumedSessionID(opts.ResumeSessionID, *r).first;
    } else {
      auto r = c.request(runCtx, "session/new", buildCopilotSessionParams(cwd, opts.Model, bool(opts.OnApproval)));
      if (!r) return failed("copilot session/new failed: " + r.error().Message());
      sid = extractACPSessionID(*r);
      if (sid.empty()) {
        copilotOutcome out = failed("copilot session/new returned no session ID");
        out.withStderr = out.status != "failed";
        return out;
      }
    }
    c.sessionID = sid;

    streaming.store(true);
    auto reply = c.request(runCtx, "session/prompt",
                           {{"sessionId", sid}, {"prompt", Json::array({{{"type", "text"}, {"text", prompt}}})}});
    copilotOutcome out{"completed", "", true};
    if (!reply) {
      if (auto ctxOut = contextOutcome()) {
        ctxOut->reachedPrompt = true;
        return *ctxOut;
      }
      out.status = "failed";
      out.error = "copilot session/prompt failed: " + reply.error().Message();
      return out;
    }
    if (auto pr = promptDone.TryRecv()) {
      if (pr->stopReason == "cancelled" || pr->stopReason == "canceled") {
        out.status = "aborted";
        out.error = "copilot cancelled the prompt";
      }
      c.addUsage(pr->usage);
    }
    return out;
  }

  void work() {
    const auto start = Clock::now();
    const copilotOutcome out = drive();
    client->flushText();
    client->flushThinking();
    // The agent gets a short grace to end after its input closed, then it is stopped;
    // every line it wrote has been handled when this returns, and its exit lets
    // standard error reach the tail.
    conn->shutdown(cancel);
    (void)conn->closeAndWait();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);

    agent::Result result;
    result.Status = out.status;
    result.Error = out.withStderr ? withAgentStderr(out.error, kLabel, tail->Tail()) : out.error;
    result.DurationMs = ms.count();
    if (out.reachedPrompt) {
      log.Info("copilot finished", {{"pid", conn->Pid()}, {"status", out.status}, {"duration", ms}});
      emitDisplayEvent(opts.TraceCallback, "status", "Copilot", result.Status, Json{{"error", result.Error}});
      {
        std::lock_guard lk(outputMu);
        result.Output = output;
      }
      result.SessionID = client->sessionID;
      const TokenUsage u = client->usage();
      if (u.InputTokens > 0 || u.OutputTokens > 0 || u.CacheReadTokens > 0) {
        result.Usage[opts.Model.empty() ? std::string(kLabel) : opts.Model] = u;
      }
    }
    (void)results->Send(Context::Background(), std::move(result));
    results->Close();
    messages->Close();
    cancel();
  }
};

}  // namespace

std::vector<std::string> buildCopilotArgs(const std::vector<std::string>& customArgs, const tavix::Logger& log) {
  std::vector<std::string> args = {"--acp"};
  for (std::string& a : filterCustomArgs(customArgs, copilotBlockedArgs(), log)) args.push_back(std::move(a));
  return args;
}

Json buildCopilotSessionParams(const std::string& cwd, const std::string& model, bool hasApprover) {
  Json params = {{"cwd", cwd.empty() ? "." : cwd}, {"mcpServers", Json::array()}};
  if (!model.empty()) params["model"] = model;
  if (!hasApprover) params["config"] = Json::array({{{"name", "allow_all"}, {"value", "on"}}});
  return params;
}

tavix::Result<std::shared_ptr<Session>> copilotBackend::Execute(const Context& ctx, const std::string& prompt,
                                                                ExecOptions opts) {
  const tavix::Logger log = cfg.Logger ? *cfg.Logger : DefaultLogger();
  auto exe = resolveAgentExecutable(kLabel, cfg.ExecutablePath, "copilot");
  if (!exe) return Fail(exe.error());

  auto run = std::make_shared<copilotRun>();
  run->log = log;
  run->prompt = prompt;
  run->opts = std::move(opts);
  std::tie(run->runCtx, run->cancel) = runContext(ctx, run->opts.Timeout);

  acpLaunch launch;
  launch.label = kLabel;
  launch.executable = *exe;
  launch.args = buildCopilotArgs(run->opts.CustomArgs, log);
  launch.cwd = run->opts.Cwd;
  launch.env = buildEnv(cfg.Env, cfg.EnvUnset);
  run->tail = newStderrTail(nullptr, kStderrTailBytes);
  launch.extraStderr = run->tail;
  if (run->opts.TraceCallback) launch.traceStderr = newTraceWriter("raw_stderr", run->opts.TraceCallback);
  log.Info("agent command", {{"exec", cfg.ExecutablePath.empty() ? std::string(kLabel) : cfg.ExecutablePath},
                             {"args", formatAgentArgs(launch.args)}});

  copilotACPClient* client = nullptr;
  auto conn = acpConnection::Start(run->runCtx, launch, log, [&](acpLineHandler::LineWriter write) {
    auto c = std::make_unique<copilotACPClient>(log, std::move(write));
    client = c.get();
    return std::unique_ptr<acpLineHandler>(std::move(c));
  });
  if (!conn) {
    run->cancel();
    return Fail(Wrap(conn.error(), "start copilot"));
  }
  run->conn = std::move(*conn);
  log.Info("copilot started", {{"pid", run->conn->Pid()}, {"cwd", launch.cwd}, {"model", run->opts.Model}});
  auto session = NewSession(run->cancel, run->runCtx);
  run->messages = session->Messages;
  run->results = session->Result;
  run->wire(*client);
  run->conn->startReader();
  session->workers->Start("copilot run", [run] { run->work(); });
  return session;
}

}  // namespace tavix::agent
