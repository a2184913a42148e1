// The frames of the daemon's WebSocket: every message is one JSON envelope of a type
// and a payload. The daemon writes compact JSON with the envelope keys "type" then
// "payload" and the payload keys in the order of the records below; reading ignores
// keys a record does not name.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace tavix::daemon {

// Frame types.
inline constexpr std::string_view kFrameHeartbeat = "daemon:heartbeat";
inline constexpr std::string_view kFrameHeartbeatAck = "daemon:heartbeat_ack";
inline constexpr std::string_view kFrameRPCRequest = "daemon:rpc_request";
inline constexpr std::string_view kFrameRPCResponse = "daemon:rpc_response";
inline constexpr std::string_view kFrameTaskAvailable = "daemon:task_available";
inline constexpr std::string_view kFrameRuntimeRequestAvailable = "daemon:runtime_request_available";
inline constexpr std::string_view kFrameWorkspacesChanged = "daemon:workspaces_changed";
inline constexpr std::string_view kFrameShareConfigChanged = "daemon:share_config_changed";
inline constexpr std::string_view kFrameRuntimeProfilesChanged = "daemon:runtime_profiles_changed";
inline constexpr std::string_view kFrameNotificationDeliver = "notification:deliver";
inline constexpr std::string_view kFrameNotificationDeliveryResult = "notification:delivery_result";

// The envelope. `Payload` is absent when the frame had no "payload" key (a null
// payload is a null value).
struct Message {
  std::string Type;
  std::optional<Json> Payload;
};

struct TaskAvailablePayload {
  std::string RuntimeID;
  std::string TaskID;  // omitted when empty
};

struct RuntimeRequestAvailablePayload {
  std::string RuntimeID;
  std::string Kind;  // omitted when empty
};

struct RuntimeProfilesChangedPayload {
  std::string WorkspaceID;
  std::string RuntimeProfileID;  // omitted when empty
};

struct ShareConfigChangedPayload {
  std::string WorkspaceID;
  std::int64_t ConfigVersion = 0;
};

struct RPCRequestPayload {
  std::string RequestID;
  std::string Method;
  std::string Body;  // raw JSON text; omitted when empty
  std::int64_t TimeoutMs = 0;  // omitted when 0
};

struct RPCResponsePayload {
  std::string RequestID;
  int Status = 0;
  std::string Body;   // raw JSON text; omitted when empty
  std::string Error;  // omitted when empty
};

struct NotificationDeliverPayload {
  std::string DeliveryID;  // omitted when empty
  std::string Channel;
  std::string Type;
  std::string WechatID;
  std::string OpenClawChannel;  // omitted when empty
  std::string Content;
  std::string Title;  // omitted when empty
  std::string Link;   // omitted when empty
};

struct NotificationDeliveryResultPayload {
  std::string DeliveryID;
  std::string Channel;
  bool Success = false;
  std::string Error;   // omitted when empty
  std::string Output;  // omitted when empty
};

void to_json(OrderedJson& j, const TaskAvailablePayload& v);
void to_json(OrderedJson& j, const RuntimeRequestAvailablePayload& v);
void to_json(OrderedJson& j, const RuntimeProfilesChangedPayload& v);
void to_json(OrderedJson& j, const ShareConfigChangedPayload& v);
void to_json(OrderedJson& j, const RPCRequestPayload& v);
void to_json(OrderedJson& j, const RPCResponsePayload& v);
void to_json(OrderedJson& j, const NotificationDeliverPayload& v);
void to_json(OrderedJson& j, const NotificationDeliveryResultPayload& v);

Error FromJSON(const Json& j, TaskAvailablePayload& out);
Error FromJSON(const Json& j, RuntimeRequestAvailablePayload& out);
Error FromJSON(const Json& j, RuntimeProfilesChangedPayload& out);
Error FromJSON(const Json& j, ShareConfigChangedPayload& out);
Error FromJSON(const Json& j, RPCRequestPayload& out);
Error FromJSON(const Json& j, RPCResponsePayload& out);
Error FromJSON(const Json& j, NotificationDeliverPayload& out);
Error FromJSON(const Json& j, NotificationDeliveryResultPayload& out);

// {"type":...,"payload":...} in compact form. A payload that cannot be written (a raw
// body that is no JSON, say) is an error.
Result<std::string> EncodeFrame(std::string_view type, const OrderedJson& payload);
// The same from a payload record; a raw body that is no JSON is an error.
template <class Payload>
Result<std::string> EncodeFrameOf(std::string_view type, const Payload& payload) {
  OrderedJson j;
  try {
    to_json(j, payload);
  } catch (const std::exception& e) {
    return Fail(Errorf("encode {} payload: {}", type, e.what()));
  }
  return EncodeFrame(type, j);
}

// Reads the envelope: one JSON object whose "type" is a string.
Result<Message> DecodeFrame(std::string_view data);

// Decodes a payload text into a record. An absent payload is an error ("missing
// payload"); null leaves the record empty.
template <class Payload>
Error DecodePayload(const std::optional<Json>& payload, Payload& out) {
  if (!payload) return NewError("missing payload");
  return FromJSON(*payload, out);
}

}  // namespace tavix::daemon
