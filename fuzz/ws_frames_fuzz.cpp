// Random bytes as WebSocket frames: the envelope decoder, every payload decoder and
// the dispatcher with its whole table must take anything without crashing,
// hanging or leaking, whatever the server sends.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "daemon/serverlink/heartbeat.h"
#include "daemon/serverlink/ws_dispatch.h"
#include "daemon/serverlink/ws_frames.h"
#include "daemon/serverlink/ws_rpc.h"

using namespace tavix;
using namespace tavix::daemon;

namespace {

// Runs each input down two paths: the raw text goes through the dispatcher, and then, if the
// envelope decodes, its payload is tried as every type listed below, whatever kind the frame
// names. The RPC client, hooks and dispatcher are built on the first input and shared by all later
// ones, while the queues and targets are new each time. Decode errors are dropped, since a refused
// payload is an ordinary outcome here.
template <class Payload>
void Decode(const Message& m) {
  Payload p;
  (void)DecodePayload(m.Payload, p);
}

// The daemon's side of the frames, doing nothing.
struct idleWorkspaces : wsWorkspaces {
  void handleRuntimeGone(const std::string&) override {}
  void workspacesChanged() override {}
  Error refreshWorkspaceRuntimeProfiles(const std::string&) override { return {}; }
};
struct idleHeartbeats : wsHeartbeats {
  void recordWSHeartbeatAck(const std::string&) override {}
  void handleHeartbeatActions(const std::string&, const DaemonHeartbeatAckPayload&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static wsRPCClient rpc;
  // Being static, the attach runs once, and every input's targets carry the generation it
  // returned. The writer only wraps the frame in an outbound object, so no socket is needed.
  static const std::uint64_t generation =
      rpc.attach([](std::string frame) -> Result<wsOutboundPtr> { return std::make_shared<wsOutbound>(frame); });
  static WSDaemonHooks hooks = [] {
    // The hooks hold plain pointers to these two, so they must outlive the lambda that fills the
    // hooks.
    static idleWorkspaces workspaces;
    static idleHeartbeats heartbeats;
    WSDaemonHooks h;
    h.workspaces = &workspaces;
    h.heartbeats = &heartbeats;
    h.refreshShareConfig = [] {};
    return h;
  }();
  static WSFrameDispatcher dispatcher(hooks, &rpc, Logger());

  std::string_view text(reinterpret_cast<const char*>(data), size);
  // New queues per input keep entries left by one input from filling them for the next, so a
  // finding depends less on what ran before.
  TaskWakeupQueue wakeups(kTaskWakeupQueueSize);
  Queue<std::string> nudges(64);
  WSFrameTargets targets;
  targets.wakeups = &wakeups;
  targets.nudges = &nudges;
  targets.generation = generation;
  targets.onNotification = [](const Json&) {};
  dispatcher.dispatchTaskWakeupFrame(text, targets);

  if (Result<Message> m = DecodeFrame(text)) {
    Decode<TaskAvailablePayload>(*m);
    Decode<RuntimeRequestAvailablePayload>(*m);
    Decode<RuntimeProfilesChangedPayload>(*m);
    Decode<ShareConfigChangedPayload>(*m);
    Decode<RPCRequestPayload>(*m);
    Decode<RPCResponsePayload>(*m);
    Decode<NotificationDeliverPayload>(*m);
    Decode<NotificationDeliveryResultPayload>(*m);
    Decode<DaemonHeartbeatAckPayload>(*m);
    // What decodes must encode again.
    RPCResponsePayload resp;
    // DecodePayload returns an error, so the negation means success: only a payload that decoded
    // is encoded again.
    if (!DecodePayload(m->Payload, resp)) (void)EncodeFrameOf(kFrameRPCResponse, resp);
  }
  return 0;
}
