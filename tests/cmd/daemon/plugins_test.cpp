// The daemon's plugin device loop in the built executable: the daemon announces its
// device, carries out a queued plugin install and reports it under the operation's
// lease; killed in the middle it carries the operation out again when the server
// hands it out after the restart, and killed with its final report unanswered it
// answers the next hand-out from its journal, under the new lease, without
// installing again.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/uuid.h"
#include "cmd/daemon_task_fixture.h"
#include "plugins/archive.h"
#include "support/plugin_fixture.h"

namespace tavix::cmd::testing {
namespace {

const std::string kMarket = "/api/capabilities/plugin-marketplace";
const std::string kOp = "3c1f8a52-7d0e-4b6a-9a41-5e2d7c8b9f10";
const std::string kDownload = kMarket + "/artifacts/art-1/download";
const std::string kReport = kMarket + "/operations/" + kOp + "/report";

class DaemonPluginsTest : public DaemonTaskBinaryTest {
 protected:
  void SetUp() override {
    DaemonTaskBinaryTest::SetUp();
    if (HasFatalFailure()) return;
    testsupport::writeFixturePlugin(home.Join("src/acme"), "acme", "1.0.0", "");
    package = testsupport::packFixturePlugin(home.Join("src/acme"));
    ASSERT_FALSE(package.empty());
    server().On("POST", kMarket + "/devices/heartbeat", Reply::JSON(200, {{"device_id", "dev-1"}}));
  }

  testsupport::FakeServer& server() { return api.Server(); }

  // The server hands out the install once under `lease`, then nothing.
  void queueInstall(const std::string& lease) {
    Json op = {{"id", kOp},
               {"action", "install"},
               {"replace_local", false},
               {"artifact_id", "art-1"},
               {"target", {{"name", "acme"}, {"version", "1.0.0"}, {"release_id", "rel-1"},
                           {"sha256", plugins::Digest(package)}, {"source", ""}}},
               {"lease_token", lease}};
    server().OnSequence("POST", kMarket + "/devices/dev-1/claim",
                        {Reply::JSON(200, {{"operation", op}}), Reply::JSON(200, {{"operation", nullptr}})});
  }

  std::vector<Json> reports() {
    std::vector<Json> out;
    for (const auto& r : server().RequestsTo("POST", kReport)) out.push_back(r.JSONBody());
    return out;
  }
  bool waitForReport(const std::function<bool(const Json&)>& match) {
    for (int i = 0; i < 1200; ++i) {
      for (const Json& r : reports()) {
        if (match(r)) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no such report\n" << daemonLog();
    return false;
  }
  void killForeground() {
    (void)foreground->Signal(SIGKILL);
    (void)foreground->Wait(Context::Background());
    foreground.reset();
  }
  std::string journal() const { return file("localrun-marketplace/operations/" + kOp + ".json"); }

  std::string package;
};

TEST_F(DaemonPluginsTest, KilledMidOperationRedoesItAndALostOutcomeIsReplayedUnderTheNewLease) {
  const std::string lease1 = "9a0b1c2d-0000-4000-8000-000000000001";
  const std::string lease2 = "9a0b1c2d-0000-4000-8000-000000000002";
  const std::string lease3 = "9a0b1c2d-0000-4000-8000-000000000003";

  // 1. The download never answers; the daemon is killed in the middle of the install.
  queueInstall(lease1);
  server().On("GET", kDownload, Reply::Hang());
  startForeground();
  ASSERT_TRUE(server().WaitForRequest("GET", kDownload, kStep)) << daemonLog();
  Json hb = server().RequestsTo("POST", kMarket + "/devices/heartbeat").front().JSONBody();
  EXPECT_TRUE(ParseUUID(hb.value("instance_id", "")));
  EXPECT_EQ(hb.value("protocol", ""), "localrun-plugins-v1");
  ASSERT_TRUE(waitForReport([&](const Json& r) { return r.value("lease_token", "") == lease1; }));
  killForeground();
  EXPECT_FALSE(PathExists(journal()));

  // 2. Handed out again with a new lease, it runs from the start; its final report
  // stays unanswered and the daemon is killed again.
  queueInstall(lease2);
  server().On("GET", kDownload, Reply::Status(200, package));
  server().OnHandler("POST", kReport, [](const net::ServerRequest& req) {
    auto body = ParseJSON(req.body);
    bool final = body && body->value("phase", "") == "complete";
    return testsupport::Answer(final ? Reply::Hang() : Reply::JSON(200, Json::object()), req);
  });
  startForeground();
  ASSERT_TRUE(waitForReport([&](const Json& r) {
    return r.value("lease_token", "") == lease2 && r.value("phase", "") == "complete";
  }));
  Json final2 = reports().back();
  EXPECT_EQ(final2.value("status", ""), "completed") << final2.dump();
  EXPECT_EQ(final2["result"].value("source", ""), api.URL());
  auto stored = ReadFile(journal());
  ASSERT_TRUE(stored) << daemonLog();
  killForeground();
  const std::size_t downloads = server().RequestsTo("GET", kDownload).size();

  // 3. Handed out a third time: the journal's outcome goes out under the new lease,
  // and nothing is downloaded or installed again.
  queueInstall(lease3);
  server().On("POST", kReport, Reply::JSON(200, Json::object()));
  startForeground();
  ASSERT_TRUE(waitForReport([&](const Json& r) { return r.value("lease_token", "") == lease3; }));
  std::vector<Json> third;
  for (const Json& r : reports()) {
    if (r.value("lease_token", "") == lease3) third.push_back(r);
  }
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].value("status", ""), "completed");
  EXPECT_EQ(third[0].value("phase", ""), "complete");
  EXPECT_EQ(third[0]["result"], final2["result"]);
  EXPECT_EQ(server().RequestsTo("GET", kDownload).size(), downloads);
  auto stopped = stopForeground();
  ASSERT_TRUE(stopped);
}

// Store files that are no regular files: each is refused at once, so the loop neither
// aborts the daemon nor holds up its stop. The device is announced whenever its id can
// be had: a link to /dev/zero in place of device.json is replaced by a new random id,
// while a FIFO there cannot be replaced and is reported in the log.
TEST_F(DaemonPluginsTest, StoreFilesThatAreNoRegularFilesNeitherAbortNorHoldUpTheLoop) {
  struct Case {
    const char* file;
    bool fifo;  // else a link to /dev/zero
    bool announced;
  };
  const Case cases[] = {
      {"device.json", true, false},
      {"device.json", false, true},
      {"installed.json", true, true},
      {"installed.json", false, true},
  };
  const std::string heartbeat = kMarket + "/devices/heartbeat";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.fifo ? " as a FIFO" : " as a link to /dev/zero"));
    std::filesystem::remove_all(file("localrun-marketplace"));
    (void)::unlink(file("daemon.log").c_str());
    ASSERT_FALSE(MkdirAll(file("localrun-marketplace"), 0700));
    std::string path = file(std::string("localrun-marketplace/") + c.file);
    ASSERT_EQ(c.fifo ? ::mkfifo(path.c_str(), 0600) : ::symlink("/dev/zero", path.c_str()), 0);
    const std::size_t before = server().RequestsTo("POST", heartbeat).size();

    startForeground();
    if (c.announced) {
      ASSERT_TRUE(server().WaitForRequests("POST", heartbeat, before + 1, kStep)) << daemonLog();
      std::string id = server().RequestsTo("POST", heartbeat).back().JSONBody().value("instance_id", "");
      EXPECT_TRUE(ParseUUID(id)) << id;
      EXPECT_EQ(id.size() > 14 ? id[14] : ' ', '4') << "a random id, not a time-ordered one: " << id;
    } else {
      bool logged = false;
      for (int i = 0; i < 600 && !logged; ++i) {
        logged = Contains(daemonLog(), "plugin device id unavailable");
        if (!logged) std::this_thread::sleep_for(50ms);
      }
      EXPECT_TRUE(logged) << daemonLog();
      EXPECT_TRUE(Contains(daemonLog(), "not a regular file")) << daemonLog();
    }
    auto stopped = stopForeground();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->exitCode, 0) << daemonLog();
    foreground.reset();
  }
}

}  // namespace
}  // namespace tavix::cmd::testing
