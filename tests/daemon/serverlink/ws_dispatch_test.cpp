/*
 * Feeds raw text frames to a WSFrameDispatcher and checks which recorded callback, queue entry,
 * log line or capability change comes out, then runs wsRPCClient calls against a scripted peer.
 * Harness attaches a sender to its client once, so the generation 1 that Dispatch stamps names the
 * current connection until a test attaches again. Callback effects share one ordered list of
 * strings, so a case checks order as well as presence. The call test answers from a second thread,
 * which it joins before the client goes away.
 */
#include "daemon/serverlink/ws_dispatch.h"

#include <gtest/gtest.h>

#include "daemon/serverlink/ws_rpc.h"
#include "support/captured_log.h"

namespace tavix::daemon {
namespace {

// The dispatcher with every hook recording what it was asked; long work runs inline.
struct Harness {
  // Members initialise in declaration order, so `dispatcher` must stay the last one: it takes the
  // log, the client and hooks pointing at the two recorders, which must exist by then.
  Harness() : dispatcher(Hooks(), &rpc, log.logger) {
    rpc.attach([](std::string data) -> Result<wsOutboundPtr> { return std::make_shared<wsOutbound>(data); });
  }
  WSDaemonHooks Hooks() {
    WSDaemonHooks h;
    h.workspaces = &workspaces;
    h.heartbeats = &heartbeats;
    h.refreshShareConfig = [this] { calls.push_back("share"); };
    return h;
  }
  // Builds the targets afresh for each frame, with generation 1, the number of the attach made in
  // the constructor. A test that attaches again therefore keeps sending frames as the old
  // connection.
  void Dispatch(std::string_view frame) {
    WSFrameTargets t;
    t.wakeups = &wakeups;
    t.nudges = &nudges;
    t.generation = 1;
    t.onNotification = [this](const Json& p) { calls.push_back("notify:" + p.dump()); };
    dispatcher.dispatchTaskWakeupFrame(frame, t);
  }
  std::size_t Wakeups() {
    std::size_t n = 0;
    while (wakeups.TryRecv()) ++n;
    return n;
  }
  bool LogHas(std::string_view text) const {
    for (const std::string& line : log.Lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  testsupport::CapturedLog log;
  wsRPCClient rpc;
  std::vector<std::string> calls;
  // The runtime index and the heartbeats, recording each call in `calls`.
  struct recordingWorkspaces final : wsWorkspaces {
    explicit recordingWorkspaces(std::vector<std::string>& calls) : calls(calls) {}
    void handleRuntimeGone(const std::string& id) override { calls.push_back("gone:" + id); }
    void workspacesChanged() override { calls.push_back("workspaces"); }
    // Returning an error lets the table see both the call and the log line for a failed refresh.
    Error refreshWorkspaceRuntimeProfiles(const std::string& ws) override {
      calls.push_back("profiles:" + ws);
      return NewError("refresh broke");
    }
    std::vector<std::string>& calls;
  } workspaces{calls};
  struct recordingHeartbeats final : wsHeartbeats {
    explicit recordingHeartbeats(std::vector<std::string>& calls) : calls(calls) {}
    void recordWSHeartbeatAck(const std::string& id) override { calls.push_back("ack:" + id); }
    void handleHeartbeatActions(const std::string& id, const DaemonHeartbeatAckPayload&) override {
      calls.push_back("actions:" + id);
    }
    std::vector<std::string>& calls;
  } heartbeats{calls};
  TaskWakeupQueue wakeups{kTaskWakeupQueueSize};
  Queue<std::string> nudges{64};
  WSFrameDispatcher dispatcher;
};

// Absent and null payloads differ by type: task_available wakes for either but rejects an array,
// while share_config_changed takes null and rejects an absent payload. An acknowledgement for r1
// yields ack then actions, whereas one with runtime_gone yields just gone:r1, and an empty
// runtime_id yields nothing.
TEST(WSDispatchTest, EachFrameTypeReachesItsEffect) {
  struct Case {
    std::string frame;
    std::vector<std::string> calls;
    std::size_t wakeups = 0;
    std::string log{};  // a debug line that must appear, if any
  } cases[] = {
      {R"({"type":"daemon:task_available"})", {}, 1},
      {R"({"type":"daemon:task_available","payload":null})", {}, 1},
      {R"({"type":"daemon:task_available","payload":{"runtime_id":"r1","task_id":"t"}})", {}, 1, "task wakeup received"},
      {R"({"type":"daemon:task_available","payload":[1]})", {}, 0, "task wakeup websocket invalid payload"},
      {R"({"type":"daemon:workspaces_changed"})", {"workspaces"}},
      {R"({"type":"daemon:share_config_changed","payload":{"workspace_id":"w1"}})", {"share"}},
      {R"({"type":"daemon:share_config_changed","payload":null})", {"share"}},
      {R"({"type":"daemon:share_config_changed"})", {}, 0, "share config refresh invalid payload"},
      {R"({"type":"daemon:runtime_profiles_changed","payload":{"workspace_id":"w1","runtime_profile_id":"p"}})",
       {"profiles:w1"}, 0, "runtime profile refresh websocket hint failed"},
      {R"({"type":"daemon:runtime_profiles_changed","payload":{}})", {}, 0,
       "runtime profile refresh websocket missing workspace_id"},
      {R"({"type":"notification:deliver","payload":{"wechat_id":"w"}})", {R"(notify:{"wechat_id":"w"})"}},
      {R"({"type":"daemon:heartbeat_ack","payload":{"runtime_id":"r1"}})", {"ack:r1", "actions:r1"}},
      {R"({"type":"daemon:heartbeat_ack","payload":{"runtime_id":""}})", {}},
      {R"({"type":"daemon:heartbeat_ack","payload":{"runtime_id":"r1","runtime_gone":true,"server_capabilities":["rpc-v1"]}})",
       {"gone:r1"}},
      {R"({"type":"daemon:heartbeat_ack"})", {}, 0, "ws heartbeat ack invalid payload"},
      {R"({"type":"daemon:rpc_response","payload":"x"})", {}, 0, "ws rpc response invalid payload"},
      {R"({"type":"daemon:heartbeat","payload":{}})", {}},
      {R"({"type":"something:else","payload":{}})", {}},
      {R"(not json)", {}, 0, "task wakeup websocket invalid message"},
      {R"({"type":7})", {}, 0, "task wakeup websocket invalid message"},
  };
  for (const Case& c : cases) {
    // A fresh harness per frame keeps calls, queued wakeups and log lines of one case out of the
    // next.
    Harness h;
    h.Dispatch(c.frame);
    EXPECT_EQ(h.calls, c.calls) << c.frame;
    EXPECT_EQ(h.Wakeups(), c.wakeups) << c.frame;
    if (!c.log.empty()) {
      EXPECT_TRUE(h.LogHas(c.log)) << c.frame;
    }
    // Holds even for the runtime_gone frame, which lists rpc-v1: a runtime that is gone must not
    // switch the capability on.
    EXPECT_FALSE(h.rpc.supportsRPCV1()) << c.frame;
  }
}

TEST(WSDispatchTest, RPCV1IsEnabledOnlyByAnExactCapabilityOnTheCurrentConnection) {
  Harness h;
  h.Dispatch(R"({"type":"daemon:heartbeat_ack","payload":{"runtime_id":"r1","server_capabilities":["RPC-V1"]}})");
  EXPECT_FALSE(h.rpc.supportsRPCV1());
  h.Dispatch(R"({"type":"daemon:heartbeat_ack","payload":{"runtime_id":"r1","server_capabilities":["x","rpc-v1"]}})");
  EXPECT_TRUE(h.rpc.supportsRPCV1());
  // A newer connection: an acknowledgement of the old one (generation 1) changes nothing.
  h.rpc.attach([](std::string d) -> Result<wsOutboundPtr> { return std::make_shared<wsOutbound>(d); });
  h.Dispatch(R"({"type":"daemon:heartbeat_ack","payload":{"runtime_id":"r1","server_capabilities":["rpc-v1"]}})");
  // The capability was true before the second attach, so this shows two things: attaching cleared
  // it, and the generation 1 frame did not set it again.
  EXPECT_FALSE(h.rpc.supportsRPCV1());
}

TEST(WSDispatchTest, RuntimeRequestNudgesItsRuntime) {
  Harness h;
  h.Dispatch(R"({"type":"daemon:runtime_request_available","payload":{"runtime_id":"r2","kind":"k"}})");
  h.Dispatch(R"({"type":"daemon:runtime_request_available","payload":{}})");
  EXPECT_EQ(h.nudges.TryRecv().value_or(""), "r2");
  // Two frames were sent but one nudge was queued, since the frame without a runtime_id adds none.
  EXPECT_FALSE(h.nudges.TryRecv());
}

TEST(WSRPCTest, CallOutcomes) {
  struct Case {
    std::string name;
    // What the fake connection does with the request frame.
    std::function<void(wsRPCClient&, const Json& frame, const wsOutboundPtr& out)> server;
    // Call waits longer than this value: with -1950 ms it reports a timeout after 50 ms, so the
    // client adds 2 s of its own. The negative value makes the deadline come quickly in the cases
    // without an answer.
    Duration serverTimeout;
    int wantStatus;
    std::string wantErr;
  } cases[] = {
      {"answer 200 without body",
       [](wsRPCClient& rpc, const Json& f, const wsOutboundPtr& o) {
         // Marking the frame as being written is what separates the last two outcomes: at the
         // deadline an unmarked frame is reported as a timeout with no active connection, a marked
         // one as uncertain.
         o->beginWrite();
         rpc.deliver(f["payload"]["request_id"], 200, "", "");
       },
       std::chrono::seconds(5), 200, ""},
      {"answer 503 without error",
       [](wsRPCClient& rpc, const Json& f, const wsOutboundPtr& o) {
         o->beginWrite();
         rpc.deliver(f["payload"]["request_id"], 503, "", "");
       },
       std::chrono::seconds(5), 503, "ws rpc status 503"},
      {"answer for another id is dropped; still queued at the deadline",
       [](wsRPCClient& rpc, const Json&, const wsOutboundPtr&) { rpc.deliver("nope", 200, "", ""); },
       -std::chrono::milliseconds(1950), 0, "ws rpc: timeout after 50ms: ws rpc: no active connection"},
      {"written and then nothing",
       [](wsRPCClient&, const Json&, const wsOutboundPtr& o) { o->beginWrite(); },
       -std::chrono::milliseconds(1950), 0, "ws rpc: sent but outcome unknown (connection lost)"},
  };
  for (const Case& c : cases) {
    wsRPCClient rpc;
    std::thread server;
    rpc.attach([&](std::string data) -> Result<wsOutboundPtr> {
      auto out = std::make_shared<wsOutbound>(data);
      Json frame = Json::parse(data);
      // The answer comes from another thread because Call is still inside this sender. The frame
      // and `out` are copied in, while the client and the case are held by reference and must
      // outlive the thread.
      server = std::thread([&rpc, &c, frame, out] { c.server(rpc, frame, out); });
      return out;
    });
    auto res = rpc.Call(Context::Background(), "m", c.serverTimeout, nullptr, nullptr);
    server.join();
    EXPECT_EQ(res.status, c.wantStatus) << c.name;
    EXPECT_EQ(res.err ? res.err.Message() : "", c.wantErr) << c.name;
  }
  wsRPCClient detached;
  EXPECT_TRUE(Is(detached.Call(Context::Background(), "m", std::chrono::seconds(1), nullptr, nullptr).err,
                 errWSRPCUnavailable));
}

}  // namespace
}  // namespace tavix::daemon
