// The event lines of the OpenCode family and what becomes of them: messages for the
// task runner, display events for the live view (OpenCode only), and the outcome the
// worker turns into the run's result.
#include <string>

#include "agent/diagnostics.h"
#include "agent/opencode/opencode.h"
#include "base/strings.h"

namespace tavix::agent {

namespace {

// One decoded event line. Every key is optional; a key of the wrong type makes the
// line unreadable, as a strict decoder would.
struct opencodeEvent {
  std::string type, sessionID;
  bool hasPart = false;
  std::string text, tool, callID, reason;
  Json state;  // null when absent
  bool hasMetadata = false, providerExecuted = false;
  bool hasTokens = false, hasCache = false;
  std::int64_t input = 0, output = 0, cacheRead = 0, cacheWrite = 0;
  bool hasError = false;
  std::string errName, errMessage;
};

// The object member `key`, or nullptr when it is absent or null; a present member of
// another type is an error.
tavix::Result<const Json*> objectMember(const Json& obj, std::string_view key) {
  // There are three outcomes: a failed Result for a wrong type, a null pointer for an absent or
  // null member, and otherwise a pointer into `obj`. Callers must test the Result before the
  // pointer. The cast gives the null a type the Result can hold.
  const Json* v = FindKey(obj, key);
  if (!v || v->is_null()) return static_cast<const Json*>(nullptr);
  if (!v->is_object()) return Fail(Errorf("field {} is not an object", key));
  return v;
}

// Stops at the first bad key and returns its error, by which time `ev` may be partly filled, so a
// caller must drop `ev` on failure.
tavix::Error decodeEvent(const Json& line, opencodeEvent& ev) {
  if (!line.is_object()) return NewError("event is not an object");
  // Read only for the type check; the value is dropped.
  std::int64_t timestamp = 0;
  if (auto e = ReadField(line, "type", ev.type)) return e;
  if (auto e = ReadField(line, "timestamp", timestamp)) return e;
  if (auto e = ReadField(line, "sessionID", ev.sessionID)) return e;
  auto part = objectMember(line, "part");
  if (!part) return part.error();
  if (const Json* p = *part) {
    ev.hasPart = true;
    std::string ignored;
    // These values are not used, but one of the wrong type still rejects the line. The session id
    // kept for the run is the top-level one, not the part's.
    for (const char* key : {"id", "messageID", "sessionID", "type"}) {
      if (auto e = ReadField(*p, key, ignored)) return e;
    }
    if (auto e = ReadField(*p, "text", ev.text)) return e;
    if (auto e = ReadField(*p, "tool", ev.tool)) return e;
    if (auto e = ReadField(*p, "callID", ev.callID)) return e;
    if (auto e = ReadField(*p, "reason", ev.reason)) return e;
    auto state = objectMember(*p, "state");
    if (!state) return state.error();
    if (const Json* s = *state) {
      std::string status;
      if (auto e = ReadField(*s, "status", status)) return e;
      // The whole object is kept because the tool handler later takes the status, input and output
      // from it.
      ev.state = *s;
    }
    auto meta = objectMember(*p, "metadata");
    if (!meta) return meta.error();
    if (const Json* m = *meta) {
      ev.hasMetadata = true;
      if (auto e = ReadField(*m, "providerExecuted", ev.providerExecuted)) return e;
    }
    auto tokens = objectMember(*p, "tokens");
    if (!tokens) return tokens.error();
    if (const Json* t = *tokens) {
      ev.hasTokens = true;
      // Checked for its type but not carried into the event, so the usage total is built from
      // input, output and the two cache counts.
      std::int64_t reasoning = 0;
      if (auto e = ReadField(*t, "input", ev.input)) return e;
      if (auto e = ReadField(*t, "output", ev.output)) return e;
      if (auto e = ReadField(*t, "reasoning", reasoning)) return e;
      auto cache = objectMember(*t, "cache");
      if (!cache) return cache.error();
      if (const Json* c = *cache) {
        ev.hasCache = true;
        if (auto e = ReadField(*c, "read", ev.cacheRead)) return e;
        if (auto e = ReadField(*c, "write", ev.cacheWrite)) return e;
      }
    }
  }
  auto err = objectMember(line, "error");
  if (!err) return err.error();
  if (const Json* e = *err) {
    ev.hasError = true;
    if (auto x = ReadField(*e, "name", ev.errName)) return x;
    auto data = objectMember(*e, "data");
    if (!data) return data.error();
    if (const Json* d = *data) {
      if (auto x = ReadField(*d, "message", ev.errMessage)) return x;
    }
  }
  return {};
}

// Gives "" when there is no state object. The read error can be ignored because decodeEvent has
// already refused a line whose status has the wrong type.
std::string stateStatus(const Json& state) {
  std::string s;
  if (state.is_object()) (void)ReadField(state, "status", s);
  return s;
}

const Json* stateMember(const Json& state, std::string_view key) {
  return state.is_object() ? FindKey(state, key) : nullptr;
}

// The reader's state while one stream is read. Only the worker thread touches it.
class eventReader {
 public:
  // The queue, trace callback and logger are held by reference, so they must outlive the reader.
  eventReader(opencodeFlavor flavor, Queue<Message>& messages, const TraceCallback& trace, const tavix::Logger& logger)
      : flavor_(flavor), messages_(messages), trace_(trace), log_(logger) {}

  // Handles one line. A blank or undecodable line is skipped without a log entry or a change of
  // status, so stray text on the stream does not fail the run.
  void line(std::string_view raw) {
    std::string text = TrimSpace(raw);
    if (text.empty()) return;
    auto parsed = ParseJSON(text);
    opencodeEvent ev;
    if (!parsed || decodeEvent(*parsed, ev)) return;
    // Taken before the type is looked at, so even an event of an unhandled type can supply the id.
    // The last non-empty one wins.
    if (!ev.sessionID.empty()) res_.sessionID = ev.sessionID;
    if (ev.type == "text") {
      handleText(ev);
    } else if (ev.type == "error") {
      handleError(ev);
    } else if (ev.type == "tool_use") {
      handleToolUse(ev);
    } else if (ev.type == "step_start") {
      send(Message{.Type = std::string(MessageStatus), .Status = "running"});
      // DevEco gets the status message only; the step tracking below is for OpenCode.
      if (!openCode()) return;
      emitDisplayEvent(trace_, "status", "OpenCode", "running");
      openStep_ = true;
      // The step that the previous one was waiting for has now begun, so the stream is no longer
      // owed a continuation.
      awaitingContinuation_ = false;
      stepHasContinuationTool_ = false;
    } else if (ev.type == "step_finish") {
      // Tokens are added before the flavor check, so both programs' steps count towards the usage.
      if (ev.hasTokens) {
        res_.usage.Add(TokenUsage{ev.input, ev.output, ev.hasCache ? ev.cacheRead : 0,
                                  ev.hasCache ? ev.cacheWrite : 0});
      }
      if (!openCode()) return;
      // Decides whether another step has to follow. "tool-calls" says so by itself; any other
      // non-empty reason, such as "stop", does so only if this step used a tool that needs a
      // continuation. An empty reason gives false even after such a tool.
      const bool further = ev.reason == "tool-calls" || (!ev.reason.empty() && stepHasContinuationTool_);
      openStep_ = false;
      awaitingContinuation_ = further;
      stepHasContinuationTool_ = false;
    }
  }

  // Call once, after the last line. Each check that can fail the run acts only while the status is
  // still "completed", so the first cause found keeps its message: an error event outranks a read
  // error, and a read error outranks a missing terminal signal.
  eventResult finish(const tavix::Error& readErr) {
    const char* label = openCode() ? "opencode" : "deveco";
    if (readErr) {
      log_.Warn(std::string(label) + " stdout scanner error", {{"error", readErr}});
      if (res_.status == "completed") {
        res_.status = "failed";
        res_.errMsg = "stdout read error: " + readErr.Message();
      }
    }
    if (!openCode()) return res_;
    // Unfinished calls give a warning and leave the status alone; whether the run failed is
    // decided by the step flags below.
    if (pending_ > 0 && res_.status == "completed") {
      log_.Warn("opencode stream ended with incomplete tool calls", {{"pending", pending_}});
      emitDisplayEvent(trace_, "warning", "OpenCode",
                       std::to_string(pending_) + " tool call(s) did not complete before stream ended");
    }
    // Catches a stream that stopped midway. For example, step_start, text, end leaves openStep_
    // set, while step_start, step_finish with "tool-calls", end leaves awaitingContinuation_ set;
    // both fail. With a last reason of "stop" and no continuation tool, both flags are clear and
    // the run stays completed.
    if (res_.status == "completed" && (openStep_ || awaitingContinuation_)) {
      res_.status = "failed";
      res_.noTerminalSignal = true;
      res_.errMsg = openStep_ ? "opencode stream ended without a terminal signal (step still open at EOF)"
                              : "opencode stream ended without a terminal signal (last step required a "
                                "continuation that never started)";
    }
    // Sent last, so that the live view shows the settled status and error.
    emitDisplayEvent(trace_, "status", "OpenCode", res_.status, Json{{"error", res_.errMsg}});
    return res_;
  }

 private:
  bool openCode() const { return flavor_ == opencodeFlavor::OpenCode; }
  // The outcome of the send is ignored. The run's result does not depend on it, since text, status
  // and error are also kept in res_.
  void send(Message m) { messages_.TrySend(std::move(m)); }

  void handleText(const opencodeEvent& ev) {
    if (ev.text.empty()) return;
    // Pieces are joined with no separator, so the output is exactly the concatenated text events.
    res_.output += ev.text;
    send(Message{.Type = std::string(MessageText), .Content = ev.text});
    if (openCode()) emitDisplayEvent(trace_, "assistant_text", "OpenCode", ev.text);
  }

  // Prefers the detailed message, then the error's name, then a fixed text, so errMsg is not left
  // empty. Reading goes on afterwards: a later error event replaces the text, but nothing sets the
  // status back to "completed".
  void handleError(const opencodeEvent& ev) {
    std::string text = !ev.errMessage.empty() ? ev.errMessage : ev.errName;
    if (text.empty()) text = openCode() ? "unknown opencode error" : "unknown deveco error";
    log_.Warn(openCode() ? "opencode error event" : "deveco error event", {{"error", text}});
    send(Message{.Type = std::string(MessageError), .Content = text});
    res_.status = "failed";
    res_.errMsg = text;
  }

  // A tool-use message goes out for each such event, whatever its state, and a result message
  // follows only when the state is "completed". One call reported first as running and then as
  // completed therefore yields two tool-use messages and one result.
  void handleToolUse(const opencodeEvent& ev) {
    const Json input = inputFromToolState(ev.state.is_null() ? nullptr : &ev.state);
    const bool completed = stateStatus(ev.state) == "completed";
    send(Message{.Type = std::string(MessageToolUse), .Tool = ev.tool, .CallID = ev.callID, .Input = input});
    const std::string output = completed ? extractToolOutput(stateMember(ev.state, "output")) : "";
    if (completed) {
      send(Message{.Type = std::string(MessageToolResult), .Tool = ev.tool, .CallID = ev.callID, .Output = output});
    }
    if (!openCode()) return;
    pending_ += completed ? -1 : 1;
    emitToolStart(ev.tool, ev.callID, input);
    if (completed) emitToolResult(ev.tool, ev.callID, input, output);
    // A tool without metadata counts as one whose result must go back to the model. Only an
    // explicit providerExecuted of true leaves the flag as it was. step_finish reads the flag and
    // then clears it.
    if (!ev.hasMetadata || !ev.providerExecuted) stepHasContinuationTool_ = true;
  }

  // Also called for an event that arrives already completed, so the live view gets a start before
  // the result.
  void emitToolStart(const std::string& tool, const std::string& callID, const Json& input) {
    const Json meta = opencodeDisplayMetadata(tool, callID, input);
    const std::string kind = opencodeDisplayKind(tool, input);
    if (kind == "command") {
      emitDisplayEvent(trace_, "command_start", "Command", opencodeCommandDisplayContent(tool, input), meta);
    } else if (kind == "file_change") {
      emitDisplayEvent(trace_, "file_change", "File change", "started", meta);
    } else {
      emitDisplayEvent(trace_, "tool_call", opencodeToolTitle(tool, input), "", meta);
    }
  }

  void emitToolResult(const std::string& tool, const std::string& callID, const Json& input,
                      const std::string& output) {
    // Metadata and kind are worked out again from the same tool and input as at the start, so both
    // display events of a call fall into the same category.
    const Json meta = opencodeDisplayMetadata(tool, callID, input);
    const std::string kind = opencodeDisplayKind(tool, input);
    if (kind == "command") {
      emitDisplayEvent(trace_, "command_output", "Command output", output, meta);
    } else if (kind == "file_change") {
      // The tool's output text is not shown for a file change, only that it completed.
      emitDisplayEvent(trace_, "file_change", "File change", "completed", meta);
    } else {
      emitDisplayEvent(trace_, "tool_result", "Tool result", output, meta);
    }
  }

  opencodeFlavor flavor_;
  Queue<Message>& messages_;
  const TraceCallback& trace_;
  const tavix::Logger& log_;
  eventResult res_;
  std::int64_t pending_ = 0;
  // openStep_ spans step_start to step_finish, stepHasContinuationTool_ covers the current step,
  // and awaitingContinuation_ covers the gap until the next step_start. DevEco leaves all three
  // false.
  bool openStep_ = false, stepHasContinuationTool_ = false, awaitingContinuation_ = false;
};

}  // namespace

// Anything but an object becomes a null Json, which opencodeDisplayMetadata then leaves out.
Json inputFromToolState(const Json* state) {
  if (!state || !state->is_object()) return Json();
  const Json* input = FindKey(*state, "input");
  if (!input || !input->is_object()) return Json();
  return *input;
}

// A string is returned as it is, without JSON quotes; any other kind is returned as its JSON text.
std::string extractToolOutput(const Json* output) {
  if (!output) return "";
  if (output->is_string()) return output->get<std::string>();
  return MarshalGo(*output);
}

std::string opencodeCommandSummary(const Json& input) {
  const Json* c = input.is_object() ? FindKey(input, "command") : nullptr;
  return c && c->is_string() ? TrimSpace(c->get<std::string>()) : "";
}

std::string opencodePathSummary(const Json& input) {
  if (!input.is_object()) return "";
  // `file_path` is preferred, but a blank or non-string one falls through to `path`.
  for (const char* key : {"file_path", "path"}) {
    const Json* v = FindKey(input, key);
    if (v && v->is_string()) {
      std::string p = TrimSpace(v->get<std::string>());
      if (!p.empty()) return p;
    }
  }
  return "";
}

// The command test comes first, so a tool named "edit" whose input has a non-blank `command` is
// shown as a command. "bash" counts as one even without any command text.
std::string opencodeDisplayKind(std::string_view tool, const Json& input) {
  if (tool == "bash" || !opencodeCommandSummary(input).empty()) return "command";
  if (tool == "edit" || tool == "patch" || tool == "write") return "file_change";
  return "";
}

std::string opencodeCommandDisplayContent(std::string_view tool, const Json& input) {
  std::string cmd = opencodeCommandSummary(input);
  return cmd.empty() ? std::string(tool) : cmd;
}

// For example, tool "read" with file_path "src/a.cpp" and no command gives "read: src/a.cpp"; with
// neither, the title is just "read".
std::string opencodeToolTitle(std::string_view tool, const Json& input) {
  if (std::string cmd = opencodeCommandSummary(input); !cmd.empty()) return cmd;
  if (std::string path = opencodePathSummary(input); !path.empty()) return std::string(tool) + ": " + path;
  return std::string(tool);
}

Json opencodeDisplayMetadata(std::string_view tool, std::string_view callID, const Json& input) {
  Json meta{{"call_id", std::string(callID)}, {"tool", std::string(tool)}};
  if (input.is_object() && !input.empty()) meta["input"] = input;
  return meta;
}

// Pulls lines until the source fails or reports its end with an empty optional. Both ways lead to
// finish(), so events handled before a read error still count in the result.
eventResult processOpencodeEvents(opencodeFlavor flavor, const opencodeLineSource& next, Queue<Message>& messages,
                                  const TraceCallback& trace, const tavix::Logger& logger) {
  eventReader reader(flavor, messages, trace, logger);
  tavix::Error readErr;
  for (;;) {
    auto line = next();
    if (!line) {
      readErr = line.error();
      break;
    }
    if (!*line) break;
    reader.line(**line);
  }
  return reader.finish(readErr);
}

}  // namespace tavix::agent
