/*
 * Turns the output stream of a plugin into calls on the caller's sinks. The scanner cuts the bytes
 * into lines, and each line is decoded into an event and dispatched before the next is looked at,
 * so the first error ends the scan with the earlier events already delivered. A conversation
 * message is worked out from the event's fields at dispatch. The usage record can also be written
 * and read by itself, apart from the stream.
 */
#include "plugins/run_protocol.h"

#include <cstring>
#include <vector>

#include "base/strings.h"

namespace tavix::plugins {

namespace {

// Writes straight into `u`, so an error leaves it partly filled; the parser passes a local that it
// then drops. A null usage is filtered out by the caller and does not reach the object test.
Error readUsage(const Json& object, localRunPluginUsage& u) {
  if (!object.is_object()) return NewError("json: cannot unmarshal " + std::string(object.type_name()) +
                                           " into field \"usage\" of type object");
  for (auto [key, field] : {std::pair<const char*, std::string*>{"provider", &u.Provider}, {"model", &u.Model}}) {
    if (Error err = ReadField(object, key, *field)) return err;
  }
  for (auto [key, field] : {std::pair<const char*, std::int64_t*>{"input_tokens", &u.Tokens.InputTokens},
                            {"output_tokens", &u.Tokens.OutputTokens},
                            {"cache_read_tokens", &u.Tokens.CacheReadTokens},
                            {"cache_write_tokens", &u.Tokens.CacheWriteTokens}}) {
    if (Error err = ReadField(object, key, *field)) return err;
  }
  return {};
}

// A copy of the event's input object with "kind" set.
Json inputWithKind(const Json& input, std::string_view kind) {
  // An absent input is null and becomes an object holding just "kind". A "kind" that the plugin
  // sent itself is overwritten.
  Json out = input.is_object() ? input : Json::object();
  out["kind"] = std::string(kind);
  return out;
}

}  // namespace

void to_json(OrderedJson& j, const localRunPluginUsage& u) {
  j = OrderedJson::object();
  j["provider"] = u.Provider;
  j["model"] = u.Model;
  j["input_tokens"] = u.Tokens.InputTokens;
  j["output_tokens"] = u.Tokens.OutputTokens;
  j["cache_read_tokens"] = u.Tokens.CacheReadTokens;
  j["cache_write_tokens"] = u.Tokens.CacheWriteTokens;
}

Error FromJSON(const Json& j, localRunPluginUsage& out) {
  if (j.is_null()) return {};
  if (!j.is_object()) return NewError("json: cannot unmarshal local run usage: not an object");
  localRunPluginUsage u;
  // The braced list runs all six reads before the loop looks at the first error. They fill the
  // local `u`, so a bad key leaves `out` untouched.
  for (Error err : {ReadField(j, "provider", u.Provider), ReadField(j, "model", u.Model),
                    ReadField(j, "input_tokens", u.Tokens.InputTokens),
                    ReadField(j, "output_tokens", u.Tokens.OutputTokens),
                    ReadField(j, "cache_read_tokens", u.Tokens.CacheReadTokens),
                    ReadField(j, "cache_write_tokens", u.Tokens.CacheWriteTokens)}) {
    if (err) return err;
  }
  out = std::move(u);
  return {};
}

Result<localRunPluginEvent> ParseLocalRunPluginEvent(std::string_view line) {
  auto parsed = ParseJSON(line);
  if (!parsed) return tl::unexpected(parsed.error());
  const Json& j = *parsed;
  if (!j.is_object()) {
    return tl::unexpected(NewError("json: cannot unmarshal " + std::string(j.type_name()) + " into an event object"));
  }
  localRunPluginEvent e;
  for (auto [key, field] : {std::pair<const char*, std::string*>{"event", &e.Event},
                            {"type", &e.Type},
                            {"tool", &e.Tool},
                            {"content", &e.Content},
                            {"output", &e.Output},
                            {"source", &e.Source},
                            {"source_key", &e.SourceKey},
                            {"session_id", &e.SessionID},
                            {"request_id", &e.RequestID},
                            {"mode", &e.Mode}}) {
    if (Error err = ReadField(j, key, *field)) return tl::unexpected(err);
  }
  // A null input counts as absent and leaves e.Input null, which keeps the rule that Input is null
  // or an object.
  if (const Json* input = FindKey(j, "input"); input && !input->is_null()) {
    if (!input->is_object()) {
      return tl::unexpected(NewError("json: cannot unmarshal " + std::string(input->type_name()) +
                                     " into field \"input\" of type object"));
    }
    e.Input = *input;
  }
  if (const Json* usage = FindKey(j, "usage"); usage && !usage->is_null()) {
    localRunPluginUsage u;
    if (Error err = readUsage(*usage, u)) return tl::unexpected(err);
    e.Usage = u;
  }
  return e;
}

std::optional<localRunPluginMessage> localRunPluginEvent::Message() const {
  std::string event = TrimSpace(Event);
  std::string type = TrimSpace(Type);
  // {"event":"plan"} becomes event "message" with type "plan". {"event":"plan","type":"text"} is
  // not rewritten, so the next test drops it.
  if ((event == "plan" || event == "question") && type.empty()) {
    type = event;
    event = "message";
  }
  // An empty event name passes as a message, so {"type":"text"} alone is enough.
  if (event != "message" && !event.empty()) return std::nullopt;
  localRunPluginMessage m;
  m.Content = Content;
  m.Source = Source;
  m.SourceKey = SourceKey;
  // Tool and Output are not carried over for these two types.
  if (type == "plan" || type == "question") {
    m.Type = "text";
    m.Input = inputWithKind(Input, type == "plan" ? "localrun_proposed_plan" : "user_input_request");
    return m;
  }
  static const char* const kPassed[] = {"text", "error", "final", "thinking", "tool_use", "user_input", "tool_result"};
  for (const char* t : kPassed) {
    if (type == t) {
      m.Type = type;
      m.Tool = Tool;
      m.Input = Input;
      m.Output = Output;
      return m;
    }
  }
  // An unknown type is not an error: the line yields no message, but its usage is still reported.
  return std::nullopt;
}

namespace {

Error handleLine(std::string_view raw, const PluginEventSinks& sinks) {
  std::string line = TrimSpace(raw);
  if (line.empty()) return {};
  auto event = ParseLocalRunPluginEvent(line);
  if (!event) return Wrap(event.error(), "parse localrun plugin event");
  // Reported before the hand-off branch, so the session id is delivered even when the hand-off
  // then fails.
  if (sinks.session && !TrimSpace(event->SessionID).empty()) sinks.session(event->SessionID);
  // A hand-off event ends here; a message or usage on the same line is not dispatched.
  if (event->Event == "handoff_ready") {
    if (!sinks.handoff) return NewError("provider emitted handoff_ready without negotiated v2 native_plan_handoff");
    return sinks.handoff(*event);
  }
  if (sinks.message) {
    if (auto m = event->Message()) sinks.message(std::move(*m));
  }
  if (sinks.usage && event->Usage) sinks.usage(*event->Usage);
  return {};
}

}  // namespace

Error scanLocalRunPluginEvents(const PluginOutputRead& read, const PluginEventSinks& sinks) {
  std::string pending;
  std::vector<char> buf(kPluginEventLineStart);
  for (;;) {
    auto n = read(buf.data(), buf.size());
    if (!n) return Wrap(n.error(), "read localrun plugin events");
    if (*n == 0) break;
    pending.append(buf.data(), *n);
    std::size_t start = 0;
    for (;;) {
      std::size_t nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      // The view points into `pending`, so the handled lines may be erased only after the inner
      // loop is done with them.
      std::string_view line(pending.data() + start, nl - start);
      if (line.size() > kPluginEventLineLimit) return NewError("read localrun plugin events: token too long");
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (Error err = handleLine(line, sinks)) return err;
      start = nl + 1;
    }
    pending.erase(0, start);
    // Bounds a line whose newline has not come yet; without this a stream with no newline would
    // grow `pending` without end.
    if (pending.size() > kPluginEventLineLimit) return NewError("read localrun plugin events: token too long");
  }
  // The last line counts even without a closing newline.
  if (!pending.empty()) {
    std::string_view line(pending);
    if (line.back() == '\r') line.remove_suffix(1);
    return handleLine(line, sinks);
  }
  return {};
}

}  // namespace tavix::plugins
