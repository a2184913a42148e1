/*
 * Runs a WSLink on its own thread against in-process fake servers and checks how it dials, keeps,
 * ends and redials a connection, and how claims and notification results travel over it; two plain
 * tests cover URL building and jitter. Link callbacks write DaemonRecord under its mutex, and the
 * tests read it under the same lock. The link's waits run on a manual clock, so a test waits until
 * the link is asleep before it advances. The usual order is options, StartLink, wait for a
 * connection or frame, act, then StopLink.
 */
#include "daemon/serverlink/ws_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "daemon/serverlink/client.h"
#include "daemon/serverlink/ws_dispatch.h"
#include "daemon/serverlink/ws_notify.h"
#include "daemon/serverlink/ws_rpc.h"
#include "support/captured_log.h"
#include "support/connect_proxy.h"
#include "support/fake_daemon_api.h"
#include "support/fake_ws.h"
#include "support/manual_clock.h"
#include "support/ports.h"
#include "support/temp_home.h"
#include "support/tls_ws_server.h"

#include <filesystem>
#include <fstream>

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeDaemonAPI;
using testsupport::FakeWSEndpoint;
using testsupport::ManualClock;

// The result has trimmed blanks and trailing slashes, a lower-case ws or wss scheme, sorted ids
// and a sorted query. For example c, a, b become runtime_ids=a%2Cb%2Cc. Without ids an old
// runtime_ids stays; with r2 given it is replaced, z=1 survives and the fragment goes.
TEST(TaskWakeupURLTest, MapsSchemePathAndRuntimeIDs) {
  struct Case {
    std::string base;
    std::vector<std::string> ids;
    std::string want;
  } cases[] = {
      {"https://srv.example/base//", {"c", "a", "b"}, "wss://srv.example/base/api/daemon/ws?runtime_ids=a%2Cb%2Cc"},
      {" http://127.0.0.1:8080 ", {}, "ws://127.0.0.1:8080/api/daemon/ws"},
      {"WSS://h/?z=1&runtime_ids=old", {}, "wss://h/api/daemon/ws?runtime_ids=old&z=1"},
      {"ws://h/?z=1&runtime_ids=old#frag", {"r2"}, "ws://h/api/daemon/ws?runtime_ids=r2&z=1"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = taskWakeupURL(c.base, c.ids);
    ASSERT_TRUE(got) << c.base << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.base;
  }
  Result<std::string> ftp = taskWakeupURL("ftp://h", {});
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().Message(), "daemon server URL must use http, https, ws, or wss");
  Result<std::string> bad = taskWakeupURL("http://h:x", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("invalid daemon server URL: ", 0), 0u) << bad.error().Message();
}

TEST(JitterDurationTest, StaysWithinTwentyPercent) {
  EXPECT_EQ(jitterDuration(0s), 0s);
  EXPECT_EQ(jitterDuration(-3s), -3s);
  EXPECT_EQ(jitterDuration(Duration(4)), Duration(4));  // a fifth of it is 0
  std::set<Duration::rep> seen;
  for (int i = 0; i < 500; ++i) {
    Duration d = jitterDuration(10s);
    EXPECT_GE(d, 8s);
    EXPECT_LE(d, 12s);
    seen.insert(d.count());
  }
  // The range check alone would pass for a jitter that returned 10 s each time; 500 draws must
  // give more than 100 distinct values.
  EXPECT_GT(seen.size(), 100u);
}

// What the daemon would do with the link's callbacks, recorded.
struct DaemonRecord {
  std::mutex mu;
  std::condition_variable cleaned;  // the link forgot the acknowledgements
  std::condition_variable acked;    // an acknowledgement was recorded
  std::vector<std::string> acks;
  std::vector<std::string> actions;
  int connected = 0;
  // Counts ended connections as the daemon sees them: the link's clear callback adds one, so tests
  // wait for it to leave 0.
  int cleared = 0;
};

// A link against the fake daemon API with its WebSocket endpoint, run on a thread of
// the fixture's; the runtime set is the fixture's `ids`.
class WSLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoint.Install(api.Server());
    client = NewClient(api.URL());
    client->SetToken("tok-secret");
    client->SetVersion("1.2.3");
  }
  // Also covers a test that returned early from an ASSERT: the thread must be joined before the
  // fixture's members, which the callbacks capture, are destroyed.
  void TearDown() override { StopLink(); }

  WSLinkOptions Options(std::string baseURL = {}) {
    WSLinkOptions o;
    o.serverBaseURL = baseURL.empty() ? api.URL() : baseURL;
    o.headers = [this] { return taskWakeupHeaders(*client); };
    // Returns a copy under the lock, since the link asks from its own thread while a test may call
    // SetIDs.
    o.runtimeIDs = [this] {
      std::lock_guard lock(idsMu);
      return ids;
    };
    o.runtimeSetChanged = runtimeSet;
    o.wakeups = &wakeups;
    // An hour keeps periodic heartbeats out of the tests. The first two heartbeat frames are then
    // the connection's own, one per runtime, and a third can be put down to a nudge.
    o.heartbeatInterval = 1h;
    o.clock = clock;
    o.logger = log.logger;
    o.rpc = &rpc;
    o.dispatcher = &dispatcher;
    o.batchClaimUnsupported = &batchClaimUnsupported;
    o.onConnected = [this] {
      std::lock_guard lock(record.mu);
      ++record.connected;
    };
    // Clears and notifies under one lock, so a waiter that sees `cleared` rise also finds `acks`
    // empty.
    o.clearWSHeartbeatAcks = [this] {
      std::lock_guard lock(record.mu);
      ++record.cleared;
      record.acks.clear();
      record.cleaned.notify_all();
    };
    return o;
  }

  // May be called again within a test, but after StopLink: it replaces the link, and assigning to
  // a thread that is still joinable would terminate the program. The context is set before the
  // thread starts, because the thread passes it to Run.
  void StartLink(WSLinkOptions o) {
    link = std::make_unique<WSLink>(std::move(o));
    std::tie(ctx, cancel) = WithCancel(Context::Background());
    runner = std::thread([this] { link->Run(ctx); });
  }
  void StopLink() {
    // After a join the thread is no longer joinable, so the call in TearDown does nothing when the
    // test already stopped the link.
    if (!runner.joinable()) return;
    cancel();
    runner.join();
  }
  void SetIDs(std::vector<std::string> next) {
    std::lock_guard lock(idsMu);
    ids = std::move(next);
  }

  WSDaemonHooks Hooks() {
    WSDaemonHooks h;
    h.heartbeats = &heartbeats;
    return h;
  }

  FakeDaemonAPI api;
  FakeWSEndpoint endpoint;
  std::shared_ptr<Client> client;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<WakeupSignal> runtimeSet = std::make_shared<WakeupSignal>();
  TaskWakeupQueue wakeups{kTaskWakeupQueueSize};
  testsupport::CapturedLog log;
  wsRPCClient rpc;
  DaemonRecord record;
  // The heartbeats, keeping the acknowledgements and their actions in `record`.
  struct recordingHeartbeats final : wsHeartbeats {
    explicit recordingHeartbeats(DaemonRecord& record) : record(record) {}
    void recordWSHeartbeatAck(const std::string& id) override {
      std::lock_guard lock(record.mu);
      record.acks.push_back(id);
      record.acked.notify_all();
    }
    void handleHeartbeatActions(const std::string& id, const DaemonHeartbeatAckPayload&) override {
      std::lock_guard lock(record.mu);
      record.actions.push_back(id);
    }
    DaemonRecord& record;
  } heartbeats{record};
  WSFrameDispatcher dispatcher{Hooks(), &rpc, log.logger};
  // Starts true so that the first fixture test can see a new connection reset it. Tests that claim
  // set it to false first, as a true flag keeps a claim off both the socket and the batch route.
  std::atomic<bool> batchClaimUnsupported{true};
  std::mutex idsMu;
  // Unsorted, which tells two orders apart: the URL lists rt-a first, the heartbeats follow this
  // list and start with rt-b.
  std::vector<std::string> ids{"rt-b", "rt-a"};

  std::unique_ptr<WSLink> link;
  Context ctx;
  CancelFunc cancel;
  std::thread runner;
};

TEST_F(WSLinkTest, ConnectionCarriesIdentityWakesOnceAndHeartbeatsEachRuntime) {
  endpoint.AckHeartbeats({});
  StartLink(Options());
  ASSERT_TRUE(endpoint.WaitForConnections(1));
  auto hs = endpoint.Handshakes()[0];
  EXPECT_EQ(hs.path, "/api/daemon/ws");
  EXPECT_EQ(hs.raw_query, "runtime_ids=rt-a%2Crt-b");
  EXPECT_EQ(hs.Header("Authorization"), "Bearer tok-secret");
  EXPECT_EQ(hs.Header("X-Client-Platform"), "daemon");
  EXPECT_EQ(hs.Header("X-Client-Version"), "1.2.3");
  EXPECT_NE(hs.Header("X-Client-Capabilities").find("rpc-v1"), std::string::npos);

  Result<taskWakeup> woke = wakeups.Recv(Context::Background());
  ASSERT_TRUE(woke);
  EXPECT_EQ(woke->runtimeID, "");

  auto second = endpoint.WaitForFrame("daemon:heartbeat", 2);
  ASSERT_TRUE(second);
  auto beats = endpoint.Frames("daemon:heartbeat");
  EXPECT_EQ(beats[0].dump(),
            R"({"payload":{"runtime_id":"rt-b","supports_batch_import":true,"supports_notification_delivery_result":true},"type":"daemon:heartbeat"})");
  EXPECT_EQ(beats[1]["payload"]["runtime_id"], "rt-a");

  // Both acknowledgements are recorded and handed to the shared handler.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(record.mu);
      // The dispatcher records an acknowledgement before its actions, so two actions mean both
      // acknowledgements are in. The lock is dropped before each sleep, or the callback could not
      // get in.
      if (record.actions.size() == 2) break;
    }
    std::this_thread::sleep_for(2ms);
  }
  {
    std::lock_guard lock(record.mu);
    EXPECT_EQ(record.acks, (std::vector<std::string>{"rt-b", "rt-a"}));
    EXPECT_EQ(record.connected, 1);
  }
  EXPECT_FALSE(batchClaimUnsupported.load());
  EXPECT_FALSE(wakeups.TryRecv()) << "a connection wakes the claim loop once";

  // The end of the connection forgets the acknowledgements.
  endpoint.DropAll();
  ASSERT_TRUE(endpoint.WaitForEnded(1));
  {
    std::unique_lock lock(record.mu);
    // The predicate matters because the clearing may have happened before this wait began, in
    // which case no further notification comes.
    EXPECT_TRUE(record.cleaned.wait_for(lock, 5s, [&] { return record.cleared > 0; }));
    EXPECT_EQ(record.cleared, 1);
    EXPECT_TRUE(record.acks.empty());
  }
  for (const std::string& line : log.Lines()) EXPECT_EQ(line.find("tok-secret"), std::string::npos) << line;
}

// Timeline on the manual clock: connected at 0, a frame at 30 s, the watch wakes at 60 s and finds
// 30 s left, then wakes at 90 s after 60 s of silence and ends the connection.
TEST_F(WSLinkTest, SilenceOfSixtySecondsEndsTheConnection) {
  StartLink(Options());
  ASSERT_TRUE(endpoint.WaitForConnections(1));
  ASSERT_TRUE(clock->WaitForSleepers(1));
  ASSERT_TRUE(endpoint.WaitForFrame("daemon:heartbeat", 2));
  clock->Advance(30s);
  // A frame at 30 s counts as life; its nudge shows it was read.
  ASSERT_TRUE(endpoint.Push(R"({"type":"daemon:runtime_request_available","payload":{"runtime_id":"rt-a"}})"));
  ASSERT_TRUE(endpoint.WaitForFrame("daemon:heartbeat", 3));
  clock->Advance(30s);
  ASSERT_TRUE(clock->WaitForSleeps(2));
  EXPECT_EQ(clock->Sleeps()[1], 30s) << "the watch waits out the rest from the last frame";
  EXPECT_EQ(endpoint.Ended(), 0u);
  clock->Advance(30s);
  ASSERT_TRUE(endpoint.WaitForEnded(1));
  // The third sleep is the back-off, entered after the failure was logged, so the log can be
  // searched from here.
  ASSERT_TRUE(clock->WaitForSleeps(3));
  bool logged = false;
  for (const std::string& line : log.Lines()) {
    logged |= line.find("polling fallback remains active") != std::string::npos &&
              line.find("no message, ping or pong for 1m0s") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST_F(WSLinkTest, AMessageOverTheReadLimitEndsTheConnectionAndSaysWhy) {
  WSLinkOptions o = Options();
  o.readLimit = 1024;
  StartLink(std::move(o));
  ASSERT_TRUE(endpoint.WaitForFrame("daemon:heartbeat", 2));
  const std::string nudge = R"({"type":"daemon:runtime_request_available","payload":{"runtime_id":"rt-a"}})";
  // Padded to exactly the limit: still read, and the nudge is answered.
  const std::string padded = nudge.substr(0, nudge.size() - 1) + R"(,"pad":")" +
                             std::string(1024 - nudge.size() - 9, 'x') + "\"}";
  // The nudge is 75 bytes. Dropping its last brace leaves 74, the pad key adds 8, the filler 1024
  // - 75 - 9 = 940 and the closing quote and brace 2, which makes 1024.
  ASSERT_EQ(padded.size(), 1024u);
  ASSERT_TRUE(endpoint.Push(padded));
  ASSERT_TRUE(endpoint.WaitForFrame("daemon:heartbeat", 3));
  EXPECT_EQ(endpoint.Ended(), 0u);

  // One more x gives 1025 bytes, the smallest message over the limit.
  ASSERT_TRUE(endpoint.Push(padded.substr(0, padded.size() - 2) + "x\"}"));
  ASSERT_TRUE(endpoint.WaitForEnded(1));
  ASSERT_TRUE(clock->WaitForSleeps(2));  // the liveness watch, then the back-off
  bool warned = false, unavailable = false;
  for (const std::string& line : log.Lines()) {
    warned |= line.rfind("WRN task wakeup websocket closed: server message over the read limit", 0) == 0 &&
              line.find("limit_bytes=1024") != std::string::npos;
    unavailable |= line.find("polling fallback remains active") != std::string::npos &&
                   line.find("message longer than the read limit") != std::string::npos;
  }
  EXPECT_TRUE(warned);
  EXPECT_TRUE(unavailable);
  // The link redials after its back-off, as after any other failure.
  clock->Advance(2s);
  // The first back-off is at most 1.2 s with jitter, so 2 s of clock time is enough to release it.
  EXPECT_TRUE(endpoint.WaitForConnections(2));
}

// Runs the link twice against one TLS server, first without and then with its certificate as extra
// authority; StartLink requires the StopLink in between. In the first round no upgrade request,
// which would carry the bearer token, may get through.
TEST_F(WSLinkTest, SecureConnectionTrustsTheExtraAuthority) {
  const net::TLSIdentity id = testsupport::MakeTestTLSIdentity();
  FakeWSEndpoint secure;
  secure.AckHeartbeats({});
  testsupport::TLSWebSocketServer server(id, secure.Handler());
  const std::string base = "https://127.0.0.1:" + std::to_string(server.Port());

  // Without the authority the certificate is refused and no connection is made.
  StartLink(Options(base));
  ASSERT_TRUE(clock->WaitForSleepers(1));  // the back-off after the failed dial
  StopLink();
  EXPECT_EQ(secure.Handshakes().size(), 0u);
  bool refused = false;
  for (const std::string& line : log.Lines()) {
    refused |= line.find("polling fallback remains active") != std::string::npos &&
               line.find("certificate") != std::string::npos;
  }
  EXPECT_TRUE(refused);

  WSLinkOptions o = Options(base);
  o.extraCAPEM = id.cert_pem;
  StartLink(std::move(o));
  ASSERT_TRUE(secure.WaitForConnections(1));
  EXPECT_EQ(secure.Handshakes()[0].Header("Authorization"), "Bearer tok-secret");
  ASSERT_TRUE(secure.WaitForFrame("daemon:heartbeat", 2));
  // The acknowledgements come back over the secure socket.
  bool acked = false;
  for (int i = 0; i < 500 && !acked; ++i) {
    {
      std::lock_guard lock(record.mu);
      acked = record.acks.size() == 2;
    }
    if (!acked) std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(acked);
  ASSERT_TRUE(secure.Push(R"({"type":"daemon:task_available","payload":{"runtime_id":"rt-a"}})"));
  Result<taskWakeup> first = wakeups.Recv(Context::Background());  // the connection's own
  ASSERT_TRUE(first);
  // Two entries are expected: the first comes from connecting, so reading just one would pass
  // without the pushed frame.
  Result<taskWakeup> pushed = wakeups.Recv(Context::Background());
  ASSERT_TRUE(pushed);
  // Stops here rather than in TearDown, because `server` and `secure` are locals and go first.
  StopLink();
}

TEST_F(WSLinkTest, TheDaemonEnvironmentSendsTheDialThroughItsProxy) {
  testsupport::ConnectProxy proxy;
  const std::string apiURL = api.URL();
  const std::string port = apiURL.substr(apiURL.rfind(':') + 1);
  // The proxy relays any named host to loopback, so this name is never resolved.
  WSLinkOptions o = Options("http://api.invalid:" + port);
  o.env = Env::FromList({"http_proxy=" + proxy.URL("svc:pw")});
  StartLink(std::move(o));
  ASSERT_TRUE(endpoint.WaitForConnections(1));
  StopLink();
  auto reqs = proxy.Requests();
  ASSERT_FALSE(reqs.empty());
  // A tunnel is asked for even though the base URL is plain http, and the name goes to the proxy
  // unresolved.
  EXPECT_EQ(reqs[0].line, "CONNECT api.invalid:" + port + " HTTP/1.1");
  EXPECT_EQ(reqs[0].headers.Get("Proxy-Authorization"), "Basic c3ZjOnB3");
  EXPECT_EQ(endpoint.Handshakes()[0].Header("Authorization"), "Bearer tok-secret");
}

// Nothing listens on the port, so no connection is made and the sleeps on the clock are back-offs
// alone. The base doubles from 1 s, and 32 s is cut to 30 s; the jitter range applies to the cut
// value, so the last waits may lie between 24 s and 36 s.
TEST_F(WSLinkTest, BackoffDoublesToThirtySecondsWithinJitter) {
  StartLink(Options("http://127.0.0.1:" + std::to_string(testsupport::UnusedPort())));
  const std::vector<Duration> schedule = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
  for (std::size_t i = 0; i < schedule.size(); ++i) {
    ASSERT_TRUE(clock->WaitForSleepers(1)) << i;
    Duration got = clock->Sleeps().at(i);
    EXPECT_GE(got, schedule[i] * 4 / 5) << i;
    EXPECT_LE(got, schedule[i] * 6 / 5) << i;
    clock->Advance(got);
    // At i = 0 this waits for the second sleep, i + 2 in total, so the next round does not read
    // the old one.
    ASSERT_TRUE(clock->WaitForSleeps(i + 2)) << i;
  }
}

TEST_F(WSLinkTest, RuntimeSetChangeRedialsAtOnceWithTheNewList) {
  StartLink(Options());
  ASSERT_TRUE(endpoint.WaitForConnections(1));
  SetIDs({"rt-a", "rt-b", "rt-c"});
  runtimeSet->Notify();
  ASSERT_TRUE(endpoint.WaitForConnections(2));
  EXPECT_EQ(endpoint.Handshakes()[1].raw_query, "runtime_ids=rt-a%2Crt-b%2Crt-c");
  // A back-off would show up as a sleep of about 1 s, so sleeps of 60 s alone prove the redial
  // came without one.
  for (Duration d : clock->Sleeps()) EXPECT_EQ(d, 60s) << "only the liveness watch waits";
  for (const std::string& line : log.Lines()) EXPECT_EQ(line.find("unavailable"), std::string::npos) << line;
}

TEST_F(WSLinkTest, RuntimeRequestNudgesAHeartbeatOnlyForItsOwnRuntimes) {
  StartLink(Options());
  ASSERT_TRUE(endpoint.WaitForFrame("daemon:heartbeat", 2));
  // The foreign id goes first: if it caused a heartbeat, that one would be the third frame and
  // fail the check for rt-a.
  ASSERT_TRUE(endpoint.Push(R"({"type":"daemon:runtime_request_available","payload":{"runtime_id":"other"}})"));
  ASSERT_TRUE(endpoint.Push(R"({"type":"daemon:runtime_request_available","payload":{"runtime_id":"rt-a","kind":"x"}})"));
  auto third = endpoint.WaitForFrame("daemon:heartbeat", 3);
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)["payload"]["runtime_id"], "rt-a");
  EXPECT_EQ(endpoint.Frames("daemon:heartbeat").size(), 3u);
}

TEST_F(WSLinkTest, ClaimGoesOverTheSocketOnlyAfterRPCV1) {
  api.QueueTasks({{{"id", "rest-task"}}});
  endpoint.AckHeartbeats({"rpc-v1"});
  endpoint.AnswerCalls("tasks.claim", 200, {{"tasks", {{{"id", "ws-task"}}}}});
  WSClaimDeps deps{&rpc, client.get(), &batchClaimUnsupported, log.logger};
  batchClaimUnsupported = false;

  // No connection yet: REST.
  auto rest = ClaimTasksWSFirst(Context::Background(), deps, "d1", {"rt-a"}, 2);
  ASSERT_TRUE(rest) << rest.error().Message();
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ((*rest)[0]->ID, "rest-task");

  StartLink(Options());
  // The capability arrives with a heartbeat acknowledgement, some time after the connection, so
  // the test polls for it, up to about 2 s, before it claims.
  for (int i = 0; i < 1000 && !rpc.supportsRPCV1(); ++i) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(rpc.supportsRPCV1());
  auto ws = ClaimTasksWSFirst(Context::Background(), deps, "d1", {"rt-a"}, 2);
  ASSERT_TRUE(ws) << ws.error().Message();
  ASSERT_EQ(ws->size(), 1u);
  EXPECT_EQ((*ws)[0]->ID, "ws-task");
  auto call = endpoint.WaitForFrame("daemon:rpc_request");
  ASSERT_TRUE(call);
  EXPECT_EQ((*call)["payload"]["method"], "tasks.claim");
  EXPECT_EQ((*call)["payload"]["timeout_ms"], 5000);
  EXPECT_EQ((*call)["payload"]["body"], Json({{"daemon_id", "d1"}, {"max_tasks", 2}, {"runtime_ids", {"rt-a"}}}));
  // Still one REST call, the one made before the link started, so the second claim stayed on the
  // socket.
  EXPECT_EQ(api.Calls("POST /api/daemon/tasks/claim").size(), 1u);

  // The connection ends: capability gone, claims go back to REST.
  endpoint.DropAll();
  for (int i = 0; i < 1000 && rpc.supportsRPCV1(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(rpc.supportsRPCV1());
}

// The claim's answer as the server wrote it: what a parse would rewrite (member order,
// number forms, escapes) reaches the task's raw members unchanged.
TEST_F(WSLinkTest, ATaskClaimedOverTheSocketKeepsTheServersBytes) {
  // Holds forms that parsing and printing may change: unsorted keys, 1e2, 1.50 and an escaped
  // character; the next text adds an integer too large for 64 bits. A value that went through such
  // a rewrite would fail the equality checks.
  const std::string runtimeConfig = R"({"code_wiki":{"config":{"zeta":1.0,"alpha":1e2,"rate":1.50,"s":"\u003c"}}})";
  const std::string mcpConfig = R"({"mcpServers":{"b":{},"a":{"n":10000000000000000000000}}})";
  const std::string context = R"({"z": 1, "a": 2.50})";
  const std::string task = R"({"id":"ws-task","runtime_id":"rt-a","context":)" + context +
                           R"(,"agent":{"id":"a1","runtime_config":)" + runtimeConfig + R"(,"mcp_config":)" +
                           mcpConfig + "}}";
  endpoint.AckHeartbeats({"rpc-v1"});
  endpoint.OnFrame("daemon:rpc_request", [task](const Json& frame) {
    // The answer member comes before the id, and the payload before the type, so
    // nothing but the frame's own text gives these bytes back.
    const std::string id = frame["payload"].value("request_id", "");
    // Pasted together as text, since building it as Json could rewrite the task's bytes before
    // they were sent.
    return std::vector<std::string>{R"({"payload":{"body":{"tasks":[)" + task + R"(]},"status":200,"request_id":)" +
                                    Json(id).dump() + R"(},"type":"daemon:rpc_response"})"};
  });
  batchClaimUnsupported = false;
  WSClaimDeps deps{&rpc, client.get(), &batchClaimUnsupported, log.logger};
  StartLink(Options());
  {
    std::unique_lock lock(record.mu);
    ASSERT_TRUE(record.acked.wait_for(lock, 5s, [&] { return !record.acks.empty(); }));
  }
  // Checked without polling: the test relies on the capability being set before the same
  // acknowledgement is recorded.
  ASSERT_TRUE(rpc.supportsRPCV1());
  auto got = ClaimTasksWSFirst(Context::Background(), deps, "d1", {"rt-a"}, 1);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  const Task& t = *(*got)[0];
  EXPECT_EQ(t.ID, "ws-task");
  ASSERT_TRUE(t.Agent);
  EXPECT_EQ(t.Agent->RuntimeConfig, runtimeConfig);
  EXPECT_EQ(t.Agent->MCPConfig, mcpConfig);
  EXPECT_EQ(t.Context, context);
  EXPECT_TRUE(api.Calls("POST /api/daemon/tasks/claim").empty()) << "the claim went over the socket";
}

// A call that goes unanswered on a socket that is still open makes the connection
// suspect: no call is sent over it meanwhile (a claim skips its cycle rather than
// claim beside one the server may still work on), and a ping must come back within
// a short wait. A socket that answers nothing, not even the ping, is ended after that
// wait on the link's clock (not the 60 s of read liveness) and the claim loop woken;
// one that answers the ping but not the calls is trusted again, and ended at the
// next unanswered call.
// The read liveness is measured on the steady reading: with the wall clock set an
// hour back, a connection silent for the whole wait is still ended then, not an hour
// later.
TEST_F(WSLinkTest, AWallClockSetBackDoesNotKeepASilentConnection) {
  StartLink(Options());
  ASSERT_TRUE(endpoint.WaitForConnections(1));
  ASSERT_TRUE(clock->WaitForSleepers(1));  // the liveness watch
  // The step comes while the watch sleeps. Measured by wall time, the connection would seem
  // younger than when it began even after the full wait, and it would stay open.
  clock->StepWall(-1h);
  clock->Advance(taskWakeupPongWait);
  std::unique_lock lock(record.mu);
  EXPECT_TRUE(record.cleaned.wait_for(lock, 5s, [&] { return record.cleared >= 1; }));
}

TEST_F(WSLinkTest, AnUnansweredCallHasTheSocketCheckedAndASilentOneEndedAtOnce) {
  struct Case {
    const char* name;
    bool silent;  // the server stops reading: no pong either
  };
  for (const Case& c : {Case{"silent socket", true}, Case{"pongs but no answers", false}}) {
    SCOPED_TRACE(c.name);
    // A client per round, so that suspicion left by one case does not reach the next. Its calls
    // run in real time; the manual clock drives the link's waits.
    wsRPCClient quick(std::chrono::milliseconds(50));
    testsupport::FakeWSEndpoint ep;
    testsupport::FakeDaemonAPI server;
    ep.Install(server.Server());
    WSLinkOptions o = Options(server.URL());
    o.rpc = &quick;
    {
      std::lock_guard lock(record.mu);
      record.cleared = 0;
    }
    StartLink(o);
    ASSERT_TRUE(ep.WaitForFrame("daemon:heartbeat"));
    // Removes the wakeup that connecting brings; the one found at the end must then come from the
    // connection's end.
    while (wakeups.TryRecv()) {
    }
    if (c.silent) ep.StopReadingAfterFrame("daemon:rpc_request");
    // Goes to the client directly instead of through ClaimTasksWSFirst, so no rpc-v1 capability is
    // needed.
    auto call = [&] { return quick.Call(Context::Background(), "tasks.claim", std::chrono::milliseconds(10), nullptr, nullptr); };
    EXPECT_TRUE(Is(call().err, errWSRPCUncertain));
    ASSERT_TRUE(ep.WaitForFrame("daemon:rpc_request", 1));
    if (c.silent) {
      EXPECT_TRUE(quick.suspect());
      // Nothing more goes over the suspect socket.
      EXPECT_TRUE(Is(call().err, errWSRPCSuspect));
      EXPECT_EQ(ep.Frames("daemon:rpc_request").size(), 1u);
      // The check has begun (and the liveness wait it cut short is over) once it is
      // logged; its own wait is then the one sleep on the clock.
      bool checking = false;
      for (int i = 0; i < 500 && !checking; ++i) {
        for (const std::string& l : log.Lines()) checking |= l.find("checking it with a ping") != std::string::npos;
        if (!checking) std::this_thread::sleep_for(10ms);
      }
      ASSERT_TRUE(checking);
      // Waiting for the check's own sleep makes sure that the advance reaches it and not the
      // liveness wait.
      ASSERT_TRUE(clock->WaitForSleepers(1));
      {
        std::lock_guard lock(record.mu);
        EXPECT_EQ(record.cleared, 0) << "ended before its check's wait";
      }
      clock->Advance(kWSSuspectCheckWait);
    } else {
      // The pong clears the suspicion without the clock moving.
      for (int i = 0; i < 500 && quick.suspect(); ++i) std::this_thread::sleep_for(10ms);
      ASSERT_FALSE(quick.suspect());
      // The pong restored trust once; this second unanswered call ends the connection without the
      // clock being advanced.
      EXPECT_TRUE(Is(call().err, errWSRPCUncertain));
      EXPECT_EQ(ep.Frames("daemon:rpc_request").size(), 2u);
    }
    {
      std::unique_lock lock(record.mu);
      EXPECT_TRUE(record.cleaned.wait_for(lock, 5s, [&] { return record.cleared >= 1; })) << "the connection stayed";
    }
    EXPECT_TRUE(wakeups.TryRecv()) << "the claim loop was not woken for its REST claims";
    // `quick`, `ep` and `server` die with this round, so the link must be stopped first.
    StopLink();
  }
}

// The request reached the server before the drop, so the server may already have handed out tasks.
// A REST claim now could take more, hence the error is passed up and rest-task stays queued.
TEST_F(WSLinkTest, ConnectionDroppedAfterTheClaimFrameIsALostAnswerAndNoRESTClaim) {
  api.QueueTasks({{{"id", "rest-task"}}});
  endpoint.AckHeartbeats({"rpc-v1"});
  endpoint.DropAfterFrame("daemon:rpc_request");
  batchClaimUnsupported = false;
  WSClaimDeps deps{&rpc, client.get(), &batchClaimUnsupported, log.logger};
  StartLink(Options());
  for (int i = 0; i < 1000 && !rpc.supportsRPCV1(); ++i) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(rpc.supportsRPCV1());
  auto got = ClaimTasksWSFirst(Context::Background(), deps, "d1", {"rt-a"}, 2);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), errWSRPCUncertain));
  EXPECT_TRUE(ClaimAnswerLost(Context::Background(), got.error()));
  EXPECT_TRUE(api.Calls("POST /api/daemon/tasks/claim").empty());
  bool logged = false;
  for (const std::string& line : log.Lines()) logged |= line.find("ws claim outcome uncertain") != std::string::npos;
  EXPECT_TRUE(logged);
}

// One claim walks through three routes: the socket answers 500, the REST batch route answers 404,
// and the per-runtime route yields legacy-task. The 404 sets the flag, so the second claim goes
// straight to the last route and both counters stay at 1.
TEST_F(WSLinkTest, ErrorAnswersFallBackToRESTAndA404SwitchesToPerRuntimeClaims) {
  endpoint.AckHeartbeats({"rpc-v1"});
  endpoint.AnswerCalls("tasks.claim", 500, nullptr, "claim exploded");
  api.Script("POST /api/daemon/tasks/claim", testsupport::Reply::Status(404, "404 page not found"));
  api.QueueTasks({{{"id", "legacy-task"}, {"runtime_id", "rt-a"}}});
  batchClaimUnsupported = false;
  WSClaimDeps deps{&rpc, client.get(), &batchClaimUnsupported, log.logger};
  StartLink(Options());
  for (int i = 0; i < 1000 && !rpc.supportsRPCV1(); ++i) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(rpc.supportsRPCV1());
  auto got = ClaimTasksWSFirst(Context::Background(), deps, "d1", {"rt-a"}, 1);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0]->ID, "legacy-task");
  EXPECT_TRUE(batchClaimUnsupported.load());
  bool logged = false;
  for (const std::string& line : log.Lines()) {
    logged |= line.find("ws claim failed; falling back to http") != std::string::npos &&
              line.find("claim exploded") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  // While the flag holds, neither the socket nor the batch route is tried.
  auto again = ClaimTasksWSFirst(Context::Background(), deps, "d1", {"rt-a"}, 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(endpoint.Frames("daemon:rpc_request").size(), 1u);
  EXPECT_EQ(api.Calls("POST /api/daemon/tasks/claim").size(), 1u);
}

TEST_F(WSLinkTest, NotificationDeliverRunsTheBridgeProgramAndSendsTheResult) {
  testsupport::TempHome home;
  std::filesystem::create_directories(home.Join("bin"));
  const std::string program = home.Join("bin/openclaw");
  // The temporary stream closes at the end of this statement, which must happen before the program
  // is run. The script writes its arguments one per line to a file in its working directory and
  // prints one word for the result.
  std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > args\necho delivered\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  home.env.Set("PATH", home.Join("bin") + ":/usr/bin:/bin");
  NotificationDelivery delivery{log.logger, home.env, {}};
  WSLinkOptions o = Options();
  o.handleNotification = [&delivery](const Context& c, const Json& p, const wsResultWriter& w) {
    delivery.handle(c, p, w);
  };
  StartLink(std::move(o));
  ASSERT_TRUE(endpoint.WaitForConnections(1));
  ASSERT_TRUE(endpoint.Push(R"({"type":"notification:deliver","payload":{"delivery_id":"dl-1","channel":"openclaw_weixin","type":"text","wechat_id":"wx-9","content":"hello there","title":"T"}})"));
  auto result = endpoint.WaitForFrame("notification:delivery_result");
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["payload"], Json({{"delivery_id", "dl-1"}, {"channel", "openclaw_weixin"}, {"success", true},
                                        {"output", "delivered"}}));
  // The relative name args in the script ends up here, which shows the program was started in this
  // directory.
  std::ifstream argsFile(home.Join(".openclaw/workspace/args"));
  std::string args((std::istreambuf_iterator<char>(argsFile)), std::istreambuf_iterator<char>());
  // The channel openclaw_weixin is passed as openclaw-weixin, and the title does not appear among
  // the arguments.
  EXPECT_EQ(args, "message\nsend\n-t\nwx-9\n-m\nhello there\n--channel\nopenclaw-weixin\n");
  StopLink();  // its delivery threads use `delivery`
}

}  // namespace
}  // namespace tavix::daemon
