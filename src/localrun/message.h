// One captured conversation item of a local run or discussion, the narrow server
// verbs the local-run machinery calls, and the retrying POST that carries a message.
//
// Producers (provider adapters, plugins, the discussion controller) build a
// localCLIMessage and hand it to the reporter (reporter.h); what the reporter cannot
// deliver lands in the spool (spool.h), which re-sends it with the same POST.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "cli/api_client.h"

namespace tavix::localrun {

// One conversation item. Every field is text except Input, an object of named values
// (tool arguments, or descriptive keys such as "kind") or null.
struct localCLIMessage {
  std::string Type;       // "tool_use", "tool_result", "text", "final", "user_input", ...
  std::string Tool;       // tool name of a tool call or result
  std::string Content;    // the item's text
  Json Input;             // null or an object
  std::string Output;     // a tool's output
  std::string Source;     // who produced the item; "local-run" when the reporter numbers it
  std::string SourceKey;  // identifies the item across re-sends; one spool file per key
};

// Keys in the order type, tool, content, input, output, source, source_key; `type` is
// always written, every other key only when it is not empty (Input: not null and not
// an empty object).
void to_json(OrderedJson& j, const localCLIMessage& m);
// Unknown keys are ignored, missing ones keep their defaults; a member of the wrong
// type fails the decode.
Error FromJSON(const Json& j, localCLIMessage& out);

// The server's reply to a posted message.
struct localDiscussionMessageResponse {
  std::string ID;  // "id"
  std::int64_t Seq = 0;  // "seq"
  std::string Role;  // "role"
  std::string Kind;  // "kind"
  std::string Content;  // "content"
};
Error FromJSON(const Json& j, localDiscussionMessageResponse& out);

// The POST verb of the API client, all the reporter and the spool sync need of it.
class localRunMessagePoster {
 public:
  virtual ~localRunMessagePoster() = default;
  virtual Error PostJSON(const Context& ctx, std::string_view path, const OrderedJson& body,
                         cli::DecodeInto out) const = 0;
};

// The PUT verb of the API client, all the usage reporter needs of it.
class localRunUsagePutter {
 public:
  virtual ~localRunUsagePutter() = default;
  virtual Error PutJSON(const Context& ctx, std::string_view path, const OrderedJson& body,
                        cli::DecodeInto out) const = 0;
};

// The PATCH verb of the API client, with which a sync delivers a spooled final status.
class localRunRecordPatcher {
 public:
  virtual ~localRunRecordPatcher() = default;
  virtual Error PatchJSON(const Context& ctx, std::string_view path, const OrderedJson& body,
                          cli::DecodeInto out) const = 0;
};

// The command line's REST client behind the verbs above.
class apiClientVerbs : public localRunMessagePoster, public localRunUsagePutter, public localRunRecordPatcher {
 public:
  explicit apiClientVerbs(std::shared_ptr<const cli::APIClient> client) : client_(std::move(client)) {}
  Error PostJSON(const Context& ctx, std::string_view path, const OrderedJson& body,
                 cli::DecodeInto out) const override;
  Error PutJSON(const Context& ctx, std::string_view path, const OrderedJson& body,
                cli::DecodeInto out) const override;
  Error PatchJSON(const Context& ctx, std::string_view path, const OrderedJson& body,
                  cli::DecodeInto out) const override;
  const cli::APIClient& Client() const { return *client_; }

 private:
  std::shared_ptr<const cli::APIClient> client_;
};

// The waits between POST tries: 0.5 s, 1.5 s and 3 s, so a message gets four tries.
const std::vector<Duration>& localRunMessageRetryBackoffs();
// Every try of a message POST has this deadline of its own.
inline constexpr Duration kLocalRunMessageTryTimeout = std::chrono::seconds(10);

// "/api/local-runs/{run id}/messages" and "/api/local-run-discussions/{id}/messages",
// the id escaped as one path segment.
std::string localRunMessagesPath(std::string_view runID);
std::string localDiscussionMessagesPath(std::string_view discussionID);

// POSTs the message to `path` with up to backoffs.size() + 1 tries, each under its
// own 10 s deadline below `ctx`; between tries it waits the next backoff, or returns
// ctx's error when ctx ends first. Every failure is retried whatever its kind, and a
// reply that does not decode into `reply` (when given) counts as a failed try. With
// no poster: "local run message client is nil".
Error postLocalRunMessageWithRetryResult(const Context& ctx, const localRunMessagePoster* poster,
                                         std::string_view path,
                                         const std::vector<Duration>& backoffs,
                                         const localCLIMessage& message,
                                         localDiscussionMessageResponse* reply);

// A copy of `input` in which every text value is replaced by its redacted form
// (redact::Text), nested objects and lists included: tool inputs carry credentials
// inside argument lists, env objects and edit lists too. Other values are copied as
// they are; null gives null. Adapters apply it to tool inputs before posting.
Json redactInputMap(const Json& input);

}  // namespace tavix::localrun
