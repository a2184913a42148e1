// `tavix autopilot ...` typed as a user types it: flag wiring and exit codes, against
// the fake server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "cmd/run_helper.h"
#include "support/fake_server.h"
#include "support/temp_home.h"

namespace tavix::cmd {
namespace {

using ::testing::HasSubstr;
using testing::RunResult;
using testsupport::FakeServer;
using testsupport::Reply;

// Full ids, because this fixture registers no reply for listing autopilots, which looking up a
// shortened id would need.
constexpr const char* kPilot = "a0a0a0a0-1111-2222-3333-444444444444";
constexpr const char* kTrigger = "e0e0e0e0-1111-2222-3333-444444444444";
constexpr const char* kBot = "c0c0c0c0-0000-0000-0000-000000000001";

// The constructor registers the replies a successful command needs; a test can register another
// reply for the same route before its next run. Commands go through tavix(), and lastBody() then
// shows what reached the server.
class AutopilotCommandTest : public ::testing::Test {
 protected:
  AutopilotCommandTest() {
    work = home.Join("work");
    MkdirAll(work, 0755);
    Json pilot = {{"id", kPilot}, {"title", "Nightly"}};
    server.On("GET", "/api/agents", Reply::JSON(200, Json::array({{{"id", kBot}, {"name", "Bot"}}})));
    server.On("GET", "/api/workspaces/ws-1/members",
              Reply::JSON(200, Json::array({{{"user_id", "u-1"}, {"name", "Alice"}}})));
    server.On("POST", "/api/autopilots", Reply::JSON(201, pilot));
    server.On("PATCH", path, Reply::JSON(200, pilot));
    server.On("POST", path + "/trigger", Reply::JSON(200, {{"id", "run-1"}, {"status", "queued"}}));
    server.On("PATCH", trigger, Reply::JSON(200, {{"id", kTrigger}}));
    server.On("POST", trigger + "/rotate-webhook-token",
              Reply::JSON(200, {{"id", kTrigger}, {"webhook_url", "https://h/w/tok"}}));
    server.On("GET", path + "/runs", Reply::JSON(200, {{"runs", Json::array()}, {"total", 0}}));
  }

  // Token, workspace and server address come from the environment, so no login or saved config is
  // needed. The ws-1 workspace has to match the members route registered above.
  RunResult tavix(std::vector<std::string> args) {
    std::vector<std::string> env = {"HOME=" + home.Path(), "TAVIX_SERVER_URL=" + server.URL(),
                                    "TAVIX_WORKSPACE_ID=ws-1", "TAVIX_TOKEN=tavix_pat_user"};
    args.insert(args.begin(), "tavix");
    return testing::runTavix(args, env, work);
  }

  std::string lastBody(const char* method, const std::string& p) {
    auto r = server.RequestsTo(method, p);
    return r.empty() ? "<none>" : r.back().body;
  }

  testsupport::TempHome home;
  std::string work;
  FakeServer server;
  // Declared before trigger, whose initialiser uses it. Both are ready when the constructor body
  // registers routes with them.
  const std::string path = std::string("/api/autopilots/") + kPilot;
  const std::string trigger = path + "/triggers/" + kTrigger;
};

TEST_F(AutopilotCommandTest, FlagsReachTheRequests) {
  auto r = tavix({"autopilot", "create", "--title", "Nightly", "--agent", "Bot", "--mode", "run_only",
                  "--subscriber", "Alice", "--priority", "high", "--output", "table"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, std::string("Autopilot created: Nightly (") + kPilot + ")\n");
  // Names were turned into ids on the way: Bot into kBot, Alice into member u-1. The text is
  // compared exactly, with keys in alphabetical order whatever the order of the flags.
  EXPECT_EQ(lastBody("POST", "/api/autopilots"),
            std::string(R"({"assignee_id":")") + kBot +
                R"(","execution_mode":"run_only","priority":"high","subscribers":[{"user_id":"u-1","user_type":"member"}],"title":"Nightly"})");

  // An empty project clears the link by sending null, and clearing subscribers sends an empty
  // list. Fields without a flag stay out of the body.
  r = tavix({"autopilot", "update", kPilot, "--project", "", "--clear-subscribers"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(lastBody("PATCH", path), R"({"project_id":null,"subscribers":[]})");

  // A comma does not split a --var value, so b becomes "x,y". The payload number keeps its written
  // form: 1.50 must not turn into 1.5.
  r = tavix({"autopilot", "trigger", kPilot, "--var", "a=1", "--var", "b=x,y", "--payload-json", R"({"n":1.50})"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(lastBody("POST", path + "/trigger"), R"({"trigger_payload":{"n":1.50},"variables":{"a":"1","b":"x,y"}})");

  // An explicit false has to be sent, unlike a flag that was not given.
  r = tavix({"autopilot", "trigger-update", kPilot, kTrigger, "--enabled=false"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(lastBody("PATCH", trigger), R"({"enabled":false})");

  r = tavix({"autopilot", "trigger-rotate-url", kPilot, kTrigger, "-y", "--output", "text"});
  ASSERT_EQ(r.code, 0) << r.err;
  // With -y nothing may appear on standard error, a confirmation question included.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, std::string("Webhook URL rotated for trigger ") + kTrigger + "\nWebhook URL: https://h/w/tok\n");

  // A limit of 0 is left out of the query, while the offset of 3 is sent.
  r = tavix({"autopilot", "runs", kPilot, "--limit", "0", "--offset", "3"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(server.RequestsTo("GET", path + "/runs").back().raw_query, "offset=3");
}

TEST_F(AutopilotCommandTest, ChecksAndExitCodes) {
  // The next three commands must fail on local checks, so the request count may not move.
  std::size_t before = server.Requests().size();
  // No --kind is given, yet the message speaks of schedule: that is the kind assumed by default.
  auto r = tavix({"autopilot", "trigger-add", kPilot});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("--cron is required for --kind schedule"));
  r = tavix({"autopilot", "trigger-delete", kPilot});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: accepts 2 args, received 1"));
  r = tavix({"autopilot", "update", kPilot, "--mode", "Run_Only"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("--mode must be create_issue or run_only"));
  EXPECT_EQ(server.Requests().size(), before);

  // Server errors get their own exit codes: 404 gives 4 and 422 gives 5, against 1 for the local
  // checks above.
  server.On("GET", path, Reply::JSON(404, {{"error", "autopilot not found"}}));
  r = tavix({"autopilot", "get", kPilot});
  EXPECT_EQ(r.code, 4);
  // Takes the place of the 201 reply from the constructor for the create below.
  server.On("POST", "/api/autopilots", Reply::JSON(422, {{"error", "bad template"}}));
  r = tavix({"autopilot", "create", "--title", "T", "--agent", kBot, "--mode", "create_issue"});
  EXPECT_EQ(r.code, 5);
  EXPECT_THAT(r.err, HasSubstr("bad template"));
}

}  // namespace
}  // namespace tavix::cmd
