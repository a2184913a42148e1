// The Cursor agent: the prompt on the command line, an event dialect of its own on
// standard output and nothing on standard input. Its result event ends the run at
// once (the agent is stopped; it is known to linger after answering). A run that ends
// without one says how far its stream got, since the agent may already have acted.
#include <chrono>
#include <cstdio>
#include <string>

#include "agent/capability.h"
#include "agent/child_env.h"
#include "agent/diagnostics.h"
#include "agent/stream/run.h"
#include "base/int_bounds.h"
#include "base/strings.h"

namespace tavix::agent {

namespace {

// startChild receives this through launchOf as the launch's wait delay, which startStreamChild
// copies into the process spec.
constexpr Duration kCursorWaitDelay = std::chrono::milliseconds(500);

// The same set as \s in RE2 syntax, so vertical tab is not in it. normalizeCursorStreamLine uses
// it on both sides of the separator.
bool reSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Go's json decoding of an int64 member: absent or null is 0, anything else that is
// not an integer fails the whole event.
tavix::Error readCount(const Json& obj, std::string_view key, std::int64_t& out) {
  return ReadField(obj, key, out);
}

// The first non-zero count among the spellings.
tavix::Error firstNonZero(const Json& obj, std::initializer_list<std::string_view> keys, std::int64_t& out) {
  // Every spelling is read even after a count has been found, so a malformed later one still fails
  // the event. With {"input_tokens": 0, "inputTokens": 12} the zero does not settle it and out
  // becomes 12; with 7 and 12 the earlier key wins and out stays 7.
  out = 0;
  for (std::string_view k : keys) {
    std::int64_t v = 0;
    if (tavix::Error err = readCount(obj, k, v)) return err;
    if (out == 0 && v != 0) out = v;
  }
  return {};
}

// A lenient integer: what the decoder gets out of a part whose errors are ignored.
std::int64_t lenientCount(const Json& obj, std::string_view key) {
  // A part that is not an object, a missing key and a value HeldInteger cannot give as an integer
  // all come out as 0. The step_finish branch relies on this to pass a null Json for absent tokens
  // or cache.
  const Json* v = obj.is_object() ? FindKey(obj, key) : nullptr;
  return v ? HeldInteger(*v).value_or(0) : 0;
}

// One decoded line of the stream. The Json members start as null and keep whatever type arrived,
// so each handler checks the shape before using them. usage stays empty when the event carried
// none, which differs from a usage object full of zeros.
struct cursorEvent {
  std::string type, subtype, sessionID, model, toolName, toolID, output, result, errorMsg, detail;
  bool isError = false;
  Json message, parameters, part;
  std::int64_t inputTokens = 0, outputTokens = 0, cacheReadTokens = 0, cacheWriteTokens = 0;
  double totalCost = 0;
  std::optional<cursorUsage> usage;

  // The order matters for result events, where the result text can itself be the error message: it
  // is used only when both error and detail are empty.
  std::string errorText() const { return !errorMsg.empty() ? errorMsg : !detail.empty() ? detail : result; }
  // A usage object counts even when all its numbers are zero. Such a result event makes conclude
  // report resultUsage and drop the step totals.
  bool hasResultUsage() const {
    return usage || inputTokens != 0 || outputTokens != 0 || cacheReadTokens != 0 || cacheWriteTokens != 0;
  }
};

// Strict decoding: the first member with an unacceptable type fails the whole event, and
// handleLine then counts the line as invalid and discards ev, which may be half filled. The line
// is not const because its larger members are moved out, so it must not be read for them
// afterwards.
tavix::Error decodeEvent(Json& line, cursorEvent& ev) {
  if (!line.is_object()) return NewError("json: cannot unmarshal non-object into cursor event");
  for (auto [key, field] : {std::pair{"type", &ev.type}, std::pair{"subtype", &ev.subtype},
                            std::pair{"session_id", &ev.sessionID}, std::pair{"model", &ev.model},
                            std::pair{"tool_name", &ev.toolName}, std::pair{"tool_id", &ev.toolID},
                            std::pair{"output", &ev.output}, std::pair{"result", &ev.result},
                            std::pair{"error", &ev.errorMsg}, std::pair{"detail", &ev.detail}}) {
    if (tavix::Error err = ReadField(line, key, *field)) return err;
  }
  if (tavix::Error err = ReadField(line, "is_error", ev.isError)) return err;
  for (auto [key, field] : {std::pair{"inputTokens", &ev.inputTokens}, std::pair{"outputTokens", &ev.outputTokens},
                            std::pair{"cacheReadTokens", &ev.cacheReadTokens},
                            std::pair{"cacheWriteTokens", &ev.cacheWriteTokens}}) {
    if (tavix::Error err = readCount(line, key, *field)) return err;
  }
  if (tavix::Error err = ReadField(line, "total_cost_usd", ev.totalCost)) return err;
  for (auto [key, field] : {std::pair{"message", &ev.message}, std::pair{"parameters", &ev.parameters},
                            std::pair{"part", &ev.part}}) {
    if (auto it = line.find(key); it != line.end()) *field = std::move(*it);
  }
  // A null usage is treated like an absent one, while {} sets ev.usage to all zeros. Any other
  // non-object is an error from decodeCursorUsage.
  if (const Json* u = FindKey(line, "usage"); u && !u->is_null()) {
    cursorUsage parsed;
    if (tavix::Error err = decodeCursorUsage(*u, parsed)) return err;
    ev.usage = parsed;
  }
  return {};
}

void addUsage(TokenUsage& into, std::int64_t in, std::int64_t out, std::int64_t read, std::int64_t write) {
  into.Add(TokenUsage{in, out, read, write});
}

// One run: Cursor's own event dialect, its result event ending the run at once. The
// reader state below is the reader worker's.
struct cursorRun final : streamRun {
  // status changes only on an error result or in conclude. protocolError is kept apart from error
  // because an error event does not end the run: a result that follows takes precedence, and
  // conclude then ignores protocolError.
  std::string status = "completed", error, output, sessionID, protocolError;
  std::string configuredModel;
  // Both maps are keyed by cursorUsageModel. conclude reports one or the other, never their sum,
  // since the result's counts stand in place of those of the steps.
  std::map<std::string, TokenUsage> stepUsage, resultUsage;
  bool hasResultUsage = false;

  // Shows up as last_event_type=none in the failure diagnostic when no event was ever decoded.
  cursorRun() { tally.lastEventType = "none"; }

  void handleAssistant(const cursorEvent& ev) {
    if (!ev.message.is_object()) return;
    const Json* content = FindKey(ev.message, "content");
    if (content && !content->is_null() && !content->is_array()) return;
    if (!content || content->is_null()) return;
    struct block {
      std::string type, text, id, name;
      Json input;
    };
    // All blocks are decoded before the first message is sent. A malformed third block therefore
    // suppresses the first two as well, and neither output nor the message stream receives half of
    // an event. A null block decodes to an empty one, whose type matches no branch below.
    std::vector<block> blocks;
    for (const Json& b : *content) {
      block bl;
      if (!b.is_null()) {
        if (!b.is_object()) return;
        for (auto [key, field] : {std::pair{"type", &bl.type}, std::pair{"text", &bl.text}, std::pair{"id", &bl.id},
                                  std::pair{"name", &bl.name}}) {
          if (ReadField(b, key, *field)) return;
        }
        if (const Json* in = FindKey(b, "input")) bl.input = *in;
      }
      blocks.push_back(std::move(bl));
    }
    for (const block& b : blocks) {
      // Only answer text is added to output; thinking is sent as a message but never becomes part
      // of the run's result.
      if ((b.type == "text" || b.type == "output_text") && !b.text.empty()) {
        output += b.text;
        send(Message{.Type = std::string(MessageText), .Content = b.text});
      } else if (b.type == "thinking" && !b.text.empty()) {
        send(Message{.Type = std::string(MessageThinking), .Content = b.text});
      } else if (b.type == "tool_use") {
        send(Message{.Type = std::string(MessageToolUse),
                     .Tool = b.name,
                     .CallID = b.id,
                     .Input = b.input.is_object() ? b.input : Json()});
      }
    }
  }

  // The counts can stand on the event itself or in its usage object. If any top-level count is
  // non-zero the object is ignored, so an event that carries both is not counted twice. Reasoning
  // tokens are folded into the output: 100 output and 20 reasoning tokens are booked as 120.
  // Further result events for the same model add to its entry.
  void accumulateResultUsage(const cursorEvent& ev) {
    std::string key = cursorUsageModel(ev.model, configuredModel);
    if (ev.inputTokens != 0 || ev.outputTokens != 0 || ev.cacheReadTokens != 0 || ev.cacheWriteTokens != 0) {
      addUsage(resultUsage[key], ev.inputTokens, ev.outputTokens, ev.cacheReadTokens, ev.cacheWriteTokens);
    } else if (ev.usage) {
      const cursorUsage& u = *ev.usage;
      addUsage(resultUsage[key], u.InputTokens, AddHeld(u.OutputTokens, u.ReasoningOutputTokens),
               u.CacheReadInputTokens, u.CacheWriteInputTokens);
    }
  }

  void handleResult(const cursorEvent& ev) {
    if (ev.isError || ev.subtype == "error") {
      status = "failed";
      error = ev.errorText();
      tally.resultIsError = true;
    }
    tally.resultBytes = static_cast<std::int64_t>(ev.result.size());
    // The result text is used only when no text was streamed before. Otherwise the answer would
    // appear twice, both in output and in the messages.
    if (!ev.result.empty() && output.empty()) {
      output = ev.result;
      send(Message{.Type = std::string(MessageText), .Content = ev.result});
    }
    accumulateResultUsage(ev);
    // Set after accumulating and never cleared, so one result event with usage is enough for
    // conclude to choose resultUsage.
    if (ev.hasResultUsage()) hasResultUsage = true;
    // The answer is in: the agent is stopped rather than waited for.
    cancel();
    tally.sawResult = true;
  }

  // Lines already read when a result stops the agent are still handled; the closed
  // pipe then ends the reading.
  void handleLine(std::string_view raw) override {
    std::string line = normalizeCursorStreamLine(raw);
    // Blank lines, and lines holding nothing but a stream prefix, count neither as events nor as
    // invalid ones.
    if (line.empty()) return;
    auto parsed = ParseJSON(line);
    cursorEvent ev;
    if (!parsed || decodeEvent(*parsed, ev)) {
      ++tally.invalidEvents;
      return;
    }
    // Only the reported name is trimmed and checked. The branches below compare the raw ev.type,
    // and a type none of them knows has no effect beyond the tallies.
    tally.lastEventType = observedCursorEventType(ev.type);
    // The last non-blank id wins; an event without one leaves the earlier id in place.
    if (std::string sid = TrimSpace(ev.sessionID); !sid.empty()) sessionID = sid;
    if (ev.type == "text") {
      if (ev.part.is_object()) {
        std::string text;
        (void)ReadField(ev.part, "text", text);
        if (!text.empty()) {
          output += text;
          send(Message{.Type = std::string(MessageText), .Content = text});
        }
      }
    } else if (ev.type == "error") {
      std::string text = ev.errorText();
      send(Message{.Type = std::string(MessageError), .Content = text});
      // An empty text must not overwrite an earlier one, because conclude takes an empty
      // protocolError to mean that no error was reported.
      if (!text.empty()) protocolError = text;
    } else if (ev.type == "result") {
      handleResult(ev);
    } else if (ev.type == "system") {
      if (ev.subtype == "init") {
        send(Message{.Type = std::string(MessageStatus), .Status = "running"});
      } else if (ev.subtype == "error") {
        std::string text = ev.errorText();
        if (!text.empty()) {
          send(Message{.Type = std::string(MessageError), .Content = text});
          protocolError = text;
        }
      }
    } else if (ev.type == "tool_use") {
      send(Message{.Type = std::string(MessageToolUse),
                   .Tool = ev.toolName,
                   .CallID = ev.toolID,
                   .Input = ev.parameters.is_object() ? ev.parameters : Json()});
      ++tally.toolUses;
    } else if (ev.type == "assistant") {
      handleAssistant(ev);
      ++tally.assistantEvents;
    } else if (ev.type == "step_finish") {
      if (!ev.part.is_null()) {
        // Each level falls back to null when it is missing, and lenientCount turns that into
        // zeros. For {"input": 10, "output": 5, "reasoning": 2, "cache": {"read": 3}} the step
        // adds 10 input, 7 output, 3 cache read and 0 cache write tokens.
        const Json tokens = ev.part.is_object() && ev.part.contains("tokens") ? ev.part["tokens"] : Json();
        const Json cache = tokens.is_object() && tokens.contains("cache") ? tokens["cache"] : Json();
        addUsage(stepUsage[cursorUsageModel(ev.model, configuredModel)],
                 lenientCount(tokens, "input"),
                 AddHeld(lenientCount(tokens, "output"), lenientCount(tokens, "reasoning")),
                 lenientCount(cache, "read"), lenientCount(cache, "write"));
      }
    } else if (ev.type == "tool_result") {
      send(Message{.Type = std::string(MessageToolResult), .CallID = ev.toolID, .Output = ev.output});
    }
    // Reached by every line that decoded, whatever its type. Together with invalidEvents it tells
    // the failure diagnostic how far the stream got.
    ++tally.events;
  }

  // Settles the outcome by precedence. A result beats everything, including the cancellation it
  // caused itself. Then come timeout and cancellation, which can be the reason for a read error or
  // a bad exit and so must be tested before them. An error the agent reported in its stream is
  // preferred to the bare exit error. With none of these, a stream that ends without a result is
  // still a failure, even if the exit was clean.
  agent::Result conclude(const streamEnd& end) override {
    const bool resultSeen = tally.sawResult;
    if (resultSeen) {
      if (status == "failed" && error.empty()) error = "cursor-agent returned an error result without details";
    } else if (end.runErr && Is(end.runErr, ErrDeadlineExceeded)) {
      status = "timeout";
      error = "cursor-agent timed out after " + compactDuration(opts.Timeout);
    } else if (end.runErr && Is(end.runErr, ErrCanceled)) {
      status = "aborted";
      error = "execution cancelled";
    } else if (end.scanErr) {
      status = "failed";
      error = "cursor-agent stdout read error: " + end.scanErr.Message();
    } else if (!protocolError.empty()) {
      status = "failed";
      error = protocolError;
    } else if (end.exitErr) {
      status = "failed";
      error = "cursor-agent exited with error: " + end.exitErr.Message();
    } else {
      status = "failed";
      error = "cursor-agent stream ended without terminal result";
    }
    if (!error.empty()) error = sanitizeAgentDiagnostic(error);
    // A read error after a result is not reported, since stopping the agent closes the pipe it was
    // reading from.
    const bool scanFailed = end.scanErr && !resultSeen;
    // Only a failed run without a result gets the stream counts and the stderr tail. Timeouts and
    // cancellations keep their short messages, and an error result keeps the agent's own text.
    if (status == "failed" && !resultSeen) {
      error = cursorFailureDiagnostic(error, end.exitErr, scanFailed, tally.events, tally.invalidEvents,
                                      tally.lastEventType);
      error = withAgentStderr(error, "cursor", sanitizeAgentDiagnostic(child.tail->Tail()));
    }

    tally.lastAssistantBytes = static_cast<std::int64_t>(output.size());
    tally.scannerError = scanFailed;
    logObservation("cursor-agent", end.exitErr, false);
    logFinished("cursor-agent", status, end.duration);

    agent::Result result;
    result.Status = status;
    // Partial text is withheld unless the run completed; the callers have already received it as
    // messages.
    result.Output = status == "completed" ? output : std::string();
    result.Error = error;
    result.SessionID = sessionID;
    // The step totals serve runs that were cut off, or whose result carried no usage.
    result.Usage = hasResultUsage ? resultUsage : stepUsage;
    return result;
  }
};

}  // namespace

// Resets out first, then takes each count from the first spelling with a non-zero value. On an
// error the counts read before it remain in out, so the caller must not use it; decodeEvent
// decodes into a local for this.
tavix::Error decodeCursorUsage(const Json& obj, cursorUsage& out) {
  if (!obj.is_object()) return NewError("json: cannot unmarshal into cursor usage");
  out = cursorUsage{};
  if (tavix::Error err = firstNonZero(obj, {"input_tokens", "inputTokens"}, out.InputTokens)) return err;
  if (tavix::Error err = firstNonZero(obj, {"output_tokens", "outputTokens"}, out.OutputTokens)) return err;
  if (tavix::Error err = firstNonZero(obj,
                                      {"cached_input_tokens", "cachedInputTokens", "cacheReadTokens",
                                       "cache_read_input_tokens", "cacheReadInputTokens"},
                                      out.CacheReadInputTokens)) {
    return err;
  }
  if (tavix::Error err = firstNonZero(obj, {"cacheWriteTokens", "cache_creation_input_tokens", "cacheCreationInputTokens"},
                                      out.CacheWriteInputTokens)) {
    return err;
  }
  return firstNonZero(obj, {"reasoning_output_tokens", "reasoningOutputTokens"}, out.ReasoningOutputTokens);
}

// The prompt is an argument of its own, so it needs no quoting. Options left empty add no flag at
// all. Custom arguments go last, after filterCustomArgs has applied the list from
// cursorBlockedArgs.
std::vector<std::string> buildCursorArgs(const std::string& prompt, const tavix::Logger& logger,
                                         const ExecOptions& opts) {
  std::vector<std::string> args = {"-p", prompt, "--output-format", "stream-json", "--yolo"};
  if (!opts.Cwd.empty()) args.insert(args.end(), {"--workspace", opts.Cwd});
  if (!opts.Model.empty()) args.insert(args.end(), {"--model", opts.Model});
  if (!opts.ResumeSessionID.empty()) args.insert(args.end(), {"--resume", opts.ResumeSessionID});
  std::vector<std::string> kept = filterCustomArgs(opts.CustomArgs, cursorBlockedArgs(), logger);
  args.insert(args.end(), kept.begin(), kept.end());
  return args;
}

// Removes a stdout or stderr prefix, in any letter case, with an optional ':' or '=' after it. For
// "stderr = {}" the index goes from 6 past the space to 7, past '=' to 8 and past the space to 9,
// leaving "{}". A JSON object starts with '{' and so passes through with only its outer whitespace
// trimmed.
std::string normalizeCursorStreamLine(std::string_view raw) {
  std::string line = TrimSpace(raw);
  if (line.size() >= 6) {
    std::string head = ToLower(std::string_view(line).substr(0, 6));
    if (head == "stdout" || head == "stderr") {
      std::size_t i = 6;
      while (i < line.size() && reSpace(line[i])) ++i;
      if (i < line.size() && (line[i] == ':' || line[i] == '=')) ++i;
      while (i < line.size() && reSpace(line[i])) ++i;
      line = TrimSpace(std::string_view(line).substr(i));
    }
  }
  return line;
}

// The name ends up in the failure diagnostic, so its length and characters are limited: a blank
// type gives "unknown", while one over 64 bytes or with other characters, such as "a b", gives
// "invalid".
std::string observedCursorEventType(std::string_view type) {
  std::string t = TrimSpace(type);
  if (t.empty()) return "unknown";
  if (t.size() > 64) return "invalid";
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return "invalid";
  }
  return t;
}

// The event's model wins over the configured one. The final fallback means that usage is never
// filed under an empty key.
std::string cursorUsageModel(std::string_view eventModel, std::string_view configuredModel) {
  if (std::string m = TrimSpace(eventModel); !m.empty()) return m;
  if (std::string m = TrimSpace(configuredModel); !m.empty()) return m;
  return "cursor";
}

// result_seen is fixed text because conclude calls this only when no result arrived.
std::string cursorFailureDiagnostic(const std::string& message, const tavix::Error& waitErr, bool scanErr,
                                    int eventCount, int invalidCount, const std::string& lastEventType) {
  return fmt::format(
      "{} (result_seen=false, exit_code={}, scanner_error={}, event_count={}, invalid_event_count={}, "
      "last_event_type={}); actions completed before finalization may already have taken effect",
      message, streamProcessExitCode(waitErr), scanErr ? "true" : "false", eventCount, invalidCount, lastEventType);
}

tavix::Result<std::shared_ptr<Session>> cursorBackend::Execute(const Context& ctx, const std::string& prompt,
                                                               ExecOptions opts) {
  auto run = std::make_shared<cursorRun>();
  run->take(cfg, prompt, std::move(opts));
  // opts has been moved into the run, so everything below must read it through this reference.
  const ExecOptions& o = run->opts;
  run->configuredModel = TrimSpace(o.Model);
  if (tavix::Error err = run->open(ctx, "cursor-agent", "cursor-agent", o.Timeout)) return Fail(err);

  std::vector<std::string> args = buildCursorArgs(prompt, run->log, o);
  // Must come before launchOf, which takes the arguments over.
  run->logCommand(args);
  streamLaunch launch = run->launchOf(std::move(args), "cursor", kCursorWaitDelay);
  if (tavix::Error err = run->startChild("cursor-agent", std::move(launch))) return Fail(err);
  return startStreamSession(run, "cursor-agent started", std::nullopt);
}

}  // namespace tavix::agent
