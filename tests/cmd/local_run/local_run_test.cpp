// `tavix local-run sync-pending` through the built executable: spooled messages of
// earlier runs reach the server once each, and the exit status says whether any are
// left.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "cmd/built_binary.h"
#include "localrun/spool.h"
#include "support/fake_server.h"
#include "support/temp_home.h"

namespace tavix {
namespace {

using testsupport::Reply;

// The key goes into both the text and SourceKey, so a request body shows which message it carries:
// spooled("a1") says "said a1" under source_key "a1". Content has to be built before the key is
// moved out.
localrun::localCLIMessage spooled(std::string key) {
  localrun::localCLIMessage m;
  m.Type = "text";
  m.Content = "said " + key;
  m.Source = "claude";
  m.SourceKey = std::move(key);
  return m;
}

// The handler stands in for the message endpoint and keeps the count of deliveries, while the
// built executable works on the same spool directory that the test fills through `spool`.
class LocalRunSyncPendingTest : public ::testing::Test {
 protected:
  LocalRunSyncPendingTest() : spool(home.Join(".tavix/local-run-spool")) {
    server.OnHandler("POST", "/api/local-runs/*", [this](const net::ServerRequest& req) {
      auto body = ParseJSON(req.body);
      // A body that does not parse counts under an empty key, so it shows up as an unexpected
      // entry in the final map comparison.
      const std::string key = body ? body->value("source_key", "") : "";
      std::lock_guard lk(mu);
      if (rejectRunB && req.path == "/api/local-runs/run-B/messages") {
        return net::ServerResponse::Text(503, "{\"error\":\"busy\"}");
      }
      // Counting comes after the refusal, so a message answered with 503 leaves no entry and still
      // ends at 1 once it is taken later.
      ++accepted[req.path + " " + key];
      return net::ServerResponse::Text(201, "{\"id\":\"m-" + key + "\"}");
    });
  }

  cmd::testing::RunResult syncPending(const std::string& serverURL) {
    ProcessSpec spec;
    spec.args = {"local-run", "sync-pending"};
    // HOME is the temporary home, which makes the executable's spool the very directory `spool`
    // was constructed on.
    spec.env = std::vector<std::string>{"HOME=" + home.Path(), "PATH=/usr/bin:/bin", "TAVIX_SERVER_URL=" + serverURL,
                                        "TAVIX_TOKEN=tavix_pat_test", "TAVIX_WORKSPACE_ID=ws-1", "LANG=C"};
    spec.timeout = std::chrono::seconds(90);
    return cmd::testing::runBuiltTavix(std::move(spec));
  }

  std::map<std::string, int> Accepted() {
    std::lock_guard lk(mu);
    return accepted;
  }

  // Declared ahead of `spool`, whose constructor argument calls home.Join: members are initialised
  // in the order of declaration.
  testsupport::TempHome home;
  testsupport::FakeServer server;
  localrun::localRunMessageSpool spool;
  std::mutex mu;
  bool rejectRunB = false;              // mu
  std::map<std::string, int> accepted;  // mu: "path key" -> deliveries the server took
};

TEST_F(LocalRunSyncPendingTest, NothingSpooledSucceeds) {
  auto r = syncPending(server.URL());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Synced 0 pending local run messages; 0 remain queued.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(server.Requests().empty());
}

// Three messages go through three runs: the first sends a1 and a2 and keeps b1, the second sends
// b1, the third finds nothing to send.
TEST_F(LocalRunSyncPendingTest, LeftoversExitWithTheNetworkStatusUntilEveryMessageWentOnce) {
  ASSERT_FALSE(spool.Write("run-A", spooled("a1")));
  ASSERT_FALSE(spool.Write("run-A", spooled("a2")));
  ASSERT_FALSE(spool.Write("run-B", spooled("b1")));
  // A damaged file beside them is set aside, not a reason to stop.
  const std::string bad = JoinPath(spool.Dir(), localrun::safeSpoolName("run-A"), std::string(64, 'f') + ".json");
  // The damaged file lies in run-A's own folder, so a1 and a2 have to get past it to be delivered.
  ASSERT_FALSE(WriteFileAtomic(bad, "not json", 0600));
  {
    std::lock_guard lk(mu);
    rejectRunB = true;
  }

  auto first = syncPending(server.URL());
  EXPECT_EQ(first.code, 2) << first.err;
  // With leftovers the summary goes to stderr and stdout stays empty; a run that empties the spool
  // prints it on stdout.
  EXPECT_EQ(first.out, "");
  EXPECT_NE(first.err.find("skipped unreadable local run spool file " + bad), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("Synced 2 pending local run messages; 1 remain queued: "), std::string::npos)
      << first.err;
  EXPECT_NE(first.err.find("1 local run messages remain queued"), std::string::npos) << first.err;
  // The one left is b1, so the damaged file is not counted as pending.
  EXPECT_EQ(spool.Count(""), 1u);

  {
    std::lock_guard lk(mu);
    rejectRunB = false;
  }
  auto second = syncPending(server.URL());
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(second.out, "Synced 1 pending local run messages; 0 remain queued.\n");
  // An empty stderr also shows that the damaged file is not reported a second time.
  EXPECT_EQ(second.err, "");

  auto third = syncPending(server.URL());
  EXPECT_EQ(third.code, 0) << third.err;
  EXPECT_EQ(third.out, "Synced 0 pending local run messages; 0 remain queued.\n");

  // Comparing the whole map catches a lost message, a repeated one (a count of 2) and a delivery
  // under an unexpected path or key.
  EXPECT_EQ(Accepted(), (std::map<std::string, int>{{"/api/local-runs/run-A/messages a1", 1},
                                                    {"/api/local-runs/run-A/messages a2", 1},
                                                    {"/api/local-runs/run-B/messages b1", 1}}));
  auto req = server.WaitForRequest("POST", "/api/local-runs/run-A/messages");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Header("Authorization"), "Bearer tavix_pat_test");
  EXPECT_EQ(req->JSONBody(), Json({{"type", "text"}, {"content", "said a1"}, {"source", "claude"}, {"source_key", "a1"}}));
}

TEST_F(LocalRunSyncPendingTest, AnUnreachableServerKeepsEverythingAndExitsTwo) {
  ASSERT_FALSE(spool.Write("run-A", spooled("a1")));
  // The address is read while the server still runs; the command is then pointed at it after the
  // stop.
  const std::string url = server.URL();
  server.Stop();
  auto r = syncPending(url);
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Synced 0 pending local run messages; 1 remain queued: "), std::string::npos) << r.err;
  EXPECT_EQ(spool.Count(""), 1u);
}

}  // namespace
}  // namespace tavix
