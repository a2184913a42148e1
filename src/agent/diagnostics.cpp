/*
 * Turns what an agent run leaves behind into results a backend can report. Child output goes chunk
 * by chunk through chained writers, which pass it on or keep its end. Usage JSON is narrowed to
 * one object and read through lists of alternative key names. The stream's end state and the run's
 * errors are weighed in a fixed order to give one status, while an ExitError carries the exit
 * status that streamProcessExitCode reads back. Tool inputs are searched for a command text, which
 * is then tested against the platform's own program.
 */
#include "agent/diagnostics.h"

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cmath>
#include <initializer_list>

#include "agent/patterns.h"
#include "base/int_bounds.h"
#include "base/strings.h"
#include "redact/redact.h"
#include "selfexec/selfexec.h"

namespace tavix::agent {

// When one writer fails, those before it already hold the chunk and those after it never see it.
tavix::Error multiWriter::Write(std::string_view data) {
  for (const auto& w : writers_) {
    if (tavix::Error err = w->Write(data)) return err;
  }
  return {};
}

tavix::Error stderrTail::Write(std::string_view data) {
  if (inner_) {
    if (tavix::Error err = inner_->Write(data)) return err;
  }
  // The lock is taken only after inner has returned, so a slow inner writer does not hold up Tail
  // or TotalBytes.
  std::lock_guard lk(mu_);
  total_ += static_cast<std::int64_t>(data.size());
  // A chunk that fills the limit alone replaces the buffer: with a limit of 4, "abcdef" leaves
  // "cdef". A shorter one is appended and the excess cut from the front, so "abc" then "de" leaves
  // "bcde". Either way buf_ holds at most max_ bytes when the lock is released.
  if (data.size() >= max_) {
    buf_.assign(data.substr(data.size() - max_));
  } else {
    buf_.append(data);
    if (buf_.size() > max_) buf_.erase(0, buf_.size() - max_);
  }
  return {};
}

// The cut in Write counts bytes and may split a multi-byte character, so the broken remainder is
// dropped here. The text can therefore be shorter than the kept bytes.
std::string stderrTail::Tail() const {
  std::lock_guard lk(mu_);
  return TrimSpace(ToValidUTF8(buf_, ""));
}

// A total above the limit means that the front of the output was cut: 3000 bytes written with a
// limit of 2048 give 3000 here and 2048 in buf_.
std::int64_t stderrTail::TotalBytes() const {
  std::lock_guard lk(mu_);
  return total_;
}

std::shared_ptr<stderrTail> newStderrTail(std::shared_ptr<Writer> inner, std::size_t limit) {
  return std::make_shared<stderrTail>(std::move(inner), limit);
}

tavix::Error traceWriter::Write(std::string_view data) {
  // The view is copied into a string of its own, so the callback does not depend on the caller's
  // buffer.
  if (trace_ && !data.empty()) trace_(channel_, std::string(data), std::string());
  return {};
}

std::shared_ptr<traceWriter> newTraceWriter(std::string channel, TraceCallback trace) {
  return std::make_shared<traceWriter>(std::move(channel), std::move(trace));
}

// An empty error stays empty, so output on standard error alone does not turn a successful run
// into a failed one.
std::string withAgentStderr(const std::string& err, std::string_view label, const std::string& tail) {
  if (err.empty() || tail.empty()) return err;
  return err + "; " + std::string(label) + " stderr: " + tail;
}

std::string sanitizeAgentDiagnostic(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // Dropped before the patterns run, so that a stray control byte cannot split a text they look
    // for. Carriage returns go too; bytes from 128 up stay, which keeps UTF-8 whole.
    if (u < 32 && c != '\t' && c != '\n') continue;
    s.push_back(c);
  }
  // In these rewrites \1 and \2 put back the captured groups, so only the rest of each match is
  // replaced. The JSON form writes its own quotes around the mask, so the value is still a string.
  re2::RE2::GlobalReplace(&s, agentAuthorizationHeaderRe(), R"(\1[REDACTED])");
  re2::RE2::GlobalReplace(&s, agentJSONSecretRe(), R"(\1"[REDACTED]")");
  re2::RE2::GlobalReplace(&s, agentDiagnosticSecretRe(), R"(\1\2[REDACTED])");
  return redact::Text(s);
}

void emitDisplayEvent(const TraceCallback& trace, std::string_view type, std::string_view title,
                      std::string_view content, const Json& metadata) {
  if (!trace) return;
  Json ev = Json::object();
  ev["type"] = std::string(type);
  ev["title"] = std::string(title);
  ev["content"] = std::string(content);
  // Metadata that is empty or not an object is left out altogether, not written as an empty
  // member.
  if (metadata.is_object() && !metadata.empty()) ev["metadata"] = metadata;
  trace("display_event", MarshalGo(ev), std::string());
}

// ---------------------------------------------------------------------------------
// Token usage.

namespace {

// A count as the usage readers take it: integers unchanged, positive finite floats
// truncated, texts read as integers or positive floats; everything else 0.
std::int64_t usageNumber(const Json& v) {
  auto fromDouble = [](double d) -> std::int64_t { return d > 0 && std::isfinite(d) ? TruncToInt64(d) : 0; };
  // Integers come back with their sign, negative ones included; firstPositive is what filters them
  // out.
  if (std::optional<std::int64_t> n = HeldInteger(v)) return *n;
  if (v.is_number_float()) return fromDouble(v.get<double>());
  if (v.is_string()) {
    std::string t = TrimSpace(v.get_ref<const std::string&>());
    if (t.empty()) return 0;
    // strtoll and strtod set errno on overflow but do not clear it on success, so it is reset
    // before each call.
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(t.c_str(), &end, 10);
    // The whole text must be consumed. "12" is taken here; "12.7" stops at the point and "1e3" at
    // the letter, so both go on to strtod and give 12 and 1000. "12abc" fails both readings and
    // gives 0.
    if (end && *end == '\0' && errno == 0) return n;
    errno = 0;
    double d = std::strtod(t.c_str(), &end);
    if (end && *end == '\0' && errno == 0) return fromDouble(d);
    return 0;
  }
  return 0;
}

// The order of the keys is their priority, but a zero, negative or unreadable value does not hide
// a later name: {"input_tokens": 0, "prompt_tokens": 12} gives 12. The result is never negative.
std::int64_t firstPositive(const Json& obj, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = obj.find(k);
    if (it == obj.end()) continue;
    std::int64_t n = usageNumber(*it);
    if (n > 0) return n;
  }
  return 0;
}

// The pointer leads into obj, which must outlive it. A key whose value is not an object is passed
// over, so a plain number under "tokens" is not mistaken for the nested form.
const Json* firstObject(const Json& obj, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = obj.find(k);
    if (it != obj.end() && it->is_object()) return &*it;
  }
  return nullptr;
}

}  // namespace

TokenUsage tokenUsageFromRawMessage(std::string_view raw) {
  std::string t = TrimSpace(raw);
  if (t.empty() || t == "null") return {};
  auto parsed = ParseJSON(t);
  if (!parsed || !parsed->is_object()) return {};
  return tokenUsageFromMap(*parsed);
}

TokenUsage tokenUsageFromMap(const Json& top) {
  if (!top.is_object()) return {};
  const Json* nested = firstObject(top, {"usage", "token_usage", "tokens"});
  // Once a nested object is found, the counts come from it alone and those beside it at the top
  // level are ignored.
  const Json& obj = nested ? *nested : top;
  TokenUsage u;
  u.InputTokens = firstPositive(obj, {"input_tokens", "inputTokens", "input", "prompt_tokens", "promptTokens", "prompt"});
  u.OutputTokens = firstPositive(
      obj, {"output_tokens", "outputTokens", "output", "completion_tokens", "completionTokens", "completion"});
  u.CacheReadTokens = firstPositive(
      obj, {"cache_read_tokens", "cacheReadTokens", "cache_read_input_tokens", "cacheReadInputTokens",
            "cached_input_tokens", "cachedInputTokens", "cached_read_tokens", "cachedReadTokens", "cacheRead",
            "cache_read"});
  u.CacheWriteTokens = firstPositive(
      obj, {"cache_write_tokens", "cacheWriteTokens", "cache_creation_input_tokens", "cacheCreationInputTokens",
            "cached_write_tokens", "cachedWriteTokens", "cached_write_input_tokens", "cachedWriteInputTokens",
            "cacheWrite", "cache_write"});
  std::int64_t reasoning = firstPositive(
      obj, {"reasoning_output_tokens", "reasoningOutputTokens", "thought_tokens", "thoughtTokens", "thinking_tokens",
            "thinkingTokens", "reasoning_tokens", "reasoningTokens", "reasoning"});
  // The details only fill in cache counts that are still zero, so a positive count given directly
  // wins.
  if (const Json* in = firstObject(obj, {"input_token_details", "inputTokenDetails"})) {
    if (u.CacheReadTokens == 0) u.CacheReadTokens = firstPositive(*in, {"cached_tokens", "cachedTokens"});
    if (u.CacheWriteTokens == 0) {
      u.CacheWriteTokens = firstPositive(
          *in, {"cache_creation_tokens", "cacheCreationTokens", "cache_write_tokens", "cacheWriteTokens"});
    }
  }
  // Reasoning tokens are reported as output: 10 output and 4 reasoning tokens give 14.
  u.OutputTokens += reasoning;
  if (const Json* out = firstObject(obj, {"output_token_details", "outputTokenDetails"})) {
    u.OutputTokens += firstPositive(*out, {"reasoning_tokens", "reasoningTokens", "thought_tokens", "thoughtTokens",
                                           "thinking_tokens", "thinkingTokens"});
  }
  return u;
}

bool tokenUsageHasTokens(const TokenUsage& u) {
  return u.InputTokens > 0 || u.OutputTokens > 0 || u.CacheReadTokens > 0 || u.CacheWriteTokens > 0;
}

// The maximum is taken field by field, so the result may mix both sides: input 10, output 2 merged
// with input 8, output 5 gives 10 and 5. Merging the same report twice changes nothing, as adding
// would.
TokenUsage mergeTokenUsageMax(const TokenUsage& a, const TokenUsage& b) {
  return TokenUsage{std::max(a.InputTokens, b.InputTokens), std::max(a.OutputTokens, b.OutputTokens),
                    std::max(a.CacheReadTokens, b.CacheReadTokens), std::max(a.CacheWriteTokens, b.CacheWriteTokens)};
}

// ---------------------------------------------------------------------------------
// Stream results.

std::string compactDuration(Duration d) {
  // Fractions of a second are cut off toward zero, so 1999 ms gives "1s" and -500 ms gives "0s".
  // The sign is taken off before the division and written once: -90 s gives "-1m30s".
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  std::string sign;
  if (secs < 0) {
    sign = "-";
    secs = -secs;
  }
  long long h = secs / 3600, m = (secs % 3600) / 60, s = secs % 60;
  if (h > 0) return fmt::format("{}{}h{}m{}s", sign, h, m, s);
  if (m > 0) return fmt::format("{}{}m{}s", sign, m, s);
  return fmt::format("{}{}s", sign, s);
}

streamOutcome finalizeStreamResult(std::string_view provider, Duration timeout, const tavix::Error& runErr,
                                   const tavix::Error& writeErr, const tavix::Error& exitErr,
                                   const std::string& sessionID, const streamTerminalState& state,
                                   const std::string& completionGuardError) {
  std::string label(provider);
  streamOutcome out;
  // An error result from the agent itself outranks everything below, a timeout or cancellation
  // included, because its text says most about what went wrong.
  if (state.resultIsError) {
    out.status = "failed";
    out.error = state.finalResultText.empty() ? label + " returned an error result without details"
                                              : state.finalResultText;
    return out;
  }
  out.status = "completed";
  // The first matching branch wins. Timeout and cancellation come before the read, write and exit
  // errors, since stopping a child can cause those as well and they would hide the real reason. A
  // runErr of another kind falls through to the later tests.
  if (runErr && Is(runErr, ErrDeadlineExceeded)) {
    out.status = "timeout";
    out.error = fmt::format("{} timed out after {}", label, compactDuration(timeout));
  } else if (runErr && Is(runErr, ErrCanceled)) {
    out.status = "aborted";
    out.error = "execution cancelled";
  } else if (state.scanErr) {
    out.status = "failed";
    out.error = fmt::format("{} stdout read error: {}", label, state.scanErr.Message());
  } else if (writeErr && sessionID.empty()) {
    // A failed write counts only while no session ID is known; with one, the later tests decide.
    out.status = "failed";
    out.error = fmt::format("write {} input: {}", label, writeErr.Message());
  } else if (exitErr) {
    out.status = "failed";
    out.error = fmt::format("{} exited with error: {}", label, exitErr.Message());
  } else if (!state.sawResult) {
    out.status = "failed";
    out.error = label + " stream ended without terminal result";
  } else if (!completionGuardError.empty()) {
    out.status = "failed";
    out.error = completionGuardError;
  }
  // Only a completed run gets output: the result text, else the last assistant text, else a fixed
  // sentence, so it is never empty. The other statuses leave it empty.
  if (out.status == "completed") {
    out.output = !state.finalResultText.empty()     ? state.finalResultText
                 : !state.lastAssistantText.empty() ? state.lastAssistantText
                                                    : "The agent completed without a final response.";
  }
  return out;
}

// The result and the last assistant text appear only as byte counts, so their content stays out of
// this record.
void logStreamProtocolObservation(const tavix::Logger& logger, const streamProtocolObservation& o) {
  logger.Info("agent stream protocol summary",
              {{"provider", o.provider},
               {"cli_version", o.cliVersion},
               {"model", o.model},
               {"exit_code", o.exitCode},
               {"event_count", o.eventCount},
               {"invalid_event_count", o.invalidEventCount},
               {"assistant_event_count", o.assistantEventCount},
               {"tool_use_count", o.toolUseCount},
               {"saw_result", o.sawResult},
               {"result_is_error", o.resultIsError},
               {"result_bytes", o.resultBytes},
               {"last_assistant_bytes", o.lastAssistantBytes},
               {"scanner_error", o.scannerError},
               {"last_event_type", o.lastEventType},
               {"anthropic_base_url_configured", o.anthropicBaseURLConfigured}});
}

tavix::Error exitErrorFor(const ExitStatus& status) {
  if (status.Success()) return {};
  return MakeError<ExitError>(status);
}

int streamProcessExitCode(const tavix::Error& waitErr) {
  if (!waitErr) return 0;
  // An exit with status 3 comes back as 3. A child ended by a signal, or an error that is not an
  // ExitError, has no exit status to give and yields -1.
  if (const auto* e = As<ExitError>(waitErr)) {
    if (e->Status().termSignal == 0 && e->Status().exitCode >= 0) return e->Status().exitCode;
  }
  return -1;
}

// ---------------------------------------------------------------------------------
// Trusted platform commands.

namespace {

// Resolved once, on the first call, and kept for the life of the process. A failure is kept too,
// as an empty path, and then only the bare program name can match.
const std::string& runningExecutable() {
  static const std::string path = [] {
    auto r = selfexec::Resolve();
    return r ? *r : std::string();
  }();
  return path;
}

}  // namespace

bool IsTrustedPlatformCommand(std::string_view command) {
  // Trimming comes first, so a line break at the end of the command does not count as one inside
  // it, which is refused below.
  std::string text = TrimSpace(command);
  if (text.empty()) return false;
  // No shell structure at all, quoted or not: a quote does not make "a | b" harmless
  // once a later word or a shell alias reads it differently.
  if (text.find_first_of("$`&|;<>()\r\n") != std::string::npos) return false;
  std::vector<std::string> fields = Fields(text);
  if (fields.empty()) return false;
  const std::string& program = fields[0];
  if (program == "tavix") return true;
  const std::string& self = runningExecutable();
  // The paths are compared as text, so a relative path or another spelling of the same file does
  // not match.
  return !self.empty() && program[0] == '/' && program == self;
}

// Looks at this level's own command keys first, then goes into the wrappers depth first; the first
// text that is not blank wins.
std::string trustedPlatformCommandFromInput(const Json& input) {
  if (!input.is_object() || input.empty()) return {};
  for (const char* key : {"command", "cmd", "script"}) {
    auto it = input.find(key);
    if (it == input.end() || !it->is_string()) continue;
    std::string v = TrimSpace(it->get_ref<const std::string&>());
    if (!v.empty()) return v;
  }
  for (const char* key : {"args", "arguments", "input", "payload", "tool_input", "params"}) {
    auto it = input.find(key);
    if (it == input.end()) continue;
    if (it->is_object()) {
      std::string v = trustedPlatformCommandFromInput(*it);
      if (!v.empty()) return v;
    } else if (it->is_string()) {
      // Some inputs hold their arguments as JSON text: {"input": "{\"cmd\": \"tavix x\"}"} gives
      // "tavix x". Text that does not start with a brace or does not parse to an object is passed
      // over.
      std::string t = TrimSpace(it->get_ref<const std::string&>());
      if (t.empty() || t.front() != '{') continue;
      auto parsed = ParseJSON(t);
      if (!parsed || !parsed->is_object()) continue;
      std::string v = trustedPlatformCommandFromInput(*parsed);
      if (!v.empty()) return v;
    }
  }
  return {};
}

// An input without a command gives an empty text, which the test refuses.
bool isTrustedPlatformCommand(const Json& input) {
  return IsTrustedPlatformCommand(trustedPlatformCommandFromInput(input));
}

// The text is not parsed, so an empty object "{}" counts as present.
bool hasManagedMcpConfig(std::string_view raw) {
  std::string t = TrimSpace(raw);
  return !t.empty() && t != "null";
}

}  // namespace tavix::agent
