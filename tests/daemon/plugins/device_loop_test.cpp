#include "daemon/plugins/device_loop.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/fs.h"
#include "base/uuid.h"
#include "cli/config_file.h"
#include "plugins/archive.h"
#include "plugins/store.h"
#include "support/fake_server.h"
#include "support/plugin_fixture.h"
#include "support/temp_home.h"

namespace tavix::daemon {
namespace {

using testsupport::FakeServer;
using testsupport::RecordedRequest;
using testsupport::Reply;

const std::string kBase = "/api/capabilities/plugin-marketplace";
const std::string kOp1 = "0b8a0c4e-6f57-4a3c-9d2e-1f0a7c9b1a01";
const std::string kOp2 = "0b8a0c4e-6f57-4a3c-9d2e-1f0a7c9b1a02";
const std::string kOp3 = "0b8a0c4e-6f57-4a3c-9d2e-1f0a7c9b1a03";
const std::string kLease1 = "5d7e2f10-0000-4000-8000-00000000000a";
const std::string kLease2 = "5d7e2f10-0000-4000-8000-00000000000b";
const std::string kLease3 = "5d7e2f10-0000-4000-8000-00000000000c";

std::string reportPath(const std::string& op) { return kBase + "/operations/" + op + "/report"; }

class DeviceLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cli::CLIConfig cfg;
    cfg.Token = "tvx_test_token";
    cfg.ServerURL = server.URL();
    ASSERT_FALSE(cli::SaveCLIConfigForInstance(home.env, "", "", cfg));
    testsupport::writeFixturePlugin(home.Join("src/acme"), "acme", "1.0.0", R"({"type":"text","content":"hi"})");
    package = testsupport::packFixturePlugin(home.Join("src/acme"));
    ASSERT_FALSE(package.empty());
    digest = plugins::Digest(package);
    server.On("POST", kBase + "/devices/heartbeat", Reply::JSON(200, {{"device_id", "dev-1"}}));
    server.On("POST", kBase + "/operations/*", Reply::JSON(200, Json::object()));
    server.On("GET", kBase + "/artifacts/art-1/download", Reply::Status(200, package));
  }

  // The target names `source` as where the package comes from (an installing action
  // ignores it); an uninstall names what the server believes is installed.
  Json op(const std::string& id, const std::string& action, const std::string& lease, const std::string& name = "acme",
          std::string source = "https://elsewhere.example") {
    return {{"operation",
             {{"id", id},
              {"action", action},
              {"replace_local", false},
              {"artifact_id", "art-1"},
              {"target",
               {{"name", name}, {"version", "1.0.0"}, {"release_id", "rel-1"}, {"sha256", digest},
                {"source", source}}},
              {"lease_token", lease}}}};
  }

  void claims(std::vector<Json> ops) {
    std::vector<Reply> replies;
    for (auto& o : ops) replies.push_back(Reply::JSON(200, o));
    replies.push_back(Reply::JSON(200, {{"operation", nullptr}}));
    server.OnSequence("POST", kBase + "/devices/dev-1/claim", replies);
  }

  PluginDeviceSettings settings() {
    PluginDeviceSettings s;
    s.env = home.env;
    s.serverBaseURL = server.URL();
    s.deviceName = "test-mac";
    s.cliVersion = "1.2.3";
    s.tick = std::chrono::seconds(30);  // cycles here come from operations ending
    s.leaseInterval = std::chrono::seconds(30);
    return s;
  }

  // Runs the loop until `done` holds (checked as reports arrive) or a safety time-out.
  void runUntil(const std::function<bool()>& done) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::jthread loop([&, ctx = ctx] { pluginMarketplaceLoop(settings(), ctx); });
    for (int i = 0; i < 600 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
    loop.join();
  }

  std::vector<Json> reports(const std::string& op) {
    std::vector<Json> out;
    for (const RecordedRequest& r : server.RequestsTo("POST", reportPath(op))) out.push_back(r.JSONBody());
    return out;
  }
  bool finished(const std::string& op) {
    auto rs = reports(op);
    return !rs.empty() && rs.back().value("phase", "") == "complete";
  }
  plugins::Manager store() { return *plugins::NewManager(home.env, "", "", "1.2.3"); }
  std::string journal(const std::string& op) {
    return JoinPath(home.Join(".tavix/localrun-marketplace/operations"), op + ".json");
  }

  testsupport::TempHome home;
  FakeServer server;
  std::string package, digest;
};

TEST_F(DeviceLoopTest, InstallCheckAndUninstallReportUnderTheirLeases) {
  claims({
      op("not-a-uuid", "install", kLease1),                  // dropped: id is no UUID
      op("{" + kOp1 + "}", "install", kLease1),              // dropped: not the canonical form
      op(kOp1, "install", "lease"),                          // dropped: lease is no UUID
      op(kOp1, "install", kLease1),
      op(kOp2, "check", kLease2),
      op(kOp3, "uninstall", kLease3, "acme", server.URL()),
  });
  runUntil([&] { return finished(kOp3); });

  auto heartbeats = server.RequestsTo("POST", kBase + "/devices/heartbeat");
  ASSERT_FALSE(heartbeats.empty());
  Json hb = heartbeats.front().JSONBody();
  EXPECT_EQ(hb["actions"], Json::array({"check", "install", "upgrade", "uninstall"}));
  EXPECT_TRUE(ParseUUID(hb["instance_id"].get<std::string>()));
  EXPECT_EQ(hb["device_name"], "test-mac");
  EXPECT_EQ(hb["profile"], "default");
  EXPECT_EQ(hb["cli_version"], "1.2.3");
  EXPECT_EQ(hb["protocol"], "localrun-plugins-v1");
  EXPECT_EQ(heartbeats.front().Header("Authorization"), "Bearer tvx_test_token");
  std::string instance = hb["instance_id"];
  auto device = ReadFile(home.Join(".tavix/localrun-marketplace/device.json"));
  ASSERT_TRUE(device);
  EXPECT_EQ(*device, "\"" + instance + "\"");
  // The inventory after the install carries the plugin, without local paths.
  bool sawInstalled = false;
  for (const auto& h : heartbeats) {
    Json body = h.JSONBody();
    for (const auto& rec : body["inventory"]) {
      if (rec.value("name", "") == "acme") {
        sawInstalled = true;
        EXPECT_FALSE(rec.contains("manifest_path"));
      }
    }
  }
  EXPECT_TRUE(sawInstalled);

  // Nothing was reported for the dropped operations.
  for (const auto& r : server.Requests()) {
    if (r.path.find("/operations/") != std::string::npos) {
      EXPECT_TRUE(r.path == reportPath(kOp1) || r.path == reportPath(kOp2) || r.path == reportPath(kOp3)) << r.path;
    }
  }

  struct Want {
    std::string op, lease, firstPhase;
  };
  for (const Want& w : {Want{kOp1, kLease1, "downloading"}, Want{kOp2, kLease2, "downloading"},
                        Want{kOp3, kLease3, "uninstalling"}}) {
    auto rs = reports(w.op);
    ASSERT_GE(rs.size(), 2u) << w.op;
    EXPECT_EQ(rs.front()["status"], "running");
    EXPECT_EQ(rs.front()["phase"], w.firstPhase);
    for (const auto& r : rs) {
      EXPECT_EQ(r["lease_token"], w.lease);
      EXPECT_EQ(r["instance_id"], instance);
    }
    EXPECT_EQ(rs.back()["status"], "completed") << rs.back().dump();
    EXPECT_EQ(rs.back()["error"], "");
    EXPECT_EQ(rs.back()["result"]["name"], "acme");
    // The journal holds the final report as sent.
    auto stored = ReadFile(journal(w.op));
    ASSERT_TRUE(stored) << w.op;
    EXPECT_EQ(ParseJSON(*stored)->at("status"), "completed");
    EXPECT_EQ(ParseJSON(*stored)->at("lease_token"), w.lease);
  }
  // Installing reported preparation's phases between the first and the final report.
  EXPECT_GT(reports(kOp1).size(), 2u);
  // The install's source is this daemon's server, whatever the operation said.
  EXPECT_EQ(reports(kOp1).back()["result"]["source"], server.URL());
  EXPECT_EQ(reports(kOp1).back()["result"]["version"], "1.0.0");
  // Uninstalling left nothing installed.
  auto left = store().Installed();
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

TEST_F(DeviceLoopTest, RefusesUnsafeTargetsAndSameNameLocalPlugins) {
  // A directory install of acme: an install without takeover must not replace it.
  testsupport::writeFixturePlugin(home.Join(".tavix/localrun-providers/acme"), "acme", "0.9.0", "");
  claims({op(kOp1, "install", kLease1, "../acme"), op(kOp2, "install", kLease2), op(kOp3, "check", kLease3)});
  runUntil([&] { return finished(kOp3); });

  EXPECT_EQ(reports(kOp1).back()["status"], "failed");
  EXPECT_EQ(reports(kOp1).back()["error"], "invalid or built-in plugin name");
  EXPECT_EQ(reports(kOp2).back()["status"], "failed");
  EXPECT_EQ(reports(kOp2).back()["error"], "local plugin exists; explicitly choose marketplace takeover");
  EXPECT_EQ(reports(kOp3).back()["status"], "completed") << reports(kOp3).back().dump();
  auto left = store().Installed();
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
  // The local plugin is reported with source "local" and its manifest's version.
  Json inv = server.RequestsTo("POST", kBase + "/devices/heartbeat").front().JSONBody()["inventory"];
  ASSERT_EQ(inv.size(), 1u);
  EXPECT_EQ(inv[0]["name"], "acme");
  EXPECT_EQ(inv[0]["source"], "local");
  EXPECT_EQ(inv[0]["version"], "0.9.0");
}

// The daemon stops while the final report is on its way: the journal keeps it, and
// when the server hands the operation out again after the restart, with a new lease,
// the stored outcome is reported under that lease instead of installing again.
TEST_F(DeviceLoopTest, OutcomeLostInFlightIsReplayedFromTheJournalWithTheNewLease) {
  claims({op(kOp1, "install", kLease1)});
  server.OnHandler("POST", reportPath(kOp1), [](const net::ServerRequest& req) {
    auto body = ParseJSON(req.body);
    if (body && body->value("phase", "") == "complete") return testsupport::Answer(Reply::Hang(), req);
    return testsupport::Answer(Reply::JSON(200, Json::object()), req);
  });
  runUntil([&] { return finished(kOp1); });  // "killed" with the final report unanswered
  ASSERT_TRUE(PathExists(journal(kOp1)));
  auto downloads = server.RequestsTo("GET", kBase + "/artifacts/art-1/download").size();
  auto before = reports(kOp1).size();

  server.On("POST", reportPath(kOp1), Reply::JSON(200, Json::object()));
  claims({op(kOp1, "install", kLease2)});
  runUntil([&] { return reports(kOp1).size() > before; });
  auto rs = reports(kOp1);
  ASSERT_EQ(rs.size(), before + 1);  // one report, the final one
  EXPECT_EQ(rs.back()["lease_token"], kLease2);
  EXPECT_EQ(rs.back()["status"], "completed");
  EXPECT_EQ(rs.back()["phase"], "complete");
  EXPECT_EQ(server.RequestsTo("GET", kBase + "/artifacts/art-1/download").size(), downloads);
}

// Stopped in the middle of an operation, before any outcome: after the restart the
// operation handed out again runs from the start under its new lease.
TEST_F(DeviceLoopTest, InterruptedOperationRunsAgainAfterRestart) {
  claims({op(kOp1, "install", kLease1)});
  server.On("GET", kBase + "/artifacts/art-1/download", Reply::Hang());
  runUntil([&] { return server.RequestsTo("GET", kBase + "/artifacts/art-1/download").size() == 1; });
  EXPECT_FALSE(PathExists(journal(kOp1)));

  server.On("GET", kBase + "/artifacts/art-1/download", Reply::Status(200, package));
  claims({op(kOp1, "install", kLease2)});
  runUntil([&] { return finished(kOp1); });
  auto rs = reports(kOp1);
  EXPECT_EQ(rs.back()["lease_token"], kLease2);
  EXPECT_EQ(rs.back()["status"], "completed") << rs.back().dump();
  EXPECT_TRUE(PathExists(journal(kOp1)));
  auto installed = store().Installed();
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->count("acme"), 1u);
}

// A long operation keeps its lease with repeated reports while heartbeats go on, and
// no second operation is claimed until it ends.
TEST_F(DeviceLoopTest, BusyLoopKeepsHeartbeatsAndLeaseButClaimsNothingMore) {
  claims({op(kOp1, "install", kLease1), op(kOp2, "install", kLease2)});
  server.On("GET", kBase + "/artifacts/art-1/download", Reply::Hang());
  auto [ctx, cancel] = WithCancel(Context::Background());
  PluginDeviceSettings s = settings();
  s.tick = std::chrono::milliseconds(50);
  s.leaseInterval = std::chrono::milliseconds(50);
  std::jthread loop([&, ctx = ctx] { pluginMarketplaceLoop(s, ctx); });
  EXPECT_TRUE(server.WaitForRequests("POST", reportPath(kOp1), 4, std::chrono::seconds(30)));
  EXPECT_TRUE(server.WaitForRequests("POST", kBase + "/devices/heartbeat", 4, std::chrono::seconds(30)));
  cancel();
  loop.join();
  EXPECT_EQ(server.RequestsTo("POST", kBase + "/devices/dev-1/claim").size(), 1u);
  EXPECT_TRUE(server.RequestsTo("POST", reportPath(kOp2)).empty());
  for (const Json& r : reports(kOp1)) {
    EXPECT_EQ(r["status"], "running");
    EXPECT_EQ(r["lease_token"], kLease1);
  }
  EXPECT_FALSE(PathExists(journal(kOp1)));  // the daemon's own stop is no outcome
}

TEST_F(DeviceLoopTest, NoTokenMeansNothingIsSent) {
  ASSERT_FALSE(cli::SaveCLIConfigForInstance(home.env, "", "", cli::CLIConfig{}));
  claims({});
  auto [ctx, cancel] = WithCancel(Context::Background());
  PluginDeviceSettings s = settings();
  s.tick = std::chrono::milliseconds(20);
  std::jthread loop([&, ctx = ctx] { pluginMarketplaceLoop(s, ctx); });
  // The device id is made before the first cycle; a few cycles later still nothing.
  for (int i = 0; i < 200 && !PathExists(home.Join(".tavix/localrun-marketplace/device.json")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  cancel();
  loop.join();
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(DeviceLoopTest, DeviceIDThatIsNoUUIDIsReplaced) {
  ASSERT_FALSE(plugins::WriteJSON(home.Join(".tavix/localrun-marketplace/device.json"), OrderedJson("../x")));
  claims({});
  runUntil([&] { return !server.RequestsTo("POST", kBase + "/devices/heartbeat").empty(); });
  std::string id = server.RequestsTo("POST", kBase + "/devices/heartbeat").front().JSONBody()["instance_id"];
  EXPECT_TRUE(ParseUUID(id));
  EXPECT_EQ(id.size(), 36u);
}

}  // namespace
}  // namespace tavix::daemon
