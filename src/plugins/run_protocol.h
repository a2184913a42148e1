// The events a provider plugin writes on its standard output, one JSON object per
// line, and what the command line makes of them: conversation messages, token usage
// and the agent's own session ids.
//
// The reader knows nothing of reporters: it hands each message and usage snapshot to
// the sinks it is given, so the local-run adapter decides where they go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/token_usage.h"

namespace tavix::plugins {

// One token-usage snapshot of a provider and model: what a plugin's event carries and
// what a local run reports (the local run's usage reporter takes this record as it is,
// under the name localrun::localCLIUsage). In a plugin's event every key is optional,
// unknown keys are ignored, and a key of the wrong JSON type fails the line; in the
// body a local run sends every key is always written (to_json).
struct localRunPluginUsage {
  std::string Provider;  // "provider"
  std::string Model;     // "model"
  // "input_tokens", "output_tokens", "cache_read_tokens", "cache_write_tokens"
  TokenUsage Tokens;
};
// Every key, in the order above.
void to_json(OrderedJson& j, const localRunPluginUsage& u);
// A stored snapshot: null leaves `out` as it is; anything but an object fails.
Error FromJSON(const Json& j, localRunPluginUsage& out);

// One conversation item as the plugin protocol defines it; the fields are those of a
// local run's message (type, tool, content, input object, output, source, source key).
struct localRunPluginMessage {
  std::string Type;
  std::string Tool;
  std::string Content;
  Json Input;  // null or an object
  std::string Output;
  std::string Source;
  std::string SourceKey;
};

struct localRunPluginEvent {
  std::string Event;      // "event"
  std::string Type;       // "type"
  std::string Tool;       // "tool"
  std::string Content;    // "content"
  Json Input;             // "input" (an object, or null when absent)
  std::string Output;     // "output"
  std::string Source;     // "source"
  std::string SourceKey;  // "source_key"
  std::string SessionID;  // "session_id"
  std::string RequestID;  // "request_id"
  std::string Mode;       // "mode"
  std::optional<localRunPluginUsage> Usage;  // "usage"

  // The message this event stands for, or nothing. "event" and "type" are trimmed;
  // "plan" and "question" events without a type count as messages of that type, which
  // become "text" messages whose input carries "kind" ("localrun_proposed_plan" or
  // "user_input_request").
  std::optional<localRunPluginMessage> Message() const;
};

// Decodes one (trimmed, non-blank) line.
Result<localRunPluginEvent> ParseLocalRunPluginEvent(std::string_view line);

inline constexpr std::size_t kPluginEventLineStart = 64 * 1024;
inline constexpr std::size_t kPluginEventLineLimit = 4 * 1024 * 1024;

struct PluginEventSinks {
  std::function<void(localRunPluginMessage)> message;            // may be empty
  std::function<void(const localRunPluginUsage&)> usage;         // may be empty
  std::function<void(const std::string&)> session;               // may be empty
  // Answers a "handoff_ready" event; empty means hand-off was not negotiated, and the
  // event then stops the reading with an error.
  std::function<Error(const localRunPluginEvent&)> handoff;
};

// Splits a byte stream into event lines and dispatches each; `read` fills the buffer
// and returns the count, 0 at the end of the stream, or an error. Reading stops at the
// first malformed line, a line over 4 MiB, a hand-off that is not allowed or that
// fails, and a read error ("read localrun plugin events: %w").
using PluginOutputRead = std::function<Result<std::size_t>(char* buf, std::size_t n)>;
Error scanLocalRunPluginEvents(const PluginOutputRead& read, const PluginEventSinks& sinks);

}  // namespace tavix::plugins
