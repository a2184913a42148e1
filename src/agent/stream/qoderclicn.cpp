// qoderclicn: Claude-style events on standard output, the prompt after "--" on the
// command line and nothing on standard input. The run always has a deadline; the raw
// traffic and a normalised view of it are mirrored to the trace when one is set.
#include <chrono>
#include <string>

#include "agent/capability.h"
#include "agent/child_env.h"
#include "agent/diagnostics.h"
#include "agent/stream/run.h"
#include "base/fs.h"
#include "base/strings.h"

namespace tavix::agent {

namespace {

// Used when the caller's timeout is zero or negative; a positive one, even a few seconds, is taken
// as it is.
constexpr Duration kQoderclicnDefaultTimeout = std::chrono::minutes(20);
constexpr Duration kQoderclicnWaitDelay = std::chrono::seconds(10);

// Usage objects come with either key style; the camelCase count wins when it is set.
struct qoderclicnUsage {
  std::int64_t inSnake = 0, outSnake = 0, readSnake = 0, writeSnake = 0;
  std::int64_t inCamel = 0, outCamel = 0, readCamel = 0, writeCamel = 0;
  // The choice is made counter by counter and the two styles are not added up: inputTokens 80
  // beside input_tokens 120 gives 80, while inputTokens 0 beside input_tokens 120 gives 120.
  TokenUsage tokens() const {
    auto pick = [](std::int64_t camel, std::int64_t snake) { return camel != 0 ? camel : snake; };
    // The result is filled by position, so this order (input, output, cache read, cache creation)
    // has to follow the field order of TokenUsage.
    return TokenUsage{pick(inCamel, inSnake), pick(outCamel, outSnake), pick(readCamel, readSnake),
                      pick(writeCamel, writeSnake)};
  }
};

// Stops at the first bad counter and leaves the earlier ones written, so callers decode into a
// local value and store it only on success.
tavix::Error decodeUsage(const Json& v, qoderclicnUsage& u) {
  if (!v.is_object()) return NewError("json: cannot unmarshal into usage");
  for (auto [key, field] : {std::pair{"input_tokens", &u.inSnake}, std::pair{"output_tokens", &u.outSnake},
                            std::pair{"cache_read_input_tokens", &u.readSnake},
                            std::pair{"cache_creation_input_tokens", &u.writeSnake},
                            std::pair{"inputTokens", &u.inCamel}, std::pair{"outputTokens", &u.outCamel},
                            std::pair{"cacheReadInputTokens", &u.readCamel},
                            std::pair{"cacheCreationInputTokens", &u.writeCamel}}) {
    if (tavix::Error err = ReadField(v, key, *field)) return err;
  }
  return {};
}

// One flat record for every kind of event; handleLine looks at the type to decide which members
// matter. The message stays raw until handleAssistant or handleUser decodes it.
struct qoderclicnEvent {
  std::string type, subtype, sessionID, model, result, error;
  bool isError = false;
  Json message;
  std::optional<qoderclicnUsage> usage;
  std::map<std::string, qoderclicnUsage> modelUsage;
  std::optional<claudeLogEntry> log;
};

// One member of the wrong type fails the whole event. The record may then be half filled, so
// handleLine drops it without looking at any field.
tavix::Error decodeEvent(Json& line, qoderclicnEvent& ev) {
  if (!line.is_object()) return NewError("json: cannot unmarshal non-object into qoderclicn event");
  for (auto [key, field] : {std::pair{"type", &ev.type}, std::pair{"subtype", &ev.subtype},
                            std::pair{"session_id", &ev.sessionID}, std::pair{"model", &ev.model},
                            std::pair{"result", &ev.result}, std::pair{"error", &ev.error}}) {
    if (tavix::Error err = ReadField(line, key, *field)) return err;
  }
  if (tavix::Error err = ReadField(line, "is_error", ev.isError)) return err;
  // Moved rather than copied because message bodies can be large. The caller's document no longer
  // holds the message afterwards, which is why handleUser goes back to the text of the line.
  if (auto it = line.find("message"); it != line.end()) ev.message = std::move(*it);
  // A null usage counts as absent, so the optional stays empty instead of holding zero counts.
  if (const Json* u = FindKey(line, "usage"); u && !u->is_null()) {
    qoderclicnUsage parsed;
    if (tavix::Error err = decodeUsage(*u, parsed)) return err;
    ev.usage = parsed;
  }
  if (const Json* mu = FindKey(line, "modelUsage"); mu && !mu->is_null()) {
    if (!mu->is_object()) return NewError("json: cannot unmarshal into field \"modelUsage\"");
    for (const auto& [model, v] : mu->items()) {
      qoderclicnUsage parsed;
      // A model whose value is null keeps an entry with zero counts; resultUsage leaves it out
      // later because it has no tokens.
      if (!v.is_null()) {
        if (tavix::Error err = decodeUsage(v, parsed)) return err;
      }
      ev.modelUsage[model] = parsed;
    }
  }
  if (const Json* lg = FindKey(line, "log"); lg && !lg->is_null()) {
    if (!lg->is_object()) return NewError("json: cannot unmarshal into field \"log\"");
    claudeLogEntry e;
    if (tavix::Error err = ReadField(*lg, "level", e.level)) return err;
    if (tavix::Error err = ReadField(*lg, "message", e.message)) return err;
    ev.log = e;
  }
  return {};
}

// Holds the members of all block kinds together: id, name and input serve a tool_use, toolUseID a
// tool_result. The content of a tool_result is not kept here, since handleUser takes it from the
// line itself.
struct qoderclicnBlock {
  std::string type, text, thinking, id, name, toolUseID;
  Json input;
};

// The content blocks of an assistant or user message, its model and usage.
struct qoderclicnMessage {
  std::string model;
  std::vector<qoderclicnBlock> content;
  std::optional<qoderclicnUsage> usage;
};

// A null message, which is also what an event without one leaves behind, succeeds with no blocks,
// so the handlers simply have nothing to loop over.
tavix::Error decodeMessage(const Json& m, qoderclicnMessage& out) {
  if (m.is_null()) return {};
  if (!m.is_object()) return NewError("json: cannot unmarshal into qoderclicn message");
  // Read only to check its type: a role that is not readable as a string fails the message, and
  // its value is dropped.
  std::string role;
  if (tavix::Error err = ReadField(m, "role", role)) return err;
  if (tavix::Error err = ReadField(m, "model", out.model)) return err;
  if (const Json* u = FindKey(m, "usage"); u && !u->is_null()) {
    qoderclicnUsage parsed;
    if (tavix::Error err = decodeUsage(*u, parsed)) return err;
    out.usage = parsed;
  }
  const Json* content = FindKey(m, "content");
  if (!content || content->is_null()) return {};
  if (!content->is_array()) return NewError("json: cannot unmarshal into field \"content\"");
  for (const Json& b : *content) {
    qoderclicnBlock block;
    // A null element still becomes a block, with an empty type that matches no branch in the
    // handlers.
    if (!b.is_null()) {
      if (!b.is_object()) return NewError("json: cannot unmarshal into content block");
      for (auto [key, field] : {std::pair{"type", &block.type}, std::pair{"text", &block.text},
                                std::pair{"thinking", &block.thinking}, std::pair{"id", &block.id},
                                std::pair{"name", &block.name}, std::pair{"tool_use_id", &block.toolUseID}}) {
        if (tavix::Error err = ReadField(b, key, *field)) return err;
      }
      if (const Json* in = FindKey(b, "input")) block.input = *in;
    }
    out.content.push_back(std::move(block));
  }
  return {};
}

// Prefers the per-model counts and falls back to the event's single usage, booked under its own
// model or else the fallback. With modelUsage {"a": all zero}, usage of 50 input tokens, no event
// model and fallback "b", the answer is 50 input tokens under "b". An empty map tells handleResult
// to keep what was gathered so far.
std::map<std::string, TokenUsage> resultUsage(const std::string& fallbackModel, const qoderclicnEvent& ev) {
  std::map<std::string, TokenUsage> out;
  if (!ev.modelUsage.empty()) {
    for (const auto& [model, u] : ev.modelUsage) {
      TokenUsage t = u.tokens();
      if (!model.empty() && tokenUsageHasTokens(t)) out[model] = t;
    }
    // Entries without a name or without tokens do not count, so a map made only of those still
    // reaches the fallback below.
    if (!out.empty()) return out;
  }
  if (ev.usage) {
    std::string model = !ev.model.empty() ? ev.model : fallbackModel;
    TokenUsage t = ev.usage->tokens();
    if (!model.empty() && tokenUsageHasTokens(t)) out[model] = t;
  }
  return out;
}

// One run: the Claude-style dialect with the prompt on the command line, mirrored to
// the trace. The reader state below is the reader worker's.
struct qoderclicnRun final : streamRun {
  // Kept only so that conclude can name the limit in the timeout error.
  Duration timeout{0};
  // The status is assumed good until an event or the end of the run says otherwise. The output
  // grows with each text block and is replaced by a non-empty final result.
  std::string sessionID, output, status = "completed", error;
  std::map<std::string, TokenUsage> usage;

  // Decodes the whole message before sending anything, so a malformed one leaves no partial trail.
  // Blocks are handled in their order in the message, and the messages go out in that order too.
  void handleAssistant(const qoderclicnEvent& ev) {
    qoderclicnMessage m;
    if (decodeMessage(ev.message, m)) return;
    // Counts add up per model over the run: two messages of 100 and 40 input tokens for one model
    // make 140. Usage without a model name has no key to be booked under and is passed over.
    if (m.usage && !m.model.empty()) {
      usage[m.model].Add(m.usage->tokens());
    }
    for (const qoderclicnBlock& b : m.content) {
      if (b.type == "thinking") {
        // The text may come in either member; a block with both empty is skipped, so no blank
        // thinking message is sent.
        const std::string& text = !b.thinking.empty() ? b.thinking : b.text;
        if (text.empty()) continue;
        send(Message{.Type = std::string(MessageThinking), .Content = text});
        emitDisplayEvent(opts.TraceCallback, "thinking", "Thinking", text);
      } else if (b.type == "tool_use") {
        // An input that is not an object is passed on as null, so the tool-use message never
        // carries a bare string or array as its input.
        emitClaudeToolUse(*messages, opts.TraceCallback, b.name, b.id, b.input.is_object() ? b.input : Json(),
                          Json{{"provider", "qoderclicn"}});
      } else if ((b.type == "text" || b.type == "output_text") && !b.text.empty()) {
        // Pieces are joined without a separator: "Hel" and "lo" make "Hello".
        output += b.text;
        send(Message{.Type = std::string(MessageText), .Content = b.text});
        trace("normalized", b.text, "");
        emitDisplayEvent(opts.TraceCallback, "assistant_text", "qoderclicn", b.text);
      }
    }
  }

  // Joins two readings of the same event: the decoded blocks supply the call ids, and the raw line
  // supplies the result texts, with members in the order the program wrote them.
  void handleUser(const qoderclicnEvent& ev, std::string_view line) {
    qoderclicnMessage m;
    if (decodeMessage(ev.message, m)) return;
    std::vector<std::string> texts = claudeToolResultTexts(line);
    std::size_t idx = 0;
    for (const qoderclicnBlock& b : m.content) {
      if (b.type != "tool_result") continue;
      // The index advances on tool_result blocks only, to match the list of texts. For the blocks
      // text, result A, result B, A gets texts[0] and B gets texts[1]; a missing text becomes an
      // empty result.
      std::string result = idx < texts.size() ? texts[idx] : std::string();
      ++idx;
      send(Message{.Type = std::string(MessageToolResult), .CallID = b.toolUseID, .Output = result});
      trace("normalized", "[tool_result: " + b.toolUseID + "]", result);
      emitDisplayEvent(opts.TraceCallback, "tool_result", "Tool result", result,
                       Json{{"call_id", b.toolUseID}, {"provider", "qoderclicn"}});
    }
  }

  // The final text replaces the streamed pieces instead of being appended, which would repeat the
  // answer. When it is empty, the gathered text stands.
  void handleResult(const qoderclicnEvent& ev) {
    if (!ev.result.empty()) output = ev.result;
    auto fromResult = resultUsage(opts.Model, ev);
    if (ev.isError || ev.subtype == "error") {
      status = "failed";
      error = !ev.result.empty() ? ev.result : ev.error;
    }
    emitDisplayEvent(opts.TraceCallback, "status", "qoderclicn", status, Json{{"error", error}});
    // Replaces the counts gathered from assistant messages; adding them would count the same
    // tokens twice. It happens only when the result event brought counts of its own.
    if (!fromResult.empty()) usage = std::move(fromResult);
  }

  // The raw line is traced before trimming and parsing, so blank and undecodable lines show up in
  // the trace even though they change nothing in the run.
  void handleLine(std::string_view raw) override {
    trace("raw_stdout", raw, "");
    std::string line = TrimSpace(raw);
    if (line.empty()) return;
    trace("provider_event", "", line);
    auto parsed = ParseJSON(line);
    qoderclicnEvent ev;
    // A line that is not JSON or does not decode is skipped and reading goes on; one stray line
    // does not fail the run.
    if (!parsed || decodeEvent(*parsed, ev)) return;
    // Taken from any type of event, the last non-empty id winning.
    if (!ev.sessionID.empty()) sessionID = ev.sessionID;
    if (ev.type == "log") {
      if (ev.log) send(Message{.Type = std::string(MessageLog), .Content = ev.log->message, .Level = ev.log->level});
    } else if (ev.type == "user") {
      handleUser(ev, line);
    } else if (ev.type == "error") {
      // Reading continues after an error event, but the failure sticks: handleResult can set the
      // status to failed, never back to completed.
      if (!ev.error.empty()) {
        send(Message{.Type = std::string(MessageError), .Content = ev.error});
        status = "failed";
        error = ev.error;
      }
    } else if (ev.type == "result") {
      handleResult(ev);
    } else if (ev.type == "system") {
      send(Message{.Type = std::string(MessageStatus), .Status = "running", .SessionID = sessionID});
      emitDisplayEvent(opts.TraceCallback, "status", "qoderclicn", "running");
    } else if (ev.type == "assistant") {
      handleAssistant(ev);
    }
  }

  void onScanError(const tavix::Error& err) override { log.Warn("qoderclicn stdout scanner error", {{"err", err}}); }

  // Settles the status by precedence. The context's end comes first, because stopping the child
  // can also leave an exit error that would hide the real cause. The exit error counts only while
  // the status is still "completed", so a message from the stream is not overwritten by the
  // general one.
  agent::Result conclude(const streamEnd& end) override {
    if (end.runErr && Is(end.runErr, ErrDeadlineExceeded)) {
      status = "timeout";
      error = "qoderclicn timed out after " + compactDuration(timeout);
    } else if (end.runErr && Is(end.runErr, ErrCanceled)) {
      status = "aborted";
      error = "execution cancelled";
    } else if (end.exitErr && status == "completed") {
      status = "failed";
      error = "qoderclicn exited with error: " + end.exitErr.Message();
    }
    error = withAgentStderr(error, "qoderclicn", child.tail->Tail());
    logFinished("qoderclicn", status, end.duration);

    agent::Result result;
    result.Status = status;
    result.Output = output;
    result.Error = error;
    // Only "failed" counts as a failure here, so a timed-out or cancelled run keeps the id it
    // emitted. The list of stderr texts is empty, which leaves the comparison of ids to decide
    // whether the resume landed.
    result.SessionID = resolveSessionID(opts.ResumeSessionID, sessionID, status == "failed", {});
    result.Usage = usage;
    return result;
  }
};

}  // namespace

Duration qoderclicnEffectiveTimeout(Duration timeout) {
  // No run of this agent is left without a limit: zero and negative mean the default.
  return timeout > Duration::zero() ? timeout : kQoderclicnDefaultTimeout;
}

// Options left empty add no flag at all. With only the model "m" set and the prompt "hi", the
// fixed flags are followed by --model m -- hi.
std::vector<std::string> buildQoderclicnArgs(const std::string& prompt, const std::string& mcpConfigPath,
                                             const tavix::Logger& logger, const ExecOptions& opts) {
  std::vector<std::string> args = {"-p", "--output-format", "stream-json", "--permission-mode", "bypass_permissions",
                                   "--dangerously-skip-permissions"};
  if (!opts.Model.empty()) args.insert(args.end(), {"--model", opts.Model});
  if (!opts.Cwd.empty()) args.insert(args.end(), {"--cwd", CleanPath(opts.Cwd)});
  if (!opts.SystemPrompt.empty()) args.insert(args.end(), {"--append-system-prompt", opts.SystemPrompt});
  if (!opts.ResumeSessionID.empty()) args.insert(args.end(), {"--resume", opts.ResumeSessionID});
  if (!mcpConfigPath.empty()) args.insert(args.end(), {"--mcp-config", mcpConfigPath, "--strict-mcp-config"});
  // Both lists pass the same filter of blocked flags, extra before custom. They have to be added
  // before the "--" below, after which they would no longer be read as flags.
  for (const auto* list : {&opts.ExtraArgs, &opts.CustomArgs}) {
    std::vector<std::string> kept = filterCustomArgs(*list, qoderclicnBlockedArgs(), logger);
    args.insert(args.end(), kept.begin(), kept.end());
  }
  // After "--" a prompt that starts with "-" is never read as a flag.
  args.insert(args.end(), {"--", prompt});
  return args;
}

// The order matters: take() supplies the configuration and logger that the later steps use, open()
// makes the context that writeMcpConfig() and startChild() cancel on failure, and the MCP path
// must be known before the arguments are built. A failed step has already tidied up, so returning
// its error is enough.
tavix::Result<std::shared_ptr<Session>> qoderclicnBackend::Execute(const Context& ctx, const std::string& prompt,
                                                                   ExecOptions opts) {
  auto run = std::make_shared<qoderclicnRun>();
  run->take(cfg, prompt, std::move(opts));
  // The options were moved into the run, so from here on they are read through it and not through
  // the parameter.
  const ExecOptions& o = run->opts;
  run->timeout = qoderclicnEffectiveTimeout(o.Timeout);
  if (tavix::Error err = run->open(ctx, "qoderclicn", "qoderclicn", run->timeout)) return Fail(err);
  if (tavix::Error err = run->writeMcpConfig()) return Fail(err);

  std::vector<std::string> args = buildQoderclicnArgs(prompt, run->mcpPath, run->log, o);
  run->logCommand(args);
  streamLaunch launch = run->launchOf(std::move(args), "qoderclicn", kQoderclicnWaitDelay);
  // launchOf leaves the trace unset; setting it here is what mirrors the child's stderr to the
  // trace as well.
  launch.trace = o.TraceCallback;
  if (tavix::Error err = run->startChild("qoderclicn", std::move(launch))) return Fail(err);
  // The agent reads nothing from us: its input is at its end from the start.
  return startStreamSession(run, "qoderclicn started", std::nullopt);
}

}  // namespace tavix::agent
