// pi in JSON mode: one event per line, the prompt as the last argument and nothing on
// standard input. Its conversation lives in a session file below ~/.tavix that we name
// and report as the session id; a resume may only point back into that directory.
// Some models leak tool-call markup and control tokens into their answer text, which
// the sanitiser keeps out of the messages and the output.
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <re2/re2.h>

#include <chrono>
#include <ctime>
#include <string>

#include "agent/agent_process.h"
#include "agent/capability.h"
#include "agent/child_env.h"
#include "agent/diagnostics.h"
#include "agent/oneshot/oneshot.h"
#include "agent/pipe_io.h"
#include "agent/run_support.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"

namespace tavix::agent {

std::function<std::string()> piHomeDir = [] { return Getenv("HOME"); };

namespace {

using Clock = std::chrono::steady_clock;

constexpr Duration kPiWaitDelay = std::chrono::seconds(10);
// 32 << 20 is 33554432 bytes, the limit for one event line.
constexpr std::size_t kPiLineMaxBytes = std::size_t{32} << 20;
constexpr std::string_view kPrefixes[] = {"call:", "response:"};
// Stands for a quotation mark inside a markup body; braces between two of these do not count in
// scanMarkupEnd.
constexpr std::string_view kQuoteToken = "<|\"|>";
constexpr std::string_view kClosingTag = "<tool_call|>";
// Limits how much text a lone "<" can hold back: a longer tail is released as ordinary text.
constexpr std::size_t kControlPrefixMax = 64;

bool isToolNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Two shapes are removed. "<|name>" goes together with the word directly after it, so
// "<|channel>thought Hi" leaves " Hi"; "<name|>" goes alone, so "<tool_call|>ok" leaves "ok".
std::string removeControlTokens(std::string text) {
  static const RE2 re(R"(<\|[A-Za-z0-9_-]+>[A-Za-z0-9_-]*|<[A-Za-z0-9_-]+\|>)");
  RE2::GlobalReplace(&text, re, "");
  return text;
}

// The earliest markup prefix at or after `from`: (index, length), index npos for none.
std::pair<std::size_t, std::size_t> nextMarkupPrefix(std::string_view text, std::size_t from) {
  std::size_t best = std::string_view::npos, len = 0;
  for (std::string_view p : kPrefixes) {
    std::size_t at = text.find(p, from);
    // npos is the largest size_t, so a prefix that is not found can never replace one that is.
    if (at < best) {
      best = at;
      len = p.size();
    }
  }
  return {best, len};
}

// The end of a markup body starting at `start` (just after its prefix), and whether
// it is complete in the text.
std::pair<std::size_t, bool> scanMarkupEnd(std::string_view text, std::size_t start) {
  std::size_t i = start;
  while (i < text.size() && isToolNameByte(text[i])) ++i;
  // A missing name, a name at the very end of the text and a name followed by something other than
  // "{" are all incomplete, so the caller holds the text back instead of dropping it.
  if (i == start || i >= text.size() || text[i] != '{') return {text.size(), false};
  int depth = 0;
  bool quoting = false;
  for (std::size_t j = i; j < text.size();) {
    // compare shortens its range at the end of the text, so a cut-off token is simply unequal and
    // nothing is read past the end.
    if (text.compare(j, kQuoteToken.size(), kQuoteToken) == 0) {
      quoting = !quoting;
      j += kQuoteToken.size();
      continue;
    }
    if (!quoting) {
      if (text[j] == '{') {
        ++depth;
      } else if (text[j] == '}') {
        // The scan starts on a "{", so depth is at least 1 at any unquoted "}"; at exactly 1 this
        // brace closes the whole body.
        if (depth == 1) {
          std::size_t end = j + 1;
          // The closing tag belongs to the markup only when it follows the brace directly. If it
          // arrives in a later delta, removeControlTokens takes it out, as it has the "<name|>"
          // shape.
          if (text.compare(end, kClosingTag.size(), kClosingTag) == 0) end += kClosingTag.size();
          return {end, true};
        }
        --depth;
      }
    }
    ++j;
  }
  return {text.size(), false};
}

struct piUsage {
  std::int64_t input = 0, output = 0, cacheRead = 0, cacheWrite = 0;
};

// "message" of a turn_end: its model and usage, when it decodes.
bool decodePiMessage(const Json& raw, std::string& model, std::optional<piUsage>& usage) {
  if (!raw.is_object()) return false;
  std::string role;
  if (ReadField(raw, "role", role) || ReadField(raw, "model", model)) return false;
  if (const Json* u = FindKey(raw, "usage"); u && !u->is_null()) {
    if (!u->is_object()) return false;
    piUsage parsed;
    // Read only so that a malformed total rejects the message like any other counter; its value is
    // not passed on.
    std::int64_t total = 0;
    for (auto [key, field] : {std::pair{"input", &parsed.input}, std::pair{"output", &parsed.output},
                              std::pair{"cacheRead", &parsed.cacheRead}, std::pair{"cacheWrite", &parsed.cacheWrite},
                              std::pair{"totalTokens", &total}}) {
      if (ReadField(*u, key, *field)) return false;
    }
    usage = parsed;
  }
  return true;
}

// A string is returned as it is, other values as their JSON text without surrounding quotation
// marks. A missing or null value gives rawText, which is empty in the one call here.
std::string decodePiString(const Json* raw, std::string_view rawText) {
  if (!raw || raw->is_null()) return rawText.empty() ? "" : std::string(rawText);
  if (raw->is_string()) return raw->get<std::string>();
  std::string text = MarshalGo(*raw);
  std::size_t b = text.find_first_not_of('"'), e = text.find_last_not_of('"');
  return b == std::string::npos ? "" : text.substr(b, e - b + 1);
}

// Unlike decodePiString, a null that is present is encoded like any other value; only a missing
// result gives an empty text.
std::string decodePiResult(const Json* raw) {
  if (!raw) return {};
  if (raw->is_string()) return raw->get<std::string>();
  return MarshalGo(*raw);
}

// The whole name must match, so nothing with a slash or extra text passes. The pattern mirrors the
// format written by newPiSessionPath; change both together, or new bare names can no longer be
// resumed.
bool isGeneratedSessionName(std::string_view name) {
  // 20250314T093015.123456789.jsonl
  static const RE2 re(R"([0-9]{8}T[0-9]{6}\.[0-9]{9}\.jsonl)");
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), re);
}

struct piRun : processRun {
  Config cfg;
  std::string sessionPath;

  // The worker's alone.
  std::string output, pending, status = "completed", error;
  std::map<std::string, TokenUsage> usage;

  void send(Message m) { messages->TrySend(std::move(m)); }
  // The single way for answer text to leave the sanitiser, which keeps the messages and output in
  // step. A delta that was wholly held back arrives here as an empty text and sends nothing.
  void release(const std::string& text) {
    if (text.empty()) return;
    output += text;
    send(Message{.Type = std::string(MessageText), .Content = text});
  }
  // The first failure wins: an "error" event followed by a failed "auto_retry_end" keeps the text
  // of the "error" event.
  void fail(const std::string& text) {
    if (status != "completed") return;
    status = "failed";
    error = text;
  }

  // Handles one event. Blank lines, text that is not a JSON object and events with undecodable
  // fields are ignored without failing the run.
  void handleLine(std::string_view raw) {
    std::string line = TrimSpace(raw);
    if (line.empty()) return;
    auto ev = ParseJSON(line);
    if (!ev || !ev->is_object()) return;
    std::string type, callID, toolName, finalError;
    bool success = false, isError = false;
    // These fields are decoded for every event, whatever its type, so one that does not decode
    // drops the whole event before anything is sent.
    if (ReadField(*ev, "type", type) || ReadField(*ev, "toolCallId", callID) ||
        ReadField(*ev, "toolName", toolName) || ReadField(*ev, "finalError", finalError) ||
        ReadField(*ev, "success", success) || ReadField(*ev, "isError", isError)) {
      return;
    }
    std::string deltaType, delta;
    if (const Json* ame = FindKey(*ev, "assistantMessageEvent"); ame && !ame->is_null()) {
      if (!ame->is_object() || ReadField(*ame, "type", deltaType) || ReadField(*ame, "delta", delta)) return;
    }
    if (type == "agent_start") {
      send(Message{.Type = std::string(MessageStatus), .Status = "running"});
    } else if (type == "turn_start") {
      // What the last turn still held back reaches the stream before the new turn
      // replaces the output.
      release(flushPiTextBuffer(pending));
      // Earlier turns have already gone out as messages; the result's output therefore holds the
      // last turn's text only.
      output.clear();
    } else if (type == "message_update") {
      if (deltaType == "text_delta") {
        release(drainPiTextBuffer(pending, delta));
      } else if (deltaType == "thinking_delta" && !delta.empty()) {
        // Thinking text bypasses the sanitiser and is not part of the output.
        send(Message{.Type = std::string(MessageThinking), .Content = delta});
      }
    } else if (type == "tool_execution_start") {
      const Json* args = FindKey(*ev, "args");
      send(Message{.Type = std::string(MessageToolUse),
                   .Tool = toolName,
                   .CallID = callID,
                   .Input = args && args->is_object() ? *args : Json()});
    } else if (type == "tool_execution_end") {
      send(Message{.Type = std::string(MessageToolResult), .CallID = callID, .Output = decodePiResult(FindKey(*ev, "result"))});
    } else if (type == "turn_end") {
      // The turn is over: nothing it held back can still turn into markup.
      release(flushPiTextBuffer(pending));
      std::string model;
      std::optional<piUsage> u;
      const Json* msg = FindKey(*ev, "message");
      if (msg && decodePiMessage(*msg, model, u) && u) {
        // The model named in the event comes first, then the requested one exactly as given,
        // provider included, then "unknown".
        std::string key = !model.empty() ? model : !opts.Model.empty() ? opts.Model : "unknown";
        // Turns on the same model add up in one entry: inputs of 100 and 50 are reported as 150.
        usage[key].Add(TokenUsage{u->input, u->output, u->cacheRead, u->cacheWrite});
      }
    } else if (type == "error") {
      const Json* msg = FindKey(*ev, "message");
      std::string text = decodePiString(msg, "");
      send(Message{.Type = std::string(MessageError), .Content = text});
      fail(text);
    } else if (type == "auto_retry_end") {
      if (!success) fail(!finalError.empty() ? finalError : "pi exhausted automatic retries");
    }
  }

  // The worker's whole life: read events to the end, release what is held back, wait for the exit,
  // settle the status and hand over the result.
  void read() {
    auto start = Clock::now();
    readProcessLines(*this, "pi", kPiLineMaxBytes, [this](std::string_view line) { handleLine(line); });
    // Covers a stream that ended without "turn_end", for instance when the program was stopped. It
    // must come before output is copied into the result.
    release(flushPiTextBuffer(pending));
    tavix::Error exitErr = proc->Wait();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    (void)settleProcessRun(runCtx, exitErr, "pi", opts.Timeout, status, error);
    log.Info("pi finished", {{"pid", proc->Pid()}, {"status", status}, {"duration", ms}});

    agent::Result result;
    result.Status = status;
    result.Output = output;
    result.Error = error;
    result.DurationMs = ms.count();
    // The full path of the session file, in the form confinedPiSessionPath accepts for a resume.
    result.SessionID = sessionPath;
    result.Usage = usage;
    finishProcessRun(*this, std::move(result));
  }
};

}  // namespace

// Splits at the first slash only: "p/a/b" gives ("p", "a/b"). Either half may be empty, as with
// "/m" or "p/", and buildPiArgs then leaves out that flag.
std::pair<std::string, std::string> splitPiModel(std::string_view model) {
  std::string m = TrimSpace(model);
  std::size_t slash = m.find('/');
  if (slash == std::string::npos) return {"", m};
  return {TrimSpace(std::string_view(m).substr(0, slash)), TrimSpace(std::string_view(m).substr(slash + 1))};
}

std::vector<std::string> buildPiArgs(const std::string& prompt, const std::string& sessionPath,
                                     const tavix::Logger& logger, const ExecOptions& opts) {
  std::vector<std::string> args = {"-p", "--mode", "json"};
  if (!sessionPath.empty()) args.insert(args.end(), {"--session", sessionPath});
  if (!opts.Model.empty()) {
    auto [provider, model] = splitPiModel(opts.Model);
    if (!provider.empty()) args.insert(args.end(), {"--provider", provider});
    if (!model.empty()) args.insert(args.end(), {"--model", model});
  }
  if (!opts.SystemPrompt.empty()) args.insert(args.end(), {"--append-system-prompt", opts.SystemPrompt});
  std::vector<std::string> kept = filterCustomArgs(opts.CustomArgs, piBlockedArgs(), logger);
  args.insert(args.end(), kept.begin(), kept.end());
  // The prompt has to stay last, after the filtered custom arguments; new flags belong above this
  // line.
  args.push_back(prompt);
  return args;
}

// An unset piHomeDir function is treated like an empty home directory, not called.
tavix::Result<std::string> piSessionDir() {
  std::string home = piHomeDir ? piHomeDir() : std::string();
  if (home.empty()) return Fail(NewError("$HOME is not defined"));
  return JoinPath(home, ".tavix", "pi-sessions");
}

// Only makes up the name; ensurePiSessionFile creates the file. Seconds and nanoseconds come from
// one reading of the clock, so they belong to the same instant.
tavix::Result<std::string> newPiSessionPath() {
  auto dir = piSessionDir();
  if (!dir) return Fail(dir.error());
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1000000000;
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  // The zero padding gives fixed widths, which isGeneratedSessionName requires and which make
  // names sort by time. tm_year counts from 1900 and tm_mon from 0. The name takes 31 characters,
  // well within buf.
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d.%09lld.jsonl", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(nanos));
  return JoinPath(*dir, buf);
}

// Checks only and creates nothing. A bare name must have the generated form and is joined to the
// directory; anything with a slash must already be the exact full path, so "../x.jsonl" is refused
// for not being absolute.
std::optional<std::string> confinedPiSessionPath(const std::string& resumeID, const std::string& sessionDir) {
  std::string id = TrimSpace(resumeID);
  if (id.empty() || sessionDir.empty()) return std::nullopt;
  std::string path;
  if (id.find('/') == std::string::npos) {
    if (!isGeneratedSessionName(id)) return std::nullopt;
    path = JoinPath(sessionDir, id);
  } else {
    // Only the path as we handed it out: clean, absolute, directly in the directory.
    if (id.front() != '/' || CleanPath(id) != id || PathDir(id) != CleanPath(sessionDir)) return std::nullopt;
    path = id;
  }
  // lstat reports a link itself instead of its target, so a link in place of the directory or the
  // file fails the type tests. A directory that does not exist yet is accepted, since
  // ensurePiSessionFile creates it.
  struct stat st {};
  if (::lstat(sessionDir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return std::nullopt;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return std::nullopt;
  } else if (errno != ENOENT) {
    // Only "does not exist" is acceptable; when the path cannot be examined for another reason,
    // the resume is refused.
    return std::nullopt;
  }
  return path;
}

// Works for new and resumed sessions alike: without O_TRUNC an existing conversation keeps its
// contents. O_NOFOLLOW makes the open fail if the last part of the path is a link.
tavix::Error ensurePiSessionFile(const std::string& path) {
  if (tavix::Error err = MkdirAll(PathDir(path), 0755)) return err;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return PathErr("open", path, errno);
  ::close(fd);
  return {};
}

// Accepts "<", "<|chan" and also the complete "<|channel>", because the word after it belongs to
// the token and may still be arriving. A space or other punctuation, as in "<b c", rules a token
// out.
bool looksLikePiControlTokenPrefix(std::string_view part) {
  if (part.empty() || part.size() > kControlPrefixMax || part.front() != '<') return false;
  for (char c : part.substr(1)) {
    if (!isToolNameByte(c) && c != '|' && c != '>') return false;
  }
  return true;
}

// Returns how many leading bytes can go out now. The tail held back is the longer of two: an
// ending that begins "call:" or "response:", or a possible control token from the last "<". For
// "ok <|ch", 4 of the 7 bytes are held and 3 is returned.
std::size_t safePiTextEmitLen(std::string_view text) {
  std::size_t hold = 0;
  for (std::string_view prefix : kPrefixes) {
    // j stays below the prefix length because a whole prefix has already been found by
    // nextMarkupPrefix in drainPiSanitizedText.
    for (std::size_t j = 1; j < prefix.size() && j <= text.size(); ++j) {
      if (text.substr(text.size() - j) == prefix.substr(0, j)) hold = std::max(hold, j);
    }
  }
  std::size_t lt = text.rfind('<');
  if (lt != std::string_view::npos && looksLikePiControlTokenPrefix(text.substr(lt)) && text.size() - lt > hold) {
    hold = text.size() - lt;
  }
  return text.size() - hold;
}

// Returns the text to release and the raw rest to keep. "Hi call:run{x} ok" releases "Hi " and "
// ok" and keeps nothing; when the body is still open, the text before the prefix is released and
// everything from the prefix on is kept.
std::pair<std::string, std::string> drainPiSanitizedText(std::string_view text) {
  std::string released, rest;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto [p, len] = nextMarkupPrefix(text, pos);
    if (p == std::string_view::npos) {
      std::string_view remaining = text.substr(pos);
      std::size_t n = safePiTextEmitLen(remaining);
      released.append(remaining.substr(0, n));
      rest = std::string(remaining.substr(n));
      break;
    }
    released.append(text.substr(pos, p - pos));
    auto [end, complete] = scanMarkupEnd(text, p + len);
    if (!complete) {
      rest = std::string(text.substr(p));
      break;
    }
    pos = end;
  }
  // Tokens are removed from the joined text, once per call. The rest stays untouched, so the next
  // call can scan it again from its start.
  return {removeControlTokens(std::move(released)), rest};
}

// Deltas "lo ca", "ll:f{1}" and "!" release "lo ", then nothing, then "!": "ca" waits in the
// buffer until the second delta completes the markup, which is dropped.
std::string drainPiTextBuffer(std::string& buffer, std::string_view delta) {
  buffer.append(delta);
  auto [released, rest] = drainPiSanitizedText(buffer);
  buffer = std::move(rest);
  return released;
}

// For when no more text can come. An unfinished "call:f{1" is then released as ordinary text, with
// only control tokens removed, so an answer is not lost for merely resembling markup.
std::string flushPiTextBuffer(std::string& buffer) {
  std::string content = std::move(buffer);
  // A moved-from string has an unspecified value, so the buffer is emptied explicitly for the next
  // turn.
  buffer.clear();
  auto [released, rest] = drainPiSanitizedText(content);
  return released + removeControlTokens(std::move(rest));
}

// Everything concerning the session file is settled before runContext, so the early returns have
// no context to cancel.
tavix::Result<std::shared_ptr<Session>> piBackend::Execute(const Context& ctx, const std::string& prompt,
                                                           ExecOptions opts) {
  auto run = std::make_shared<piRun>();
  run->cfg = cfg;
  run->log = cfg.Logger ? *cfg.Logger : DefaultLogger();
  run->opts = std::move(opts);
  const ExecOptions& o = run->opts;
  const tavix::Logger& log = run->log;

  std::string exe = cfg.ExecutablePath.empty() ? "pi" : cfg.ExecutablePath;
  auto resolved = LookPath(exe);
  if (!resolved) return Fail(Wrapf(resolved.error(), "pi executable not found at {}", Quote(exe)));

  auto dir = piSessionDir();
  if (!dir) return Fail(Wrap(dir.error(), "pi session path"));
  if (!o.ResumeSessionID.empty()) {
    if (auto confined = confinedPiSessionPath(o.ResumeSessionID, *dir)) {
      run->sessionPath = *confined;
    } else {
      // A session id from elsewhere must not make pi read or write a file outside its
      // own directory: the run starts afresh instead.
      log.Warn("pi: resume session is not a session file of this daemon; starting a fresh session",
               {{"requested_resume", o.ResumeSessionID}, {"session_dir", *dir}});
    }
  }
  // True both when no resume was asked for and when the requested one was refused.
  if (run->sessionPath.empty()) {
    auto fresh = newPiSessionPath();
    if (!fresh) return Fail(Wrap(fresh.error(), "pi session path"));
    run->sessionPath = *fresh;
  }
  if (tavix::Error err = ensurePiSessionFile(run->sessionPath)) return Fail(Wrap(err, "pi session file"));

  std::tie(run->runCtx, run->cancel) = runContext(ctx, o.Timeout);
  std::vector<std::string> args = buildPiArgs(prompt, run->sessionPath, log, o);
  log.Info("agent command", {{"exec", *resolved}, {"args", "[" + JoinStrings(args, " ") + "]"}});

  agentProcessSpec spec;
  spec.program = *resolved;
  spec.args = args;
  spec.env = buildEnv(cfg.Env, cfg.EnvUnset);
  spec.dir = o.Cwd;
  spec.stderrSink = std::make_shared<logWriter>(log, "[pi:stderr] ");
  spec.killGrace = oneshotKillGrace;
  spec.waitDelay = kPiWaitDelay;
  // The callback holds its own shared pointer, which keeps the run alive for the worker after
  // Execute has returned.
  return startProcessRun(run, spec, "pi", "pi started", [run] { run->read(); });
}

}  // namespace tavix::agent
