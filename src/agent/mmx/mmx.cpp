#include "agent/mmx/mmx.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "agent/agent_process.h"
#include "agent/capability.h"
#include "agent/child_env.h"
#include "agent/claude/claude.h"
#include "agent/diagnostics.h"
#include "agent/run_support.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/scope_exit.h"
#include "base/strings.h"

namespace tavix::agent {

namespace {

using Clock = std::chrono::steady_clock;

bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Whether `phrase` occurs in `text` (both lower case) with no letter or digit right
// before or after it: "429" in "HTTP 429" but not in "14290", "rate limit" but not
// "generate".
bool hasWholePhrase(std::string_view text, std::string_view phrase) {
  for (std::size_t at = text.find(phrase); at != std::string_view::npos; at = text.find(phrase, at + 1)) {
    const bool before = at == 0 || !isWordChar(text[at - 1]);
    const std::size_t end = at + phrase.size();
    // A word may go on ("rate limited", "rate limits"); a number may not ("4290").
    const auto alpha = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
    const bool after = end >= text.size() || !isWordChar(text[end]) || (alpha(phrase.back()) && alpha(text[end]));
    if (before && after) return true;
  }
  return false;
}

const mmxExecError* asExecError(const tavix::Error& err) { return dynamic_cast<const mmxExecError*>(err.get()); }

// One run, owned by its worker.
struct mmxRun {
  Config cfg;
  ExecOptions opts;
  tavix::Logger log;
  std::string exe, prompt;
  Duration limit{0};
  Context runCtx;
  CancelFunc cancel;
  std::shared_ptr<Queue<Message>> messages;
  std::shared_ptr<Queue<agent::Result>> results;

  void trace(const char* channel, const std::string& content, const std::string& raw) const {
    if (opts.TraceCallback) opts.TraceCallback(channel, content, raw);
  }

  tavix::Result<Json> callMmx(const Json& history) {
    const std::string encoded = MarshalGo(history);
    // The task's own temporary directory when it has one, so the file goes with it.
    std::string tmp;
    if (auto it = cfg.Env.find("TMPDIR"); it != cfg.Env.end()) tmp = it->second;
    if (tmp.empty()) tmp = Getenv("TMPDIR");
    if (tmp.empty()) tmp = "/tmp";
    std::string pattern = JoinPath(tmp, "mmx-messages-XXXXXX.json");
    const int fd = ::mkstemps(pattern.data(), 5);
    if (fd < 0) return Fail(Errorf("create temp file: {}", std::strerror(errno)));
    // The history holds the task's conversation: only the run's user reads it, and
    // it is gone on every way out of the turn.
    ScopeExit cleanup([path = pattern] { ::unlink(path.c_str()); });
    ::fchmod(fd, 0600);
    std::size_t off = 0;
    while (off < encoded.size()) {
      const ssize_t w = ::write(fd, encoded.data() + off, encoded.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        const int e = errno;
        ::close(fd);
        return Fail(Errorf("write temp file: {}", std::strerror(e)));
      }
      off += static_cast<std::size_t>(w);
    }
    ::close(fd);

    std::vector<std::shared_ptr<Writer>> sinks = {std::make_shared<logWriter>(log, "[mmx:stderr] ")};
    if (opts.TraceCallback) sinks.push_back(newTraceWriter("raw_stderr", opts.TraceCallback));
    auto tail = newStderrTail(std::make_shared<multiWriter>(std::move(sinks)), kStderrTailBytes);
    agentProcessSpec spec;
    spec.program = exe;
    spec.args = buildMmxArgs(pattern, opts);
    spec.env = buildEnv(cfg.Env, cfg.EnvUnset);
    spec.dir = opts.Cwd;
    spec.stderrSink = tail;
    spec.killGrace = Duration::zero();
    spec.waitDelay = std::chrono::seconds(10);
    log.Info("mmx command", {{"exec", exe}, {"args", formatAgentArgs(spec.args)}});
    auto proc = agentProcess::Start(runCtx, spec);
    if (!proc) return Fail(Wrap(proc.error(), "start mmx"));
    (*proc)->Stdin().Close();
    // Far beyond any real response; a flooding child is drained, not held.
    const std::string out = readAllOutput((*proc)->Stdout(), runCtx, 64 << 20);
    const tavix::Error exitErr = (*proc)->Wait();
    const std::string trimmed = TrimSpace(out);
    // A structured error fails the turn whatever the exit status said.
    if (auto structured = mmxErrorFromOutput(trimmed, exitErr)) return Fail(*structured);
    if (exitErr) {
      std::string stderrTail = TrimSpace(tail->Tail());
      return Fail(Errorf("mmx exited with error: {}{}", exitErr.Message(),
                         stderrTail.empty() ? "" : "\nstderr: " + stderrTail));
    }
    if (trimmed.empty()) return Fail(NewError("mmx returned empty output"));
    trace("raw_stdout", trimmed, "");
    trace("provider_event", "", trimmed);
    auto parsed = ParseJSON(trimmed);
    if (!parsed || !parsed->is_object()) {
      tavix::Error cause = parsed ? NewError("response is not a JSON object") : parsed.error();
      return Fail(Errorf("parse mmx response: {} (raw: {})", cause.Message(), truncateMmx(trimmed, 500)));
    }
    return *parsed;
  }

  void work() {
    const auto start = Clock::now();
    Json history = Json::array({Json{{"role", "user"}, {"content", prompt}}});
    std::string output, status = "completed", error;
    std::map<std::string, TokenUsage> usage;
    int turnsLeft = opts.MaxTurns > 0 ? opts.MaxTurns : mmxDefaultMaxTurns;
    bool askedForTools = false;
    while (turnsLeft > 0) {
      auto resp = callMmx(history);
      if (!resp) {
        const tavix::Error& err = resp.error();
        const char* kind = isMmxRateLimit(err)   ? "mmx rate limited: "
                           : isMmxAuthError(err) ? "mmx authentication error: "
                                                 : "mmx execution error: ";
        error = kind + err.Message();
        messages->TrySend(Message{.Type = std::string(MessageError), .Content = error});
        status = "failed";
        askedForTools = false;
        break;
      }
      const Json& r = *resp;
      std::string model;
      if (const Json* m = FindKey(r, "model"); m && m->is_string()) model = m->get<std::string>();
      if (model.empty()) model = opts.Model;
      if (!model.empty()) {
        std::int64_t in = 0, outTokens = 0;
        if (const Json* u = FindKey(r, "usage"); u && u->is_object()) {
          (void)ReadField(*u, "input_tokens", in);
          (void)ReadField(*u, "output_tokens", outTokens);
        }
        usage[model].Add(TokenUsage{in, outTokens, 0, 0});
      }
      askedForTools = false;
      const Json* content = FindKey(r, "content");
      if (content && content->is_array()) {
        for (const Json& block : *content) {
          if (!block.is_object()) continue;
          auto str = [&](const char* key) {
            const Json* v = FindKey(block, key);
            return v && v->is_string() ? v->get<std::string>() : std::string();
          };
          const std::string type = str("type");
          if (type == "thinking") {
            std::string text = str("thinking");
            if (text.empty()) text = str("text");
            if (text.empty()) continue;
            messages->TrySend(Message{.Type = std::string(MessageThinking), .Content = text});
            emitDisplayEvent(opts.TraceCallback, "thinking", "Thinking", text);
          } else if (type == "tool_use") {
            const Json* rawInput = FindKey(block, "input");
            const Json* input = rawInput && rawInput->is_object() ? rawInput : nullptr;
            const std::string id = str("id"), name = str("name");
            emitClaudeToolUse(*messages, opts.TraceCallback, name, id, input ? *input : Json::object(),
                              Json{{"provider", "mmx"}});
            Json answer = mmxToolUnavailableResult(id, name, rawInput);
            history.push_back(Json{{"role", "assistant"},
                                   {"content", Json::array({Json{{"type", "tool_use"},
                                                                 {"id", id},
                                                                 {"name", name},
                                                                 {"input", input ? *input : Json()}}})}});
            history.push_back(Json{{"role", "user"}, {"content", Json::array({answer})}});
            messages->TrySend(Message{.Type = std::string(MessageToolResult),
                                      .CallID = id,
                                      .Output = answer["content"].get<std::string>()});
            askedForTools = true;
          } else if (type == "text" || type == "output_text") {
            const std::string text = str("text");
            if (text.empty()) continue;
            output += text;
            messages->TrySend(Message{.Type = std::string(MessageText), .Content = text});
            trace("normalized", text, "");
            emitDisplayEvent(opts.TraceCallback, "assistant_text", "mmx", text);
          }
        }
      }
      --turnsLeft;
      if (!askedForTools) break;
    }
    // A conversation cut off while the model still waits for tool answers did not
    // finish its task.
    if (status == "completed" && askedForTools) {
      status = "failed";
      error = "turn limit reached";
    }
    if (const tavix::Error runErr = runCtx.Err()) {
      if (Is(runErr, ErrDeadlineExceeded)) {
        status = "timeout";
        error = "mmx timed out after " + compactDuration(limit);
      } else {
        status = "aborted";
        error = "execution cancelled";
      }
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    log.Info("mmx finished", {{"status", status}, {"duration", ms}});
    agent::Result result;
    result.Status = status;
    result.Output = output;
    result.Error = error;
    result.DurationMs = ms.count();
    for (auto& [m, u] : usage) {
      if (tokenUsageHasTokens(u)) result.Usage[m] = u;
    }
    (void)results->Send(Context::Background(), std::move(result));
    results->Close();
    messages->Close();
    cancel();
  }
};

}  // namespace

std::string mmxExecError::Message() const {
  if (!hint_.empty()) return fmt::format("{} (code {}). {}", message_, code_, hint_);
  return fmt::format("{} (code {})", message_, code_);
}

std::optional<tavix::Error> mmxErrorFromOutput(std::string_view out, const tavix::Error& exitErr) {
  auto parsed = ParseJSON(TrimSpace(out));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json* e = FindKey(*parsed, "error");
  if (!e || !e->is_object()) return std::nullopt;
  std::int64_t code = 0;
  std::string message, hint;
  if (ReadField(*e, "code", code) || ReadField(*e, "message", message) || ReadField(*e, "hint", hint)) {
    return std::nullopt;
  }
  if (message.empty()) return std::nullopt;
  return tavix::Error(std::make_shared<mmxExecError>(code, message, hint, exitErr));
}

bool isMmxRateLimit(const tavix::Error& err) {
  const mmxExecError* e = asExecError(err);
  if (!e) return false;
  if (e->Code() == 4) return true;
  const std::string text = ToLower(e->Text());
  return hasWholePhrase(text, "rate limit") || hasWholePhrase(text, "too many requests") ||
         hasWholePhrase(text, "429");
}

bool isMmxAuthError(const tavix::Error& err) {
  const mmxExecError* e = asExecError(err);
  if (!e) return false;
  if (e->Code() == 3) return true;
  const std::string text = ToLower(e->Text());
  return hasWholePhrase(text, "unauthorized") || hasWholePhrase(text, "401");
}

std::string truncateMmx(std::string_view text, std::size_t n) {
  if (text.size() <= n) return std::string(text);
  return std::string(text.substr(0, n)) + "...";
}

Json mmxToolUnavailableResult(const std::string& callID, const std::string& tool, const Json* input) {
  const std::string raw = input ? MarshalGo(*input) : "null";
  return Json{{"type", "tool_result"},
              {"tool_use_id", callID},
              {"content", fmt::format("Tool {} is not available in this run and was not executed (input: {})",
                                      Quote(tool), truncateMmx(raw, 200))}};
}

std::vector<std::string> buildMmxArgs(const std::string& messagesFile, const ExecOptions& opts) {
  std::vector<std::string> args = {"text", "chat", "--messages-file", messagesFile, "--output", "json"};
  if (!opts.Model.empty()) args.insert(args.end(), {"--model", opts.Model});
  if (!opts.SystemPrompt.empty()) args.insert(args.end(), {"--system", opts.SystemPrompt});
  for (const auto* list : {&opts.ExtraArgs, &opts.CustomArgs}) {
    std::vector<std::string> kept = filterCustomArgs(*list, mmxBlockedArgs(), DefaultLogger());
    args.insert(args.end(), kept.begin(), kept.end());
  }
  return args;
}

tavix::Result<std::shared_ptr<Session>> mmxBackend::Execute(const Context& ctx, const std::string& prompt,
                                                            ExecOptions opts) {
  auto resolved = resolveAgentExecutable("mmx", cfg.ExecutablePath, "mmx");
  if (!resolved) return Fail(resolved.error());
  auto run = std::make_shared<mmxRun>();
  run->cfg = cfg;
  run->log = cfg.Logger ? *cfg.Logger : DefaultLogger();
  run->exe = *resolved;
  run->prompt = prompt;
  run->opts = std::move(opts);
  run->limit = mmxRunLimit(run->opts.Timeout);
  std::tie(run->runCtx, run->cancel) = runContext(ctx, run->limit);
  auto session = NewSession(run->cancel, run->runCtx);
  run->messages = session->Messages;
  run->results = session->Result;
  session->workers->Start([run] { run->work(); });
  return session;
}

}  // namespace tavix::agent
