// The goal and live-input calls of a running task, against a fake server.
#include <gtest/gtest.h>

#include "daemon/serverlink/client.h"
#include "support/fake_server.h"

namespace tavix::daemon {
namespace {

using testsupport::FakeServer;
using testsupport::Reply;

// The server is declared ahead of the client because members are built in declaration order and
// the client needs its URL.
class GoalCalls : public ::testing::Test {
 protected:
  GoalCalls() : client(server.URL()) {}
  FakeServer server;
  Client client;
  Context ctx = Context::Background();
};

TEST_F(GoalCalls, PathsAndBodies) {
  // One goal serves both the read and the checkpoint answer; the fields read back below show that
  // its snake_case keys reach the right members.
  const Json goal = {{"id", "g-1"}, {"generation", 3}, {"thread_id", "th-1"}, {"desired_status", "running"},
                     {"checkpoint_sequence", 7}};
  server.On("GET", "/api/daemon/tasks/t1/goal", Reply::JSON(200, goal));
  server.On("POST", "/api/daemon/tasks/t1/goal/checkpoint", Reply::JSON(200, goal));
  server.On("POST", "/api/daemon/tasks/t1/goal/launch", Reply::JSON(200, Json::object()));
  server.On("POST", "/api/daemon/tasks/t1/goal/stopped", Reply::JSON(200, Json::object()));
  server.On("POST", "/api/daemon/tasks/t1/goal/fail", Reply::JSON(200, Json::object()));

  Result<IssueGoalExecution> got = client.GetTaskGoal(ctx, "t1");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->ID, "g-1");
  EXPECT_EQ(got->Generation, 3);
  EXPECT_EQ(got->CheckpointSequence, 7);

  // Sequence 8 differs from the 7 in the canned answer, so the value checked below must come from
  // the request and not from the reply.
  protocol::IssueGoalCheckpoint cp;
  cp.Generation = 3;
  cp.Sequence = 8;
  cp.Stopped = true;
  Result<IssueGoalExecution> recorded = client.CheckpointTaskGoal(ctx, "t1", cp);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->ThreadID, "th-1");
  Json sent = server.WaitForRequest("POST", "/api/daemon/tasks/t1/goal/checkpoint")->JSONBody();
  EXPECT_EQ(sent["sequence"], 8);
  EXPECT_EQ(sent["stopped"], true);

  // An Error is false on success. The launch, stopped and fail calls each put the generation they
  // act for into the body, which lets the server refuse one that is out of date, as the 409 test
  // below plays through.
  EXPECT_FALSE(client.AuthorizeGoalLaunch(ctx, "t1", 3));
  EXPECT_EQ(server.WaitForRequest("POST", "/api/daemon/tasks/t1/goal/launch")->JSONBody(), (Json{{"generation", 3}}));
  // An empty error text is still sent as a key, next to never_started.
  EXPECT_FALSE(client.ReportGoalStopped(ctx, "t1", 3, "", true));
  EXPECT_EQ(server.WaitForRequest("POST", "/api/daemon/tasks/t1/goal/stopped")->JSONBody(),
            (Json{{"generation", 3}, {"error", ""}, {"never_started", true}}));
  EXPECT_FALSE(client.FailTaskGoal(ctx, "t1", 3, "goal_executor_exit_unconfirmed"));
  EXPECT_EQ(server.WaitForRequest("POST", "/api/daemon/tasks/t1/goal/fail")->JSONBody(),
            (Json{{"generation", 3}, {"error", "goal_executor_exit_unconfirmed"}}));
}

// Covers both answers of a poll: t1 has an input waiting and stays open, t2 has a null input,
// which must become an empty optional, and is closed.
TEST_F(GoalCalls, LiveInputPollAndAck) {
  server.On("POST", "/api/daemon/tasks/t1/inputs/poll",
            Reply::JSON(200, {{"input", {{"id", "in-1"}, {"content", "also fix the docs"}}}, {"closed", false}}));
  server.On("POST", "/api/daemon/tasks/t2/inputs/poll", Reply::JSON(200, {{"input", nullptr}, {"closed", true}}));
  server.On("POST", "/api/daemon/tasks/t1/inputs/ack",
            Reply::JSON(200, {{"id", "in-1"}, {"session_id", "ls-1"}, {"status", "accepted"}}));

  // Filled by position. The second and third values are checked by their keys in the request
  // below, so a swapped member order would show.
  protocol::TaskInputPoll poll{"ls-1", "th-1", "turn-1", false};
  Result<Client::TaskInputPollResult> one = client.PollTaskInput(ctx, "t1", poll);
  ASSERT_TRUE(one) << one.error().Message();
  ASSERT_TRUE(one->Input);
  EXPECT_EQ(one->Input->Content, "also fix the docs");
  EXPECT_FALSE(one->Closed);
  Json sent = server.WaitForRequest("POST", "/api/daemon/tasks/t1/inputs/poll")->JSONBody();
  EXPECT_EQ(sent["thread_id"], "th-1");
  EXPECT_EQ(sent["turn_id"], "turn-1");

  Result<Client::TaskInputPollResult> none = client.PollTaskInput(ctx, "t2", poll);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Input);
  EXPECT_TRUE(none->Closed);

  // The receipt is filled by position as well, and the status is read from the server's answer.
  Result<protocol::TaskInputReceipt> ack = client.AckTaskInput(ctx, "t1", {"in-1", "ls-1", "accepted"});
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->Status, "accepted");
}

TEST_F(GoalCalls, RefusalsCarryTheStatus) {
  server.On("POST", "/api/daemon/tasks/t1/goal/launch", Reply::Status(409, "generation superseded"));
  // The error text has to hold both the status and the server's own words, so that the reason for
  // the refusal is not lost.
  Error err = client.AuthorizeGoalLaunch(ctx, "t1", 2);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("409"), std::string::npos) << err.Message();
  EXPECT_NE(err.Message().find("generation superseded"), std::string::npos) << err.Message();
}

}  // namespace
}  // namespace tavix::daemon
