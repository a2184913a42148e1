/*
 * Turns the payload records into ordered JSON and back, and puts the envelope around them or takes
 * it off. On the way out a `to_json` overload fills the payload and `EncodeFrame` places it beside
 * the type; on the way in `DecodeFrame` splits the two and leaves the payload as plain JSON, which
 * a `FromJSON` overload reads once the caller knows the record that the type calls for. The two
 * directions report trouble differently: a raw body that does not parse throws out of `to_json`,
 * while reading returns an `Error`. Nothing here keeps state between calls.
 */
#include "daemon/serverlink/ws_frames.h"

#include <exception>

#include "daemon/serverlink/wire_json.h"

namespace tavix::daemon {

using wire::CheckRecordJSON;
using wire::FirstError;
using wire::PutOmitEmpty;

namespace {

// A raw member keeps the order of its own keys; text that is no JSON cannot be
// framed (the encoder reports it).
OrderedJson RawValue(const std::string& text) { return OrderedJson::parse(text); }

}  // namespace

// The order of the assignments is the order of the keys on the wire, so moving a line changes the
// frame's text. Starting from `object()` drops whatever `j` held before.
void to_json(OrderedJson& j, const TaskAvailablePayload& v) {
  j = OrderedJson::object();
  j["runtime_id"] = v.RuntimeID;
  PutOmitEmpty(j, "task_id", v.TaskID);
}

void to_json(OrderedJson& j, const RuntimeRequestAvailablePayload& v) {
  j = OrderedJson::object();
  j["runtime_id"] = v.RuntimeID;
  PutOmitEmpty(j, "kind", v.Kind);
}

void to_json(OrderedJson& j, const RuntimeProfilesChangedPayload& v) {
  j = OrderedJson::object();
  j["workspace_id"] = v.WorkspaceID;
  PutOmitEmpty(j, "runtime_profile_id", v.RuntimeProfileID);
}

void to_json(OrderedJson& j, const ShareConfigChangedPayload& v) {
  j = OrderedJson::object();
  j["workspace_id"] = v.WorkspaceID;
  // Written even when it is 0, unlike the optional members that go through `PutOmitEmpty`.
  j["config_version"] = v.ConfigVersion;
}

void to_json(OrderedJson& j, const RPCRequestPayload& v) {
  j = OrderedJson::object();
  j["request_id"] = v.RequestID;
  j["method"] = v.Method;
  // The body is already JSON text, so it is parsed and set in as a value; assigned as a string,
  // {"a":1} would go out as one quoted string instead of an object. The parse throws on bad text,
  // which `EncodeFrameOf` catches.
  if (!v.Body.empty()) j["body"] = RawValue(v.Body);
  // Only exactly 0 leaves the key out; a negative value would be written as it is.
  if (v.TimeoutMs != 0) j["timeout_ms"] = v.TimeoutMs;
}

void to_json(OrderedJson& j, const RPCResponsePayload& v) {
  j = OrderedJson::object();
  j["request_id"] = v.RequestID;
  j["status"] = v.Status;
  if (!v.Body.empty()) j["body"] = RawValue(v.Body);
  PutOmitEmpty(j, "error", v.Error);
}

void to_json(OrderedJson& j, const NotificationDeliverPayload& v) {
  j = OrderedJson::object();
  PutOmitEmpty(j, "delivery_id", v.DeliveryID);
  j["channel"] = v.Channel;
  j["type"] = v.Type;
  j["wechat_id"] = v.WechatID;
  PutOmitEmpty(j, "openclaw_channel", v.OpenClawChannel);
  j["content"] = v.Content;
  PutOmitEmpty(j, "title", v.Title);
  PutOmitEmpty(j, "link", v.Link);
}

void to_json(OrderedJson& j, const NotificationDeliveryResultPayload& v) {
  j = OrderedJson::object();
  j["delivery_id"] = v.DeliveryID;
  j["channel"] = v.Channel;
  // Written in both cases, so a failed delivery carries an explicit false rather than a missing
  // key.
  j["success"] = v.Success;
  PutOmitEmpty(j, "error", v.Error);
  PutOmitEmpty(j, "output", v.Output);
}

// The check of the whole value comes first, then the keys. The braced list runs every read, left
// to right, before `FirstError` sees the results, so a bad key does not stop the later ones and
// `out` may be partly filled when an error comes back. The other overloads work the same way.
Error FromJSON(const Json& j, TaskAvailablePayload& out) {
  if (Error err = CheckRecordJSON(j, "TaskAvailablePayload")) return err;
  return FirstError({ReadField(j, "runtime_id", out.RuntimeID), ReadField(j, "task_id", out.TaskID)});
}

Error FromJSON(const Json& j, RuntimeRequestAvailablePayload& out) {
  if (Error err = CheckRecordJSON(j, "RuntimeRequestAvailablePayload")) return err;
  return FirstError({ReadField(j, "runtime_id", out.RuntimeID), ReadField(j, "kind", out.Kind)});
}

Error FromJSON(const Json& j, RuntimeProfilesChangedPayload& out) {
  if (Error err = CheckRecordJSON(j, "RuntimeProfilesChangedPayload")) return err;
  return FirstError(
      {ReadField(j, "workspace_id", out.WorkspaceID), ReadField(j, "runtime_profile_id", out.RuntimeProfileID)});
}

Error FromJSON(const Json& j, ShareConfigChangedPayload& out) {
  if (Error err = CheckRecordJSON(j, "ShareConfigChangedPayload")) return err;
  return FirstError({ReadField(j, "workspace_id", out.WorkspaceID), ReadField(j, "config_version", out.ConfigVersion)});
}

// `body` goes through `ReadRaw` into a text member, as it may be JSON of any shape; the other
// members have fixed types.
Error FromJSON(const Json& j, RPCRequestPayload& out) {
  if (Error err = CheckRecordJSON(j, "RPCRequestPayload")) return err;
  return FirstError({ReadField(j, "request_id", out.RequestID), ReadField(j, "method", out.Method),
                     wire::ReadRaw(j, "body", out.Body), ReadField(j, "timeout_ms", out.TimeoutMs)});
}

Error FromJSON(const Json& j, RPCResponsePayload& out) {
  if (Error err = CheckRecordJSON(j, "RPCResponsePayload")) return err;
  return FirstError({ReadField(j, "request_id", out.RequestID), ReadField(j, "status", out.Status),
                     wire::ReadRaw(j, "body", out.Body), ReadField(j, "error", out.Error)});
}

Error FromJSON(const Json& j, NotificationDeliverPayload& out) {
  if (Error err = CheckRecordJSON(j, "NotificationDeliverPayload")) return err;
  return FirstError({ReadField(j, "delivery_id", out.DeliveryID), ReadField(j, "channel", out.Channel),
                     ReadField(j, "type", out.Type), ReadField(j, "wechat_id", out.WechatID),
                     ReadField(j, "openclaw_channel", out.OpenClawChannel), ReadField(j, "content", out.Content),
                     ReadField(j, "title", out.Title), ReadField(j, "link", out.Link)});
}

Error FromJSON(const Json& j, NotificationDeliveryResultPayload& out) {
  if (Error err = CheckRecordJSON(j, "NotificationDeliveryResultPayload")) return err;
  return FirstError({ReadField(j, "delivery_id", out.DeliveryID), ReadField(j, "channel", out.Channel),
                     ReadField(j, "success", out.Success), ReadField(j, "error", out.Error),
                     ReadField(j, "output", out.Output)});
}

// For example, type "daemon:task_available" with a payload holding only runtime_id "r1" gives
// {"type":"daemon:task_available","payload":{"runtime_id":"r1"}}.
Result<std::string> EncodeFrame(std::string_view type, const OrderedJson& payload) {
  OrderedJson frame = OrderedJson::object();
  frame["type"] = type;
  frame["payload"] = payload;
  return MarshalGo(frame);
}

Result<Message> DecodeFrame(std::string_view data) {
  Result<Json> j = ParseJSON(data);
  if (!j) return Fail(j.error());
  // Text such as [1] is valid JSON and passes the parse, but has no keys to look up, so it is
  // turned away here.
  if (!j->is_object()) return Fail(Errorf("json: cannot unmarshal {} into Message", j->type_name()));
  Message m;
  if (Error err = ReadField(*j, "type", m.Type)) return Fail(err);
  // Moves the payload out of the parsed tree instead of copying it. The cast is allowed because
  // `j` is a local, non-const value, and nothing reads that tree afterwards.
  if (const Json* p = FindKey(*j, "payload")) m.Payload = std::move(*const_cast<Json*>(p));
  return m;
}

}  // namespace tavix::daemon
