// Grok's second transport: one run of its print mode with the prompt on the command
// line, read as one JSON event a line until it exits. No protocol state: text, thought
// and error events become messages; "end" events carry the session id and the usage.
//
// Threads: the caller (returns from Execute), agentProcess's own (standard error into
// the tail, which has its own lock; the end of the run context closes the output) and
// the worker, the only writer of the session's queues.
#include <chrono>
#include <string>

#include "agent/acp/gated.h"
#include "agent/agent_process.h"
#include "agent/capability.h"
#include "agent/child_env.h"
#include "agent/pipe_io.h"
#include "agent/run_support.h"
#include "base/strings.h"

namespace tavix::agent {

namespace {

using Clock = std::chrono::steady_clock;
// Size handed to newStderrTail; what the tail holds is later worked into the run's error text.
constexpr std::size_t kGrokStderrTail = 2048;

// A missing or non-integer count becomes 0, so one bad member does not lose the rest of the usage.
std::int64_t intAt(const Json& obj, const char* key) {
  const Json* v = FindKey(obj, key);
  return v ? HeldInteger(*v).value_or(0) : 0;
}

std::string textAt(const Json& obj, const char* key) {
  const Json* v = FindKey(obj, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

struct grokStreamRun : processRun {
  std::shared_ptr<stderrTail> tail;

  // Does nothing without a trace callback, so callers need no check of their own.
  void display(std::string_view type, std::string_view title, std::string_view content, const Json& meta = Json::object()) {
    if (opts.TraceCallback) emitDisplayEvent(opts.TraceCallback, type, title, content, meta);
  }

  // The worker's whole life: announce the run, read events until the output ends, wait for the
  // exit, settle the status and hand over the result. The locals are changed by the line callback,
  // which refers to them, so they must outlive readProcessLines.
  void work() {
    const auto start = Clock::now();
    messages->TrySend(Message{.Type = std::string(MessageStatus), .Status = "running"});
    display("status", "grok", "running");
    std::string output, sessionID, status = "completed", error;
    std::map<std::string, TokenUsage> usage;
    readProcessLines(*this, "grok", kStreamLineMaxBytes, [&](std::string_view raw) {
      const std::string line = TrimSpace(raw);
      if (line.empty()) return;
      // Traced before parsing, so lines that turn out not to be JSON still show up in the trace.
      if (opts.TraceCallback) {
        opts.TraceCallback("raw_stdout", line, "");
        opts.TraceCallback("provider_event", "", line);
      }
      auto ev = ParseJSON(line);
      // A line that is not a JSON object is skipped and does not fail the run.
      if (!ev || !ev->is_object()) return;
      const std::string type = textAt(*ev, "type");
      if (type == "end") {
        auto u = grokResultUsage(*ev, opts.Model);
        // A later "end" event replaces the usage instead of adding to it, and one without usage
        // keeps what was there; the session id below is kept the same way.
        if (!u.empty()) usage = std::move(u);
        if (std::string sid = textAt(*ev, "sessionId"); !sid.empty()) sessionID = sid;
        const std::string stop = textAt(*ev, "stopReason");
        // An unusual stop reason is only logged; it changes neither status nor error. The
        // comparison ignores case, so "EndTurn" and "end_turn" both count as normal.
        if (!stop.empty() && ToLower(stop) != "endturn" && ToLower(stop) != "end_turn") {
          log.Info("grok end stop reason", {{"stop_reason", stop}});
        }
      } else if (type == "text") {
        const std::string data = textAt(*ev, "data");
        if (data.empty()) return;
        // Pieces are joined exactly as sent, with no trimming or separator: "Hel" and "lo " give
        // "Hello ". The same piece also goes out at once as its own message.
        output += data;
        messages->TrySend(Message{.Type = std::string(MessageText), .Content = data});
        if (opts.TraceCallback) opts.TraceCallback("normalized", data, "");
        display("assistant_text", "grok", data);
      } else if (type == "error") {
        // Falls back from data to message to a fixed text, so a failed run always has an error to
        // show.
        std::string text = TrimSpace(textAt(*ev, "data"));
        if (text.empty()) text = TrimSpace(textAt(*ev, "message"));
        if (text.empty()) text = "grok reported an error";
        messages->TrySend(Message{.Type = std::string(MessageError), .Content = text});
        // The last error event wins, and no later event sets the status back to completed. Reading
        // goes on, so an "end" after it still supplies the session id and usage.
        error = text;
        status = "failed";
      } else if (type == "thought") {
        const std::string data = textAt(*ev, "data");
        if (data.empty()) return;
        messages->TrySend(Message{.Type = std::string(MessageThinking), .Content = data});
        display("thinking", "Thinking", data);
      }
    });
    // Waiting comes after the read loop, so the exit result is judged with every event already
    // counted. The duration is taken after it and thus includes the exit.
    const tavix::Error exitErr = proc->Wait();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    (void)settleProcessRun(runCtx, exitErr, "grok", opts.Timeout, status, error);
    // Must follow the settling step, since it extends the error text as it then stands.
    error = withAgentStderr(error, "grok", tail->Tail());
    display("status", "grok", status, Json{{"error", error}});
    log.Info("grok streaming-json finished", {{"pid", proc->Pid()}, {"status", status}, {"duration", ms}});
    agent::Result result;
    result.Status = status;
    result.Output = output;
    result.Error = error;
    result.DurationMs = ms.count();
    result.SessionID = sessionID;
    result.Usage = std::move(usage);
    // The last step, as the result is moved away here; the display event and the log record have
    // to come before it.
    finishProcessRun(*this, std::move(result));
  }
};

}  // namespace

// Per-model figures take precedence over the single total, and the two use different member names:
// cacheReadInputTokens in one, cache_read_input_tokens in the other.
std::map<std::string, TokenUsage> grokResultUsage(const Json& end, const std::string& fallbackModel) {
  std::map<std::string, TokenUsage> out;
  if (const Json* mu = FindKey(end, "modelUsage"); mu && mu->is_object() && !mu->empty()) {
    for (const auto& [model, u] : mu->items()) {
      // If every entry is skipped the map is empty and "usage" is not consulted; the caller then
      // keeps the usage it already had.
      if (model.empty() || !u.is_object()) continue;
      out[model] = TokenUsage{intAt(u, "inputTokens"), intAt(u, "outputTokens"), intAt(u, "cacheReadInputTokens"), 0};
    }
    return out;
  }
  if (const Json* u = FindKey(end, "usage"); u && u->is_object()) {
    // A total without a model name is booked under the requested model, or under "grok" when that
    // is blank.
    std::string key = TrimSpace(fallbackModel);
    if (key.empty()) key = "grok";
    out[key] = TokenUsage{intAt(*u, "input_tokens"), intAt(*u, "output_tokens"), intAt(*u, "cache_read_input_tokens"), 0};
  }
  return out;
}

// Builds the command line with a flag and its value added together or not at all. Model "m1" and
// MaxTurns 3 with the rest empty add --model m1 --max-turns 3 after the five fixed arguments. Both
// user lists pass the same filter, and the custom arguments come last.
std::vector<std::string> buildGrokArgs(const std::string& prompt, const ExecOptions& opts, const tavix::Logger& log) {
  std::vector<std::string> args = {"-p", prompt, "--output-format", "streaming-json", "--always-approve"};
  auto add = [&](const char* flag, const std::string& value) {
    if (value.empty()) return;
    args.push_back(flag);
    args.push_back(value);
  };
  add("--cwd", opts.Cwd);
  add("--model", opts.Model);
  if (opts.MaxTurns > 0) add("--max-turns", std::to_string(opts.MaxTurns));
  add("--rules", opts.SystemPrompt);
  add("--resume", opts.ResumeSessionID);
  add("--reasoning-effort", opts.ThinkingLevel);
  for (std::string& a : filterCustomArgs(opts.ExtraArgs, grokStreamingBlockedArgs(), log)) args.push_back(std::move(a));
  for (std::string& a : filterCustomArgs(opts.CustomArgs, grokStreamingBlockedArgs(), log)) args.push_back(std::move(a));
  return args;
}

tavix::Result<std::shared_ptr<Session>> grokBackend::executeStreamingJSON(const Context& ctx, const std::string& prompt,
                                                                          ExecOptions opts) {
  const tavix::Logger log = cfg.Logger ? *cfg.Logger : DefaultLogger();
  auto exe = resolveAgentExecutable("grok", cfg.ExecutablePath, "grok");
  if (!exe) return Fail(exe.error());
  auto run = std::make_shared<grokStreamRun>();
  run->log = log;
  // The options are moved into the run, so from here on only run->opts may be read.
  run->opts = std::move(opts);
  std::tie(run->runCtx, run->cancel) = runContext(ctx, run->opts.Timeout);
  const std::vector<std::string> args = buildGrokArgs(prompt, run->opts, log);
  log.Info("agent command", {{"exec", *exe}, {"args", formatAgentArgs(args)}});
  std::shared_ptr<Writer> sink = std::make_shared<logWriter>(log, "[grok:stderr] ");
  if (run->opts.TraceCallback) {
    // With a trace callback, standard error goes to both the log and the trace; the tail wraps
    // whichever sink results.
    sink = std::make_shared<multiWriter>(
        std::vector<std::shared_ptr<Writer>>{sink, newTraceWriter("raw_stderr", run->opts.TraceCallback)});
  }
  // Must be set before the run starts, because the worker reads the tail without a null check.
  run->tail = newStderrTail(sink, kGrokStderrTail);
  agentProcessSpec spec;
  spec.program = *exe;
  spec.args = args;
  spec.env = buildEnv(cfg.Env, cfg.EnvUnset);
  spec.dir = run->opts.Cwd;
  spec.stderrSink = run->tail;
  spec.waitDelay = std::chrono::seconds(10);
  // The lambda holds a shared pointer to the run, which keeps it alive for the worker after this
  // function has returned.
  return startProcessRun(run, spec, "grok", "grok streaming-json started", [run] { run->work(); });
}

}  // namespace tavix::agent
