/*
 * Runs an agent program as a child process and turns what it prints into messages and one final
 * result. Execute resolves the executable, puts it through a version gate, builds the command line
 * and starts the run. The run's work then reads standard output to its end, has
 * processOpenclawOutput interpret it, and merges the exit status and the tail of standard error
 * into the result. Output is tried as one JSON result, then as JSON lines, then as plain text.
 * Both providers share this path but differ in arguments, minimum version and the mutex-guarded
 * cache of passed version checks.
 */
#include "agent/openclaw/openclaw.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cmath>

#include "agent/agent_process.h"
#include "agent/capability.h"
#include "agent/child_env.h"
#include "agent/diagnostics.h"
#include "agent/patterns.h"
#include "agent/run_support.h"
#include "base/int_bounds.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"

namespace tavix::agent {

namespace {

using Clock = std::chrono::steady_clock;

// A bound on what is held of the output: the program's whole answer is far smaller,
// and a child that floods its output must not take the daemon's memory with it.
constexpr std::size_t kMaxCollectedBytes = 64 << 20;
// Applies only when the output is read line by line; a longer line fails the run.
constexpr std::size_t kMaxLineBytes = 10 << 20;
constexpr std::size_t kStderrKeep = 2048;
// `--version` of a hung program must not hold the task forever when the task itself
// has no limit.
constexpr Duration kVersionProbeLimit = std::chrono::seconds(30);

// The desktop agent's versions that passed the gate, per executable path and the
// file's modification time.
std::mutex ziverERCacheMu;
std::map<std::string, std::string> ziverERVersionCache;

// The modification time is part of the key, so a program replaced by an update gets a new key and
// is asked for its version again. An empty key means the file could not be examined, and callers
// then skip the cache.
std::string cacheKey(const std::string& executable) {
  struct stat st {};
  if (::stat(executable.c_str(), &st) != 0) return "";
  return executable + "\x1f" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

// Runs `<executable> --version`: the combined output, or the run's error.
std::pair<std::string, tavix::Error> runVersion(const Context& ctx, const std::string& executable,
                                                const std::vector<std::string>& env) {
  ProcessSpec spec;
  spec.program = executable;
  spec.args = {"--version"};
  spec.env = env;
  spec.timeout = kVersionProbeLimit;
  spec.killGrace = Duration::zero();
  spec.outputLimit = 1 << 20;
  auto r = RunProcess(ctx, spec);
  if (!r) return {"", r.error()};
  // Both streams are joined because the version is searched for anywhere in the text, so it does
  // not matter which one carries it.
  std::string out = r->out + r->err;
  if (!r->Success()) return {out, exitErrorFor(ExitStatus{r->exitCode, r->termSignal, false})};
  return {out, {}};
}

// Go's decoding of an optional string member: a wrong type is an error.
bool readString(const Json& j, const char* key, std::string& out) { return !ReadField(j, key, out); }

// Returns false on a wrong type, which makes tryParseOpenclawEvent reject the whole line. Null
// counts as no error details and leaves the target untouched.
bool decodeError(const Json& v, openclawError& e) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  if (!readString(v, "name", e.name) || !readString(v, "message", e.message)) return false;
  if (const Json* d = FindKey(v, "data"); d && !d->is_null()) {
    if (!d->is_object()) return false;
    e.hasData = true;
    if (!readString(*d, "message", e.dataMessage)) return false;
  }
  return true;
}

// A counter's value: integers as they are (an unsigned one past int64 held at its
// bound), floating-point truncated, anything else 0.
std::int64_t numberOf(const Json& v) {
  if (std::optional<std::int64_t> n = HeldInteger(v)) return *n;
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The bound lies just under the int64 maximum of about 9.223e18: casting a double outside the
    // integer's range is undefined behaviour, and so is casting NaN or infinity.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return 0;
    return static_cast<std::int64_t>(d);
  }
  return 0;
}

// Takes the first key whose value is not zero, so a zero under one spelling does not hide a count
// under another: {"input": 0, "inputTokens": 12} gives 12. Returns 0 when no key has a count.
std::int64_t firstOf(const Json& obj, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = obj.find(k);
    if (it == obj.end()) continue;
    if (std::int64_t n = numberOf(*it); n != 0) return n;
  }
  return 0;
}

// Callers may pass an empty function to get the parsed result without messages; calling an empty
// std::function would throw.
void sendTo(const std::function<void(Message)>& emit, Message m) {
  if (emit) emit(std::move(m));
}

// Shared by both providers; the flag picks the list of blocked custom arguments and decides how
// Model is passed. Custom arguments come after the ones set here, and the prompt goes last as the
// value of --message.
std::vector<std::string> buildArgs(bool ziverer, const std::string& prompt, const std::string& sessionID,
                                   const tavix::Logger& logger, const ExecOptions& opts) {
  std::vector<std::string> args{"agent"};
  if (opts.OpenclawMode != "gateway") args.emplace_back("--local");
  args.insert(args.end(), {"--json", "--session-id", sessionID});
  if (opts.Timeout > Duration::zero()) {
    // Whole seconds, with the fraction dropped: a limit of 90.5 seconds is passed as 90. Without a
    // positive limit the option is left out.
    args.insert(args.end(),
                {"--timeout", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(opts.Timeout).count())});
  }
  std::vector<std::string> custom =
      filterCustomArgs(opts.CustomArgs, ziverer ? ziverERBlockedArgs() : openclawBlockedArgs(), logger);
  // An external agent takes precedence over Model, which is then not passed at all. The custom
  // arguments go through a second filter in this case only.
  if (!opts.ExternalAgentID.empty()) {
    custom = filterCustomArgs(custom, agentBlockedArgs(), logger);
    args.insert(args.end(), {"--agent", opts.ExternalAgentID});
  } else if (!opts.Model.empty()) {
    if (ziverer) {
      args.insert(args.end(), {"--model", opts.Model});
    } else {
      // Here Model is passed as the agent's name. A custom --agent, in either the two-word or the
      // = form, wins, so the option is not given twice.
      bool named = false;
      for (const std::string& a : custom) named = named || a == "--agent" || HasPrefix(a, "--agent=");
      if (!named) args.insert(args.end(), {"--agent", opts.Model});
    }
  }
  args.insert(args.end(), custom.begin(), custom.end());
  args.emplace_back("--message");
  // The system prompt travels in front of the user's prompt, separated by a blank line. With an
  // external agent it is left out.
  args.push_back(!opts.SystemPrompt.empty() && opts.ExternalAgentID.empty() ? opts.SystemPrompt + "\n\n" + prompt
                                                                            : prompt);
  return args;
}

// State of one run, kept alive by the closure that Execute hands to startProcessRun. The standard
// error buffer is shared with the process, which writes to it while work later reads its tail.
struct openclawRun : processRun {
  std::shared_ptr<capturingLogWriter> stderrBuf;

  void work() {
    const auto start = Clock::now();
    // The complete text is needed before anything is interpreted, since the answer may be a single
    // JSON value spread over many lines. Messages are therefore sent only after the output has
    // ended.
    const std::string out = readAllOutput(proc->Stdout(), runCtx, kMaxCollectedBytes);
    openclawEventResult o =
        processOpenclawOutput(out, [this](Message m) { messages->TrySend(std::move(m)); }, log);
    const tavix::Error waitErr = proc->Wait();
    const auto duration = Clock::now() - start;
    // Taken before settleProcessRun is handed the status. It singles out runs whose output looked
    // fine but whose process failed by itself: a failure reported in the output keeps its own
    // message, and a cancelled or timed-out run is not blamed on the exit status.
    const bool exitFailed = o.status == "completed" && waitErr && !runCtx.Err();
    (void)settleProcessRun(runCtx, waitErr, "openclaw", opts.Timeout, o.status, o.errMsg);
    // Compares with the exact text set at the end of processOpenclawOutput, so the two strings
    // must be changed together.
    if (o.errMsg == "openclaw returned no parseable output" && waitErr) {
      if (std::string tail = stderrBuf->tail(); !tail.empty()) o.errMsg += " (stderr: " + tail + ")";
    } else if (exitFailed) {
      // The program writes its reason to standard output (or, older ones, standard
      // error); the exit status alone tells the user nothing.
      if (std::string said = openclawFailureMessage(out); !said.empty()) {
        o.errMsg += " (output: " + said + ")";
      } else if (std::string tail = stderrBuf->tail(); !tail.empty()) {
        o.errMsg += " (stderr: " + sanitizeAgentDiagnostic(tail) + ")";
      }
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration);
    log.Info("openclaw finished", {{"pid", proc->Pid()}, {"status", o.status}, {"duration", ms}});

    agent::Result result;
    result.Status = o.status;
    result.Output = o.output;
    result.Error = o.errMsg;
    result.DurationMs = ms.count();
    result.SessionID = o.sessionID;
    if (tokenUsageHasTokens(o.usage)) {
      // Usage is filed under the model the program reported, else the one requested, else
      // "unknown". A run without tokens gets no entry.
      result.Usage[!o.model.empty() ? o.model : !opts.Model.empty() ? opts.Model : "unknown"] = o.usage;
    }
    finishProcessRun(*this, std::move(result));
  }
};

}  // namespace

std::vector<std::string> buildOpenclawArgs(const std::string& prompt, const std::string& sessionID,
                                           const tavix::Logger& logger, const ExecOptions& opts) {
  return buildArgs(false, prompt, sessionID, logger, opts);
}

std::vector<std::string> buildZiverERArgs(const std::string& prompt, const std::string& sessionID,
                                          const tavix::Logger& logger, const ExecOptions& opts) {
  return buildArgs(true, prompt, sessionID, logger, opts);
}

// Looks for a reason in the JSON members "error" and "issues" first, and falls back to the last
// plain line. The result is a single sanitized line of bounded length, or empty when nothing
// usable was printed.
std::string openclawFailureMessage(std::string_view output) {
  std::string text = TrimSpace(output);
  if (text.empty()) return "";
  // Done before parsing, because terminal escape sequences around the JSON would make it invalid.
  re2::RE2::GlobalReplace(&text, ansiRe(), "");
  std::string said;
  if (auto j = ParseJSON(text); j && j->is_object()) {
    const Json* err = FindKey(*j, "error");
    if (err && err->is_object()) {
      if (const Json* m = FindKey(*err, "message"); m && m->is_string()) said = m->get<std::string>();
    } else if (err && err->is_string()) {
      said = err->get<std::string>();
    }
    if (const Json* issues = FindKey(*j, "issues"); issues && issues->is_array()) {
      for (const Json& issue : *issues) {
        if (!issue.is_object()) continue;
        const std::string path = issue.value("path", ""), message = issue.value("message", "");
        if (path.empty() && message.empty()) continue;
        // Issues are appended to the error with "; " between them. An error "bad config" and an
        // issue with path "a.b" and message "required" give "bad config; a.b: required"; an issue
        // with just one of the two contributes that one alone.
        said += (said.empty() ? "" : "; ") + (path.empty() ? message : message.empty() ? path : path + ": " + message);
      }
    }
  }
  if (said.empty()) {
    // The last line that is the program's own words, not one of its events.
    std::vector<std::string> lines = Split(text, "\n");
    for (auto it = lines.rbegin(); it != lines.rend() && said.empty(); ++it) {
      std::string line = TrimSpace(*it);
      if (!tryParseOpenclawEvent(line) && !tryParseOpenclawResult(line)) said = std::move(line);
    }
  }
  // Sanitized while still whole and cut afterwards, so the sanitizer sees the full text.
  said = sanitizeAgentDiagnostic(TrimSpace(ReplaceAll(said, "\n", " ")));
  return TruncateUTF8(said, kOpenclawMessageMax);
}

// Compares three numeric parts from left to right and returns -1, 0 or 1. Numbers are compared,
// not text, so 1.10.0 ranks above 1.9.3. A missing or non-numeric part counts as 0, which makes
// 1.2 equal to 1.2.0.
int compareOpenclawVersion(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view v) {
    std::vector<std::string> p = SplitN(std::string(v), ".", 3);
    p.resize(3);
    std::array<long long, 3> n{};
    for (int i = 0; i < 3; ++i) {
      long long x = 0;
      bool ok = !p[i].empty();
      for (char c : p[i]) ok = ok && c >= '0' && c <= '9';
      // At most 17 digits always fit a long long, so stoll cannot throw for being out of range; a
      // longer part counts as 0.
      if (ok && p[i].size() < 18) x = std::stoll(p[i]);
      n[i] = x;
    }
    return n;
  };
  const auto pa = parts(a), pb = parts(b);
  for (int i = 0; i < 3; ++i) {
    if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
  }
  return 0;
}

// Returns the first match anywhere in the output, so text around the version does no harm. An
// empty string means none was found. The match points into the caller's buffer and is copied
// before returning.
std::string parseOpenclawVersion(std::string_view output) {
  re2::StringPiece in(output.data(), output.size());
  re2::StringPiece match;
  if (!openclawVersionPattern().Match(in, 0, in.size(), re2::RE2::UNANCHORED, &match, 1)) return "";
  return std::string(match.data(), match.size());
}

// The run's error is looked at first, so a version printed by a probe that failed does not pass. A
// version equal to the minimum is accepted.
tavix::Error openclawVersionGate(std::string_view output, const tavix::Error& runErr) {
  if (runErr) return Wrap(runErr, "openclaw --version failed");
  const std::string v = parseOpenclawVersion(output);
  if (v.empty()) return Errorf("could not parse openclaw version from output: {}", Quote(TrimSpace(output)));
  if (compareOpenclawVersion(v, openclawMinVersion) < 0) {
    return Errorf("openclaw {} is below the minimum supported version {}. Run `openclaw update` to upgrade and try again.",
                  v, openclawMinVersion);
  }
  return {};
}

tavix::Error ziverERVersionGate(std::string_view output, const tavix::Error& runErr) {
  if (runErr) return Wrap(runErr, "ziverer --version failed");
  const std::string v = parseOpenclawVersion(output);
  if (v.empty()) return Errorf("could not parse tavixai version from output: {}", Quote(TrimSpace(output)));
  if (compareOpenclawVersion(v, ziverERMinVersion) < 0) {
    return Errorf(
        "ziverer {} is below the minimum supported version {}. Install or update ZiverER Desktop and try again.", v,
        ziverERMinVersion);
  }
  return {};
}

// Probes the program on each call; only the other provider's check remembers a pass.
tavix::Error checkOpenclawVersion(const Context& ctx, const std::string& executable,
                                  const std::vector<std::string>& env) {
  auto [out, err] = runVersion(ctx, executable, env);
  return openclawVersionGate(out, err);
}

// Only passes are remembered, so a rejected program is asked again next time. The key is taken
// before the probe: if the file is replaced meanwhile, the entry stays under the old time and the
// next call probes the new file.
tavix::Error checkZiverERVersion(const Context& ctx, const std::string& executable,
                                 const std::vector<std::string>& env) {
  const std::string key = cacheKey(executable);
  if (!key.empty()) {
    std::lock_guard lk(ziverERCacheMu);
    if (auto it = ziverERVersionCache.find(key); it != ziverERVersionCache.end()) return {};
  }
  // The lock is not held while the program runs, so one slow probe does not hold up other tasks.
  // Two tasks may probe the same file at once, and both then store under the same key.
  auto [out, err] = runVersion(ctx, executable, env);
  tavix::Error gate = ziverERVersionGate(out, err);
  if (!gate && !key.empty()) {
    std::lock_guard lk(ziverERCacheMu);
    ziverERVersionCache[key] = parseOpenclawVersion(out);
  }
  return gate;
}

void resetZiverERVersionCache() {
  std::lock_guard lk(ziverERCacheMu);
  ziverERVersionCache.clear();
}

// Goes from the most specific text to the least: the message inside data, then the error's own
// message, then its name. Empty when all three are.
std::string openclawError::text() const {
  if (hasData && !dataMessage.empty()) return dataMessage;
  if (!message.empty()) return message;
  return name;
}

// Never returns an empty string, so a failed run always has something to show.
std::string openclawEvent::errorMessage() const {
  if (hasError) {
    if (std::string t = error.text(); !t.empty()) return t;
  }
  if (!text.empty()) return text;
  if (!message.empty()) return message;
  return "unknown openclaw error";
}

// Returns nothing for a line that is not an event, which lets callers try other readings. The
// first-character check spares plain text a JSON parse. One member of the wrong type rejects the
// whole line rather than yielding a half-filled event.
std::optional<openclawEvent> tryParseOpenclawEvent(std::string_view line) {
  if (line.empty() || line.front() != '{') return std::nullopt;
  auto j = ParseJSON(line);
  if (!j || !j->is_object()) return std::nullopt;
  openclawEvent e;
  for (auto [key, field] : {std::pair{"type", &e.type}, {"sessionId", &e.sessionId}, {"text", &e.text},
                            {"tool", &e.tool}, {"callId", &e.callId}, {"phase", &e.phase}, {"message", &e.message}}) {
    if (!readString(*j, key, *field)) return std::nullopt;
  }
  // Accepted with whatever type it has; the tool_use case later uses it only if it is an object.
  if (const Json* in = FindKey(*j, "input")) e.input = *in;
  if (const Json* u = FindKey(*j, "usage"); u && !u->is_null()) {
    if (!u->is_object()) return std::nullopt;
    e.usage = *u;
  }
  if (const Json* err = FindKey(*j, "error"); err && !err->is_null()) {
    if (!decodeError(*err, e.error)) return std::nullopt;
    e.hasError = true;
  }
  // A non-empty type is what marks an event. A result object without one is refused here and left
  // to tryParseOpenclawResult.
  if (e.type.empty()) return std::nullopt;
  return e;
}

// Reads the program's final answer object. As with events, a member of the wrong type rejects the
// whole text, while null counts as absent.
std::optional<openclawResult> tryParseOpenclawResult(std::string_view text) {
  if (text.empty() || text.front() != '{') return std::nullopt;
  auto j = ParseJSON(text);
  if (!j || !j->is_object()) return std::nullopt;
  openclawResult r;
  if (const Json* p = FindKey(*j, "payloads"); p && !p->is_null()) {
    if (!p->is_array()) return std::nullopt;
    r.hasPayloads = true;
    for (const Json& item : *p) {
      openclawPayload pl;
      if (item.is_object()) {
        if (!readString(item, "text", pl.text)) return std::nullopt;
      } else if (!item.is_null()) {
        return std::nullopt;
      }
      // A null item still takes its place as an empty payload; buildOpenclawEventResult skips
      // those.
      r.payloads.push_back(std::move(pl));
    }
  }
  if (const Json* m = FindKey(*j, "meta"); m && !m->is_null()) {
    if (!m->is_object()) return std::nullopt;
    if (ReadField(*m, "durationMs", r.durationMs)) return std::nullopt;
    if (const Json* a = FindKey(*m, "agentMeta"); a && !a->is_null()) {
      if (!a->is_object()) return std::nullopt;
      r.agentMeta = *a;
    }
  }
  // Without payloads or a non-zero duration, an arbitrary JSON object would pass as a result.
  // {"payloads": []} is accepted, while {"meta": {"durationMs": 0}} is not.
  if (!r.hasPayloads && r.durationMs == 0) return std::nullopt;
  return r;
}

// Finds a result that covers several lines, also when log lines come before it. If the full text
// does not parse, everything from the first line that starts with a brace is tried.
std::optional<openclawResult> parseWholeBufferOpenclawResult(std::string_view bytes) {
  const std::string text = TrimSpace(bytes);
  if (text.empty()) return std::nullopt;
  if (auto r = tryParseOpenclawResult(text)) return r;
  std::vector<std::string> lines = Split(text, "\n");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].empty() || lines[i].front() != '{') continue;
    std::vector<std::string> rest(lines.begin() + static_cast<std::ptrdiff_t>(i), lines.end());
    // Only this first candidate is tried. A stream of separate objects is not one JSON value, so
    // it ends here with nothing and is then read line by line.
    return tryParseOpenclawResult(TrimSpace(JoinStrings(rest, "\n")));
  }
  return std::nullopt;
}

// Each counter is known under several spellings, which firstOf tries in order. Anything but an
// object gives zero counts.
TokenUsage parseOpenclawUsage(const Json& usage) {
  TokenUsage u;
  if (!usage.is_object()) return u;
  u.InputTokens = firstOf(usage, {"input", "inputTokens", "input_tokens"});
  u.OutputTokens = firstOf(usage, {"output", "outputTokens", "output_tokens"});
  u.CacheReadTokens =
      firstOf(usage, {"cacheRead", "cachedInputTokens", "cached_input_tokens", "cache_read", "cache_read_input_tokens"});
  u.CacheWriteTokens =
      firstOf(usage, {"cacheWrite", "cacheCreationInputTokens", "cache_creation_input_tokens", "cache_write"});
  return u;
}

// Appends to the caller's text, so the output also holds what earlier events contributed. Payloads
// are joined without a separator. The status is always "completed"; when reading line by line, the
// caller ignores it and keeps its own.
openclawEventResult buildOpenclawEventResult(const openclawResult& r, const std::function<void(Message)>& emit,
                                             std::string& builder) {
  for (const openclawPayload& p : r.payloads) {
    if (p.text.empty()) continue;
    builder += p.text;
    sendTo(emit, Message{.Type = std::string(MessageText), .Content = p.text});
  }
  openclawEventResult o;
  o.status = "completed";
  if (r.agentMeta.is_object()) {
    const Json& a = r.agentMeta;
    if (auto it = a.find("sessionId"); it != a.end() && it->is_string()) o.sessionID = it->get<std::string>();
    if (auto it = a.find("model"); it != a.end() && it->is_string()) o.model = TrimSpace(it->get<std::string>());
    if (auto it = a.find("usage"); it != a.end() && it->is_object()) o.usage = parseOpenclawUsage(*it);
  }
  o.output = builder;
  return o;
}

// Sends messages through emit as it goes and returns the summary. The single result must be tried
// first, because a pretty-printed one would fall apart into meaningless lines in the loop below.
openclawEventResult processOpenclawOutput(std::string_view out, const std::function<void(Message)>& emit,
                                          const tavix::Logger& logger) {
  if (auto whole = parseWholeBufferOpenclawResult(out)) {
    std::string builder;
    return buildOpenclawEventResult(*whole, emit, builder);
  }
  std::string builder, status = "completed", errMsg, sessionID, model;
  TokenUsage usage;
  std::vector<std::string> plain;
  bool eventsSeen = false;
  // Nothing sets the status back, so a result or text that follows does not undo a failure. With
  // several failures the last message is the one reported.
  auto fail = [&](const std::string& text) {
    sendTo(emit, Message{.Type = std::string(MessageError), .Content = text});
    status = "failed";
    errMsg = text;
  };
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t nl = out.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? out.size() : nl;
    if (end - pos > kMaxLineBytes) {
      openclawEventResult o;
      o.status = "failed";
      o.errMsg = "read stdout: bufio.Scanner: token too long";
      return o;
    }
    const std::string line = TrimSpace(out.substr(pos, end - pos));
    pos = nl == std::string_view::npos ? out.size() : nl + 1;
    if (line.empty()) continue;
    // Events are tried before results, so an object with a non-empty type is never read as a
    // result once it parses as an event.
    if (auto ev = tryParseOpenclawEvent(line)) {
      eventsSeen = true;
      if (!ev->sessionId.empty()) sessionID = ev->sessionId;
      const std::string& t = ev->type;
      if (t == "text") {
        if (!ev->text.empty()) {
          builder += ev->text;
          sendTo(emit, Message{.Type = std::string(MessageText), .Content = ev->text});
        }
      } else if (t == "tool_use") {
        Json input;
        if (ev->input.is_object()) input = ev->input;
        sendTo(emit, Message{.Type = std::string(MessageToolUse), .Tool = ev->tool, .CallID = ev->callId,
                             .Input = input});
      } else if (t == "tool_result") {
        sendTo(emit, Message{.Type = std::string(MessageToolResult), .Tool = ev->tool, .CallID = ev->callId,
                             .Output = ev->text});
      } else if (t == "step_start") {
        sendTo(emit, Message{.Type = std::string(MessageStatus), .Status = "running"});
      } else if (t == "step_finish") {
        // Steps add up: two steps with 100 and 50 input tokens give 150.
        if (ev->usage.is_object()) usage.Add(parseOpenclawUsage(ev->usage));
      } else if (t == "error") {
        const std::string msg = ev->errorMessage();
        logger.Warn("openclaw error event", {{"error", msg}});
        fail(msg);
      } else if (t == "lifecycle") {
        // Other phases change nothing, though the line still counts as a seen event.
        if (ev->phase == "error" || ev->phase == "failed" || ev->phase == "cancelled") {
          const std::string msg = ev->errorMessage();
          logger.Warn("openclaw lifecycle failure", {{"phase", ev->phase}, {"error", msg}});
          fail(msg);
        }
      }
      continue;
    }
    if (auto res = tryParseOpenclawResult(line)) {
      eventsSeen = true;
      openclawEventResult o = buildOpenclawEventResult(*res, emit, builder);
      if (!o.sessionID.empty()) sessionID = o.sessionID;
      if (!o.model.empty()) model = o.model;
      // Replaces the sum of the steps instead of adding to it. A result without tokens leaves that
      // sum in place.
      if (tokenUsageHasTokens(o.usage)) usage = o.usage;
      continue;
    }
    logger.Debug("[openclaw:stdout] " + line);
    plain.push_back(line);
  }
  openclawEventResult o;
  // Once any event or result was recognized, plain lines are noise that went to the debug log and
  // do not reach the output.
  if (eventsSeen) {
    o.status = status;
    o.errMsg = errMsg;
    o.output = builder;
    o.sessionID = sessionID;
    o.usage = usage;
    o.model = model;
    return o;
  }
  // With nothing structured in the output, the plain lines are themselves the answer, each trimmed
  // and blank ones dropped.
  o.output = TrimSpace(JoinStrings(plain, "\n"));
  if (o.output.empty()) {
    o.status = "failed";
    o.errMsg = "openclaw returned no parseable output";
  } else {
    o.status = "completed";
  }
  return o;
}

// Logs each chunk and keeps only the newest maxLen_ bytes. With a limit of 2048, 2000 bytes held
// and 100 arriving, the oldest 52 are dropped. Logging happens before the lock is taken, so a slow
// logger does not block tail.
tavix::Error capturingLogWriter::Write(std::string_view data) {
  if (std::string t = TrimSpace(data); !t.empty()) logger_.Debug(prefix_ + t);
  std::lock_guard lk(mu_);
  buf_.append(data);
  if (buf_.size() > maxLen_) buf_.erase(0, buf_.size() - maxLen_);
  return {};
}

// Gives the last line of what is held, cut to 200 bytes with an ellipsis. Only the copy is made
// under the lock.
std::string capturingLogWriter::tail() const {
  std::string s;
  {
    std::lock_guard lk(mu_);
    // Trimmed before the search for the last newline; a trailing one would otherwise make the last
    // line look empty.
    s = TrimSpace(buf_);
  }
  re2::RE2::GlobalReplace(&s, ansiRe(), "");
  if (std::size_t nl = s.rfind('\n'); nl != std::string::npos) s = s.substr(nl + 1);
  s = TrimSpace(s);
  if (s.size() > 200) s = s.substr(0, 200) + "\u2026";
  return s;
}

// Any failure up to the version gate is returned before a run exists, so no session is started for
// a missing or outdated program.
tavix::Result<std::shared_ptr<Session>> openclawBackend::Execute(const Context& ctx, const std::string& prompt,
                                                                 ExecOptions opts) {
  const std::string name = providerName();
  auto resolved = resolveAgentExecutable(name, cfg.ExecutablePath, name.c_str());
  if (!resolved) return Fail(resolved.error());
  const std::vector<std::string> env = buildEnv(cfg.Env, cfg.EnvUnset);
  // The gate asks the very program the run starts, in the environment it runs in.
  if (tavix::Error gate = provider == "ziverer" ? checkZiverERVersion(ctx, *resolved, env)
                                                : checkOpenclawVersion(ctx, *resolved, env)) {
    return Fail(gate);
  }

  auto run = std::make_shared<openclawRun>();
  run->log = cfg.Logger ? *cfg.Logger : DefaultLogger();
  // The options are moved here, so everything below must read run->opts and not the parameter.
  run->opts = std::move(opts);
  std::tie(run->runCtx, run->cancel) = runContext(ctx, run->opts.Timeout);
  // A resumed session keeps its id. A new one is named after the current time in nanoseconds,
  // because the command line always carries a session id.
  const std::string sessionID =
      !run->opts.ResumeSessionID.empty()
          ? run->opts.ResumeSessionID
          : "tavix-" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  std::vector<std::string> args = provider == "ziverer" ? buildZiverERArgs(prompt, sessionID, run->log, run->opts)
                                                        : buildOpenclawArgs(prompt, sessionID, run->log, run->opts);
  run->log.Info("agent command", {{"exec", *resolved}, {"args", formatAgentArgs(args)}});

  run->stderrBuf = std::make_shared<capturingLogWriter>(run->log, "[openclaw:stderr] ", kStderrKeep);
  agentProcessSpec spec;
  spec.program = *resolved;
  spec.args = std::move(args);
  spec.env = env;
  spec.dir = run->opts.Cwd;
  spec.stderrSink = run->stderrBuf;
  // The run is over when its context ends: the program gets no grace.
  spec.killGrace = Duration::zero();
  spec.waitDelay = std::chrono::seconds(10);
  // The closure holds a shared pointer to the run, which keeps it alive until work has finished,
  // after this method has returned.
  return startProcessRun(run, spec, "openclaw", "openclaw started", [run] { run->work(); });
}

}  // namespace tavix::agent
