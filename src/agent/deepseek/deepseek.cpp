/*
 * Runs the deepseek-tui program once per session and turns the JSON object it prints into messages
 * and a final result. Execute resolves the program, prepares arguments and environment and starts
 * the process; work then reads standard output to its end, waits for the exit and parses, so
 * messages are sent after the program is done and not while it runs. Standard error goes to the
 * log and also to a bounded buffer that supplies the error text. Output that cannot be decoded
 * still gives a result, made from the raw text, standard error and the exit.
 */
#include "agent/deepseek/deepseek.h"

#include <chrono>
#include <mutex>

#include "agent/agent_process.h"
#include "agent/capability.h"
#include "agent/child_env.h"
#include "agent/diagnostics.h"
#include "agent/run_support.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"

namespace tavix::agent {

namespace {

using Clock = std::chrono::steady_clock;

// Output beyond this is drained and dropped: a program that floods its output must
// not take the daemon's memory with it. A real result object is far smaller.
constexpr std::size_t kMaxCollectedBytes = 64 << 20;

// Standard error kept whole (up to the same bound) for the error text.
class collectingWriter final : public Writer {
 public:
  // Reports success even when bytes are dropped, so the writing side does not see a full buffer as
  // a failure. With 10 bytes of room and 25 arriving, the first 10 are kept. The size test also
  // keeps the subtraction from wrapping below zero.
  tavix::Error Write(std::string_view data) override {
    std::lock_guard lk(mu_);
    if (buf_.size() < kMaxCollectedBytes) buf_.append(data.substr(0, kMaxCollectedBytes - buf_.size()));
    return {};
  }
  // Returns a copy made under the lock, so the text is whole even if a Write runs at the same
  // time.
  std::string Text() const {
    std::lock_guard lk(mu_);
    return buf_;
  }

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

// Go's %v of a decoded JSON value, for the members of an error object.
std::string printValue(const Json& v) {
  if (v.is_null()) return "<nil>";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return FormatFloat(v.get<double>());
  return MarshalGo(v);
}

// A member of the wrong type is an error. The result may then be half filled, and decodeText
// discards it.
tavix::Error decodeResult(const Json& j, deepseekExecResult& r) {
  if (!j.is_object()) return NewError("json: cannot unmarshal a non-object into the result");
  // These two are read just for the type check; their values are not used.
  std::string ignored;
  for (const char* key : {"mode", "prompt"}) {
    if (auto e = ReadField(j, key, ignored)) return e;
  }
  if (auto e = ReadField(j, "model", r.model)) return e;
  if (auto e = ReadField(j, "output", r.output)) return e;
  if (auto e = ReadField(j, "status", r.status)) return e;
  // Absent or null leaves the optional unset, which deepseekResultStatus treats differently from
  // an explicit false.
  if (const Json* s = FindKey(j, "success"); s && !s->is_null()) {
    if (!s->is_boolean()) return NewError("json: cannot unmarshal into field \"success\" of type bool");
    r.success = s->get<bool>();
  }
  // Kept as raw JSON because an error may be a string or an object; deepseekErrorString turns it
  // into text later.
  if (const Json* e = FindKey(j, "error")) r.error = *e;
  if (const Json* u = FindKey(j, "usage")) r.usage = *u;
  if (const Json* tools = FindKey(j, "tools"); tools && !tools->is_null()) {
    if (!tools->is_array()) return NewError("json: cannot unmarshal into field \"tools\" of type array");
    for (const Json& t : *tools) {
      deepseekExecTool tool;
      if (t.is_null()) {
        // A null entry becomes a blank record instead of vanishing, so the tools after it keep
        // their position, from which work derives the call ids.
        r.tools.push_back(tool);
        continue;
      }
      if (!t.is_object()) return NewError("json: cannot unmarshal into a tool record");
      bool success = false;
      if (auto e = ReadField(t, "name", tool.name)) return e;
      if (auto e = ReadField(t, "success", success)) return e;
      if (auto e = ReadField(t, "output", tool.output)) return e;
      if (const Json* err = FindKey(t, "error")) tool.error = *err;
      r.tools.push_back(std::move(tool));
    }
  }
  return {};
}

tavix::Result<deepseekExecResult> decodeText(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j) return Fail(j.error());
  deepseekExecResult r;
  if (tavix::Error err = decodeResult(*j, r)) return Fail(err);
  return r;
}

// One run's state. The shared pointer held by the worker's lambda keeps it alive after Execute has
// returned.
struct deepseekRun : processRun {
  Duration limit{0};
  std::shared_ptr<collectingWriter> stderrBuf;

  // The order matters: output is read to its end before Wait, since a program blocked on a full
  // pipe would never exit, and the standard error buffer is read after Wait. The duration is taken
  // before parsing, so it covers the program alone.
  void work() {
    const auto start = Clock::now();
    const std::string out = readAllOutput(proc->Stdout(), runCtx, kMaxCollectedBytes);
    const tavix::Error waitErr = proc->Wait();
    const auto duration = Clock::now() - start;

    deepseekParsedResult parsed = parseDeepseekExecResult(out, stderrBuf->Text(), waitErr);
    // The exit is already in the parsed result.
    (void)settleProcessRun(runCtx, {}, "deepseek-tui", limit, parsed.Status, parsed.Error);
    int n = 0;
    for (const deepseekExecTool& t : parsed.tools) {
      // Counts before the name check, so skipped records still use up a number: the tools "bash",
      // "" and "grep" get the ids deepseek-tool-1 and deepseek-tool-3. The use and the result of
      // one tool share the id, which is how a receiver pairs them.
      ++n;
      const std::string name = deepseekToolName(t.name);
      if (name.empty()) continue;
      const std::string callID = "deepseek-tool-" + std::to_string(n);
      std::string output = TrimSpace(t.output);
      // A tool that printed nothing shows its error text instead, so a failed call is not an empty
      // result.
      if (output.empty()) output = deepseekErrorString(t.error);
      messages->TrySend(Message{.Type = std::string(MessageToolUse), .Tool = name, .CallID = callID});
      messages->TrySend(Message{.Type = std::string(MessageToolResult), .Tool = name, .CallID = callID, .Output = output});
    }
    if (!parsed.Output.empty()) messages->TrySend(Message{.Type = std::string(MessageText), .Content = parsed.Output});
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration);
    log.Info("deepseek-tui exec finished", {{"pid", proc->Pid()}, {"status", parsed.Status}, {"duration", ms}});

    agent::Result result;
    result.Status = parsed.Status;
    result.Output = parsed.Output;
    result.Error = parsed.Error;
    result.DurationMs = ms.count();
    result.Usage = parsed.Usage;
    // Comes last, after the messages have been offered, and takes over the result.
    finishProcessRun(*this, std::move(result));
  }
};

}  // namespace

// The workspace option goes before the exec subcommand, the others after it, and the prompt is the
// final positional argument. For Cwd "/w", Model "m" and prompt "hi" this gives --workspace /w
// exec --json --auto --model m hi. Custom arguments pass the blocklist filter first and land
// between the model and the prompt.
std::vector<std::string> buildDeepseekExecArgs(const std::string& prompt, const tavix::Logger& logger,
                                               const ExecOptions& opts) {
  std::vector<std::string> args;
  if (!opts.Cwd.empty()) args.insert(args.end(), {"--workspace", opts.Cwd});
  args.insert(args.end(), {"exec", "--json", "--auto"});
  if (!opts.Model.empty()) args.insert(args.end(), {"--model", opts.Model});
  std::vector<std::string> custom = filterCustomArgs(opts.CustomArgs, deepseekBlockedArgs(), logger);
  args.insert(args.end(), custom.begin(), custom.end());
  // The system prompt is sent as part of the prompt text, ahead of the user's part and set off by
  // a line of dashes.
  args.push_back(opts.SystemPrompt.empty() ? prompt : opts.SystemPrompt + "\n\n---\n\n" + prompt);
  return args;
}

// An empty string means no error, and deepseekResultStatus relies on that. In an object the first
// key present wins, in the order listed: {"detail": "y", "error": "x"} gives "x". An object with
// none of them, such as {"code": 5}, is returned as its JSON text.
std::string deepseekErrorString(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return TrimSpace(value.get<std::string>());
  if (value.is_object()) {
    for (const char* key : {"message", "error", "detail"}) {
      if (const Json* v = FindKey(value, key)) return TrimSpace(printValue(*v));
    }
  }
  return TrimSpace(MarshalGo(value));
}

// Three sources in falling priority: a known status word, the success flag, then the presence of
// an error. A status "Done" is not a known word, so success false makes it failed; with neither a
// known word nor a flag, an empty error means completed.
std::string deepseekResultStatus(const deepseekExecResult& r) {
  const std::string word = ToLower(TrimSpace(r.status));
  if (word == "ok" || word == "success" || word == "succeeded" || word == "completed") return "completed";
  if (word == "error" || word == "failed") return "failed";
  if (word == "aborted" || word == "canceled" || word == "cancelled") return "aborted";
  if (word == "timeout" || word == "timed_out") return "timeout";
  if (r.success) return *r.success ? "completed" : "failed";
  return deepseekErrorString(r.error).empty() ? "completed" : "failed";
}

// Maps the program's various tool names onto one set, so "shell" and "bash" both become
// "terminal". An unknown name is kept in lower case with underscores, "My Tool" becoming
// "my_tool", and a blank one gives an empty string, which tells work to skip the record.
std::string deepseekToolName(std::string_view raw) {
  const std::string name = ToLower(TrimSpace(raw));
  if (name.empty()) return "";
  static const std::map<std::string, std::string, std::less<>> kNames = {
      {"bash", "terminal"},        {"shell", "terminal"},         {"terminal", "terminal"},
      {"run_command", "terminal"}, {"edit", "edit_file"},         {"patch", "edit_file"},
      {"edit_file", "edit_file"},  {"find", "search_files"},      {"grep", "search_files"},
      {"search", "search_files"},  {"search_files", "search_files"}, {"read", "read_file"},
      {"read_file", "read_file"},  {"write", "write_file"},       {"write_file", "write_file"},
      {"fetch", "web_fetch"},      {"web_fetch", "web_fetch"},    {"todo", "todo_write"},
      {"todo_write", "todo_write"}, {"glob", "glob"},             {"web_search", "web_search"},
  };
  if (auto it = kNames.find(name); it != kNames.end()) return it->second;
  return ReplaceAll(name, " ", "_");
}

// Tries the whole text first, then the span from the first { to the last }, which gets past log
// lines around the object: in 'starting {"output": "hi"} done' the middle part decodes.
tavix::Result<deepseekExecResult> parseDeepseekExecJSON(std::string_view out) {
  const std::string text = TrimSpace(out);
  if (text.empty()) return Fail(NewError("empty output"));
  auto whole = decodeText(text);
  if (whole) return whole;
  const std::size_t open = text.find('{');
  const std::size_t close = text.rfind('}');
  // The order test covers text like "} {", where the length computed below would wrap.
  if (open == std::string::npos || close == std::string::npos || open > close) {
    return Fail(NewError("no JSON object found"));
  }
  return decodeText(std::string_view(text).substr(open, close - open + 1));
}

// Does not fail: a decoding problem ends up in the Status and Error of the returned value.
deepseekParsedResult parseDeepseekExecResult(std::string_view out, std::string_view stderrText,
                                             const tavix::Error& waitErr) {
  deepseekParsedResult p;
  const std::string trimmedErr = TrimSpace(stderrText);
  auto decoded = parseDeepseekExecJSON(out);
  if (!decoded) {
    p.Output = TrimSpace(out);
    // The most telling cause comes first: standard error, then the exit error, then empty output,
    // and the decoder's message last.
    if (!trimmedErr.empty()) {
      p.Error = trimmedErr;
    } else if (waitErr) {
      p.Error = "deepseek-tui exited with error: " + waitErr.Message();
    } else if (p.Output.empty()) {
      p.Error = "deepseek-tui returned no output";
    } else {
      p.Error = "deepseek-tui returned unparseable JSON output: " + decoded.error().Message();
    }
    // Plain text from a program that exited normally counts as completed and is passed on as
    // Output, while Error still says what was noted above.
    p.Status = !waitErr && !p.Output.empty() ? "completed" : "failed";
    return p;
  }
  // Once an object is decoded, it decides the status. Standard error and then the exit error just
  // fill in the text of a failed run that gave no reason of its own.
  p.Status = deepseekResultStatus(*decoded);
  p.Error = deepseekErrorString(decoded->error);
  if (p.Status == "failed" && p.Error.empty()) p.Error = trimmedErr;
  if (p.Status == "failed" && p.Error.empty() && waitErr) p.Error = "deepseek-tui exited with error: " + waitErr.Message();
  p.Output = decoded->output;
  const TokenUsage u = tokenUsageFromRawMessage(decoded->usage.is_null() ? "" : MarshalGo(decoded->usage));
  if (tokenUsageHasTokens(u)) {
    const std::string model = TrimSpace(decoded->model);
    // Usage is keyed by model, so tokens reported without a model name are filed under "unknown"
    // and not lost.
    p.Usage[model.empty() ? "unknown" : model] = u;
  }
  p.tools = std::move(decoded->tools);
  return p;
}

// An unresolved program fails here, before a context or a process exists.
tavix::Result<std::shared_ptr<Session>> deepseekBackend::Execute(const Context& ctx, const std::string& prompt,
                                                                 ExecOptions opts) {
  auto resolved = resolveAgentExecutable("deepseek-tui", cfg.ExecutablePath, "deepseek-tui");
  if (!resolved) return Fail(resolved.error());

  auto run = std::make_shared<deepseekRun>();
  run->log = cfg.Logger ? *cfg.Logger : DefaultLogger();
  run->opts = std::move(opts);
  // The options were moved into the run above, so from here on they must be read through run->opts
  // and not through the parameter.
  run->limit = deepseekRunLimit(run->opts.Timeout);
  std::tie(run->runCtx, run->cancel) = runContext(ctx, run->limit);
  std::vector<std::string> args = buildDeepseekExecArgs(prompt, run->log, run->opts);
  // Logged before the arguments are moved into the spec, which leaves the local vector without its
  // content.
  run->log.Info("agent command", {{"exec", *resolved}, {"args", formatAgentArgs(args)}});

  run->stderrBuf = std::make_shared<collectingWriter>();
  agentProcessSpec spec;
  spec.program = *resolved;
  spec.args = std::move(args);
  spec.env = buildEnv(cfg.Env, cfg.EnvUnset);
  spec.dir = run->opts.Cwd;
  spec.stderrSink = std::make_shared<multiWriter>(std::vector<std::shared_ptr<Writer>>{
      std::make_shared<logWriter>(run->log, "[deepseek:stderr] "), run->stderrBuf});
  // The run is over when its context ends: the program gets no grace.
  spec.killGrace = Duration::zero();
  spec.waitDelay = std::chrono::seconds(10);
  return startProcessRun(run, spec, "deepseek-tui", "deepseek-tui exec started", [run] { run->work(); });
}

}  // namespace tavix::agent
