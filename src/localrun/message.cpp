/*
 * Converts messages and replies to and from JSON, forwards the server verbs to the API client, and
 * posts a message with retries. The posting function depends only on the narrow poster interface.
 * Redaction is a separate step that posting does not perform, so callers must apply it to tool
 * inputs beforehand.
 */
#include "localrun/message.h"

#include <utility>

#include "cli/path_segment.h"
#include "redact/redact.h"

namespace tavix::localrun {

void to_json(OrderedJson& j, const localCLIMessage& m) {
  j = OrderedJson::object();
  j["type"] = m.Type;
  if (!m.Tool.empty()) j["tool"] = m.Tool;
  if (!m.Content.empty()) j["content"] = m.Content;
  if (!m.Input.is_null() && !(m.Input.is_object() && m.Input.empty())) j["input"] = OrderedJson(m.Input);
  if (!m.Output.empty()) j["output"] = m.Output;
  if (!m.Source.empty()) j["source"] = m.Source;
  if (!m.SourceKey.empty()) j["source_key"] = m.SourceKey;
}

Error FromJSON(const Json& j, localCLIMessage& out) {
  // A JSON null succeeds and leaves the target as it was.
  if (j.is_null()) return {};
  if (!j.is_object()) return NewError("json: cannot unmarshal local run message: not an object");
  localCLIMessage m;
  // Fields are read into a local record and the first error in this order is returned, so a failed
  // decode never leaves the target half filled.
  for (Error err : {ReadField(j, "type", m.Type), ReadField(j, "tool", m.Tool),
                    ReadField(j, "content", m.Content), ReadField(j, "input", m.Input),
                    ReadField(j, "output", m.Output), ReadField(j, "source", m.Source),
                    ReadField(j, "source_key", m.SourceKey)}) {
    if (err) return err;
  }
  // A missing input stays null, which is allowed; a list or a plain text is refused.
  if (!m.Input.is_null() && !m.Input.is_object()) {
    return NewError("json: cannot unmarshal local run message input: not an object");
  }
  out = std::move(m);
  return {};
}

Error FromJSON(const Json& j, localDiscussionMessageResponse& out) {
  if (j.is_null()) return {};
  if (!j.is_object()) return NewError("json: cannot unmarshal local run message reply: not an object");
  localDiscussionMessageResponse r;
  for (Error err : {ReadField(j, "id", r.ID), ReadField(j, "seq", r.Seq), ReadField(j, "role", r.Role),
                    ReadField(j, "kind", r.Kind), ReadField(j, "content", r.Content)}) {
    if (err) return err;
  }
  out = std::move(r);
  return {};
}

Error apiClientVerbs::PostJSON(const Context& ctx, std::string_view path, const OrderedJson& body,
                               cli::DecodeInto out) const {
  // The client pointer is used without a check, so the object must be built with a non-null
  // client.
  return client_->PostJSON(ctx, path, body, out);
}

Error apiClientVerbs::PutJSON(const Context& ctx, std::string_view path, const OrderedJson& body,
                              cli::DecodeInto out) const {
  return client_->PutJSON(ctx, path, body, out);
}

Error apiClientVerbs::PatchJSON(const Context& ctx, std::string_view path, const OrderedJson& body,
                                cli::DecodeInto out) const {
  return client_->PatchJSON(ctx, path, body, out);
}

const std::vector<Duration>& localRunMessageRetryBackoffs() {
  using std::chrono::milliseconds;
  static const std::vector<Duration> backoffs{milliseconds(500), milliseconds(1500), milliseconds(3000)};
  return backoffs;
}

std::string localRunMessagesPath(std::string_view runID) {
  return "/api/local-runs/" + cli::pathSegment(runID) + "/messages";
}

std::string localDiscussionMessagesPath(std::string_view discussionID) {
  return "/api/local-run-discussions/" + cli::pathSegment(discussionID) + "/messages";
}

Error postLocalRunMessageWithRetryResult(const Context& ctx, const localRunMessagePoster* poster,
                                         std::string_view path,
                                         const std::vector<Duration>& backoffs,
                                         const localCLIMessage& message,
                                         localDiscussionMessageResponse* reply) {
  if (!poster) return NewError("local run message client is nil");
  // Serialized once, so each try sends the same body with the same source key.
  OrderedJson body = message;
  Error last;
  // The bound is inclusive because the first try has no wait before it. With waits of 0.5, 1.5 and
  // 3 s there are four tries, about 45 s at worst: 40 s of deadlines plus 5 s of waiting.
  for (std::size_t attempt = 0; attempt <= backoffs.size(); ++attempt) {
    if (attempt > 0) {
      // When the wait is cut short, the context's error replaces that of the last try.
      if (Error err = SleepContext(ctx, backoffs[attempt - 1])) return err;
    }
    // A new record for each try keeps fields of a partly decoded reply out of the next one; the
    // caller's reply is written only on success.
    localDiscussionMessageResponse fresh;
    auto [tryCtx, cancel] = WithTimeout(ctx, kLocalRunMessageTryTimeout);
    last = reply ? poster->PostJSON(tryCtx, path, body, &fresh) : poster->PostJSON(tryCtx, path, body, {});
    cancel();
    if (!last) {
      if (reply) *reply = std::move(fresh);
      return {};
    }
  }
  return last;
}

Json redactInputMap(const Json& input) {
  if (input.is_string()) return redact::Text(input.get_ref<const std::string&>());
  if (input.is_object()) {
    Json out = Json::object();
    // Keys are copied unchanged and only values are redacted, so in {"env": {"K": "v"}} just "v"
    // goes through redaction. The recursion goes as deep as the input is nested.
    for (auto it = input.begin(); it != input.end(); ++it) out[it.key()] = redactInputMap(it.value());
    return out;
  }
  if (input.is_array()) {
    Json out = Json::array();
    for (const Json& v : input) out.push_back(redactInputMap(v));
    return out;
  }
  return input;
}

}  // namespace tavix::localrun
