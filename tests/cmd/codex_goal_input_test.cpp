// A goal task and live input to a running turn, through the built executable's
// daemon against the fake server and the scripted app-server.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>

#include "codex_task_fixture.h"
#include "test_paths.h"

namespace tavix {
namespace {

using namespace std::chrono_literals;
using namespace cmd::testing;
using testsupport::DaemonCall;
using testsupport::Reply;

// Goal roots and their records are made only for canonical ids.
constexpr const char* kWS = "0b5e7c2a-3d41-4f6e-9a8b-1c2d3e4f5a6b";
constexpr const char* kGoal = "7d9f1e3a-5b2c-4d8e-a1f0-9e8d7c6b5a41";
constexpr const char* kRuntime = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
constexpr const char* kOriginator = "2b3c4d5e-6f7a-4b8c-9d0e-1f2a3b4c5d6e";
constexpr const char* kAgent = "3c4d5e6f-7a8b-4c9d-8e1f-2a3b4c5d6e7f";
constexpr const char* kIssue = "4d5e6f7a-8b9c-4d0e-9f2a-3b4c5d6e7f80";
constexpr const char* kInput = "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b";

constexpr std::string_view kGoalGet = "GET /api/daemon/tasks/{task}/goal";
constexpr std::string_view kCheckpoint = "POST /api/daemon/tasks/{task}/goal/checkpoint";
constexpr std::string_view kLaunch = "POST /api/daemon/tasks/{task}/goal/launch";
constexpr std::string_view kGoalFail = "POST /api/daemon/tasks/{task}/goal/fail";
constexpr std::string_view kGoalStopped = "POST /api/daemon/tasks/{task}/goal/stopped";
constexpr std::string_view kPoll = "POST /api/daemon/tasks/{task}/inputs/poll";
constexpr std::string_view kAck = "POST /api/daemon/tasks/{task}/inputs/ack";

// The files below `dir` with this name.
std::vector<std::string> filesNamed(const std::string& dir, std::string_view name) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == name) out.push_back(it->path().string());
  }
  return out;
}

// Set once, from the fake server's thread; the test waits on it.
struct Signal {
  std::promise<void> promise;
  std::once_flag once;
  void Raise() {
    std::call_once(once, [this] { promise.set_value(); });
  }
};

class CodexGoalTaskTest : public CodexTaskTest {
 protected:
  Json serverGoal() const {
    return {{"id", kGoal},
            {"generation", 3},
            {"revision", 1},
            {"objective", "Ship the release"},
            {"originator_id", kOriginator},
            {"desired_status", "active"},
            {"thread_id", ""},
            {"checkpoint_sequence", 0}};
  }

  Json goalTask(const std::string& id) const {
    Json task = codexTask(id);
    task["workspace_id"] = kWS;
    task["runtime_id"] = kRuntime;
    task["issue_id"] = kIssue;
    task["agent_id"] = kAgent;
    task["agent"]["id"] = kAgent;
    task["goal"] = serverGoal();
    return task;
  }
};

TEST_F(CodexGoalTaskTest, AFreshGoalRunsToCompleteWithItsFinalCheckpointConfirmed) {
  offerCodexRuntime(kRuntime);
  api.Script("GET /api/daemon/workspaces", Reply::JSON(200, Json::array({Json{{"id", kWS}, {"name", "One"}}})));
  daemon::testing::ListWorkspaceRepos(api, kWS, {remote});
  api.Script(kGoalGet, Reply::JSON(200, serverGoal()));
  api.Script(kLaunch, Reply::JSON(200, Json::object()));
  // The server confirms every checkpoint it is sent; the final one is the stopped one.
  auto finalArrived = std::make_shared<Signal>();
  // (Its answer carries the goal's desired status: one that is not "active" pauses.)
  api.Respond(kCheckpoint, [finalArrived, goal = serverGoal()](const DaemonCall& call) {
    const Json body = call.Body();
    if (body.value("stopped", false)) finalArrived->Raise();
    Json confirmed = goal;
    confirmed["generation"] = body.value("generation", 0);
    confirmed["checkpoint_sequence"] = body.value("sequence", 0);
    return Reply::JSON(200, confirmed);
  });
  auto script = ReadFile(std::string(TAVIX_CODEX_FIXTURES) + "/goal_complete.script");
  ASSERT_TRUE(script) << script.error().Message();
  codex.Script(*script);

  api.QueueTasks({goalTask("t-goal")});
  startForeground();
  ASSERT_EQ(finalArrived->promise.get_future().wait_for(kStep), std::future_status::ready)
      << "no final checkpoint\n" << daemonLog();
  const std::string pid = TrimSpace(codex.Record("pid"));
  ASSERT_FALSE(pid.empty()) << daemonLog();
  agentPIDs.push_back(static_cast<pid_t>(std::stol(pid)));
  // The daemon's end waits for the task's report, so the settlement is over by then.
  ASSERT_TRUE(stopForeground());

  // Numbered one after another from the server's sequence, the final one last.
  const std::vector<DaemonCall> checkpoints = api.Calls(kCheckpoint);
  ASSERT_GE(checkpoints.size(), 2u) << daemonLog();
  std::int64_t tokens = 0;
  for (std::size_t i = 0; i < checkpoints.size(); ++i) {
    const Json body = checkpoints[i].Body();
    SCOPED_TRACE(body.dump());
    EXPECT_EQ(checkpoints[i].Param("task"), "t-goal");
    EXPECT_EQ(body.value("sequence", 0), static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(body.value("generation", 0), 3);
    EXPECT_EQ(body.value("thread_id", ""), "th-g");
    EXPECT_EQ(body.value("stopped", false), i + 1 == checkpoints.size());
    EXPECT_GE(body.value("tokens_used", 0), tokens);
    tokens = body.value("tokens_used", 0);
  }
  EXPECT_EQ(checkpoints.front().Body().value("native_status", ""), "active");
  const Json final = checkpoints.back().Body();
  EXPECT_EQ(final.value("native_status", ""), "complete") << daemonLog();
  EXPECT_EQ(final.value("tokens_used", 0), 300);
  EXPECT_EQ(final.value("output", ""), "Released.");

  EXPECT_EQ(onlyCall(kLaunch, "t-goal").Body(), Json::parse(R"({"generation":3})"));
  // A settled goal gets no other report: neither the ordinary ones nor a failure.
  for (std::string_view route : {kGoalFail, kGoalStopped, kComplete, kFail}) {
    EXPECT_TRUE(api.Calls(route).empty()) << route << "\n" << daemonLog();
  }
  // The goal ran in its own root, whose executor record is gone once settled.
  EXPECT_EQ(filesNamed(home.Path(), ".goal_identity.json").size(), 1u);
  EXPECT_EQ(filesNamed(home.Path(), ".goal_executor.json"), std::vector<std::string>{}) << daemonLog();
  // Goal mode hands the prompt to the thread; it starts no turn of its own.
  EXPECT_TRUE(framesOf("turn/start").empty());
  EXPECT_EQ(framesOf("thread/goal/set").at(0)["params"]["objective"], "Ship the release");
}

TEST_F(CodexTaskTest, LiveInputQueuedOnTheServerIsSteeredIntoTheTurnAndAcknowledged) {
  // The server holds one input for the poll session the daemon opens, then closes.
  auto handedOut = std::make_shared<std::atomic<bool>>(false);
  api.Respond(kPoll, [handedOut](const DaemonCall& call) {
    const Json body = call.Body();
    if (body.value("close", false) || handedOut->exchange(true)) {
      return Reply::JSON(200, Json::parse(R"({"input":null,"closed":true})"));
    }
    Json input = {{"id", kInput},
                  {"task_id", call.Param("task")},
                  {"session_id", body.value("session_id", "")},
                  {"comment_id", "c-1"},
                  {"content", "also check the tests"},
                  {"status", "pending"}};
    return Reply::JSON(200, Json{{"input", input}, {"closed", false}});
  });
  api.Respond(kAck, [](const DaemonCall& call) { return Reply::JSON(200, call.Body()); });
  codex.Script(
      "@expect initialize\n{\"id\":$ID,\"result\":{}}\n"
      "@expect thread/start\n{\"id\":$ID,\"result\":{\"thread\":{\"id\":\"th-in\"}}}\n"
      "@expect turn/start\n{\"id\":$ID,\"result\":{\"turn\":{\"id\":\"tu-1\"}}}\n"
      "{\"method\":\"turn/started\",\"params\":{\"threadId\":\"th-in\",\"turn\":{\"id\":\"tu-1\"}}}\n"
      "@expect turn/steer\n{\"id\":$ID,\"result\":{\"turnId\":\"tu-1\"}}\n"
      "{\"method\":\"item/completed\",\"params\":{\"threadId\":\"th-in\",\"item\":{\"type\":\"agentMessage\","
      "\"id\":\"m\",\"text\":\"Checked the tests too\"}}}\n"
      "{\"method\":\"turn/completed\",\"params\":{\"threadId\":\"th-in\",\"turn\":{\"id\":\"tu-1\",\"status\":"
      "\"completed\"}}}\n@eof\n");
  runOne("t-in", kComplete);

  EXPECT_EQ(onlyCall(kComplete, "t-in").Body().value("output", ""), "Checked the tests too") << daemonLog();
  const std::vector<Json> steers = framesOf("turn/steer");
  ASSERT_EQ(steers.size(), 1u) << daemonLog();
  EXPECT_EQ(steers[0]["params"],
            (Json{{"threadId", "th-in"},
                  {"expectedTurnId", "tu-1"},
                  {"clientUserMessageId", kInput},
                  {"input", Json::parse(R"([{"type":"text","text":"also check the tests"}])")}}));

  const std::vector<DaemonCall> polls = api.Calls(kPoll);
  ASSERT_GE(polls.size(), 2u);
  const std::string session = polls[0].Body().value("session_id", "");
  EXPECT_FALSE(session.empty());
  EXPECT_EQ(polls[0].Body().value("thread_id", ""), "th-in");
  EXPECT_EQ(polls[0].Body().value("turn_id", ""), "tu-1");
  EXPECT_TRUE(polls.back().Body().value("close", false)) << "the session ends with a closing poll";
  DaemonCall ack = onlyCall(kAck, "t-in");
  EXPECT_EQ(ack.Body(), (Json{{"id", kInput}, {"session_id", session}, {"status", "accepted"}}));
  // The receipt was journalled and, once acknowledged, deleted.
  const std::vector<std::string> journals = filesNamed(home.Path(), ".task-input-receipts");
  ASSERT_EQ(journals.size(), 1u) << daemonLog();
  EXPECT_TRUE(std::filesystem::is_empty(journals[0]));
}

}  // namespace
}  // namespace tavix
