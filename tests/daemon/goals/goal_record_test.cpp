/*
 * Checks the record file that GoalExecutors keeps in a goal's root directory, and how recovery
 * uses it. A record moves through the stages prepared, launching and stopped; reconciling reads
 * it, reports to the server what the stage implies, and deletes it only once the execution is
 * settled. The tests write records through saveGoalExecutorRecordWithError or as raw text, then
 * compare the requests the fake server saw with whether the file is still there. A lease on the
 * directory keeps a scan away from a root that another process holds.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "daemon/goals/goals_fixture.h"

namespace tavix::daemon {
namespace {

using ::testing::HasSubstr;
using testsupport::Reply;

// A missing file becomes a marker text, so a comparison fails with a readable difference.
std::string Read(const std::string& path) {
  auto r = ReadFile(path);
  return r ? *r : std::string("<missing>");
}

// GoalWorld is a base and so is built before the goals member, which lets the member's initializer
// call Deps().
class GoalRecordTest : public ::testing::Test, public GoalWorld {
 protected:
  std::string RecordPath() { return Root() + "/.goal_executor.json"; }
  // Writes raw text, so that tests can store unknown stages and malformed records.
  void Put(const std::string& text) { ASSERT_FALSE(WriteFileAtomic(RecordPath(), text, 0600)); }
  GoalExecutors goals{Deps()};
};

// Covers the exact bytes and mode of a saved record, its replacement by a later save, and the rule
// that a new execution may be prepared only when the old record shows nothing can still be
// running.
TEST_F(GoalRecordTest, RecordIsWrittenDurablyAndOnlyOverAStoppedExecution) {
  Task task = GoalTask();
  protocol::IssueGoalCheckpoint final;
  final.Generation = 3;
  final.Sequence = 9;
  final.ThreadID = "th";
  final.NativeStatus = "complete";
  final.Stopped = true;
  ASSERT_FALSE(saveGoalExecutorRecordWithError(Root(), "stopped", &final, "", task));
  // Compares the whole text, field order included. The final checkpoint spells out its empty and
  // zero fields, while the record itself leaves out the empty error and the process group that was
  // not given.
  EXPECT_EQ(Read(RecordPath()),
            std::string(R"({"task_id":"task-1","goal_id":")") + kGoalID +
                R"(","generation":3,"stage":"stopped","final":{"generation":3,"sequence":9,"thread_id":"th",)"
                R"("work_dir":"","codex_home":"","native_status":"complete","tokens_used":0,"time_used_seconds":0,)"
                R"("stopped":true}})");
  struct stat st {};
  ASSERT_EQ(::stat(RecordPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Saving replaces the whole record: the final checkpoint stored above must be gone afterwards,
  // not merged into the new stage.
  ASSERT_FALSE(saveGoalExecutorRecordWithError(Root(), "launching", nullptr, "", task, 4242));
  auto decoded = decodeGoalExecutorRecord(Read(RecordPath()));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->Stage, "launching");
  EXPECT_EQ(decoded->ProcessGroupID, 4242);
  EXPECT_FALSE(decoded->Final);
  // Neither save may leave a .goal-record- file behind in the goal root.
  for (const auto& e : std::filesystem::directory_iterator(Root())) {
    EXPECT_EQ(e.path().filename().string().find(".goal-record-"), std::string::npos) << e.path();
  }

  // No record, prepared and stopped allow a new execution. Launching, an unknown stage and
  // unreadable text are refused, because none of them proves that the earlier executor has exited.
  struct Case {
    std::optional<std::string> before;  // none: no record
    std::string err;
  } cases[] = {
      {std::nullopt, ""},
      {R"({"stage":"prepared"})", ""},
      {R"({"stage":"stopped","error":"x"})", ""},
      {R"({"stage":"launching"})", "goal executor exit unconfirmed"},
      {R"({"stage":"later"})", "goal executor exit unconfirmed"},
      {"not json", "goal executor exit unconfirmed"},
  };
  for (const Case& c : cases) {
    // Removes what the previous row left, so that the row without a record really starts with
    // none.
    std::filesystem::remove(RecordPath());
    if (c.before) Put(*c.before);
    Error err = goals.writeGoalExecutorRecord(Root(), task);
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.before.value_or("none");
    if (c.err.empty()) {
      // Nothing of the old record survives; the error "x" of the stopped row is gone too.
      EXPECT_EQ(Read(RecordPath()),
                std::string(R"({"task_id":"task-1","goal_id":")") + kGoalID + R"(","generation":3,"stage":"prepared"})");
    }
  }
  // A task without a goal succeeds and creates no file.
  Task plain;
  plain.ID = "t";
  std::filesystem::remove(RecordPath());
  EXPECT_FALSE(goals.writeGoalExecutorRecord(Root(), plain));
  EXPECT_FALSE(std::filesystem::exists(RecordPath()));
}

// Each row stores one record, reconciles once and checks three things: the result, whether the
// file is gone, and the single request sent. Inconsistent records send nothing and stay on disk.
TEST_F(GoalRecordTest, RecoverySettlesEachRecordByItsStage) {
  const std::string final3 = R"({"generation":3,"sequence":8,"thread_id":"th","native_status":"complete","stopped":true})";
  // An expected task, when given, must match the record: the row with generation 4 against a
  // record of 3 is left alone. goneGroup is the process group treated as exited, with 0 for none.
  struct Case {
    std::string name;
    std::string record;
    std::optional<Task> expected;
    int goneGroup = 0;
    bool settled;
    std::string route;  // the one request expected ("" for none)
    Json body;
  } cases[] = {
      {"prepared", R"({"task_id":"task-1","goal_id":")" + std::string(kGoalID) + R"(","generation":3,"stage":"prepared"})",
       GoalTask(), 0, true, "/stopped",
       {{"generation", 3}, {"error", "goal stopped without a final snapshot"}, {"never_started", true}}},
      {"stopped with error", R"({"task_id":"task-1","goal_id":"g","generation":3,"stage":"stopped","error":"boom"})",
       std::nullopt, 0, true, "/stopped", {{"generation", 3}, {"error", "boom"}, {"never_started", false}}},
      {"stopped with final", R"({"task_id":"task-1","goal_id":")" + std::string(kGoalID) +
                                 R"(","generation":3,"stage":"stopped","final":)" + final3 + "}",
       std::nullopt, 0, true, "/checkpoint", Json::parse(final3)},
      {"final not stopped", R"({"task_id":"task-1","goal_id":"g","generation":3,"stage":"stopped","final":{"generation":3}})",
       std::nullopt, 0, false, "", {}},
      {"final of another generation",
       R"({"task_id":"task-1","goal_id":"g","generation":3,"stage":"stopped","final":{"generation":2,"stopped":true}})",
       std::nullopt, 0, false, "", {}},
      {"prepared with final",
       R"({"task_id":"task-1","goal_id":"g","generation":3,"stage":"prepared","final":{"generation":3,"stopped":true}})",
       std::nullopt, 0, false, "", {}},
      {"generation zero", R"({"task_id":"task-1","goal_id":"g","generation":0,"stage":"prepared"})", std::nullopt, 0,
       false, "", {}},
      {"expected task of another generation",
       R"({"task_id":"task-1","goal_id":")" + std::string(kGoalID) + R"(","generation":3,"stage":"prepared"})",
       GoalTask(4), 0, false, "", {}},
      {"launching, group alive",
       R"({"task_id":"task-1","goal_id":"g","generation":3,"stage":"launching","process_group_id":77})", std::nullopt,
       0, false, "/fail", {{"generation", 3}, {"error", "goal_executor_exit_unconfirmed"}}},
      {"launching, group unknown", R"({"task_id":"task-1","goal_id":"g","generation":3,"stage":"launching"})",
       std::nullopt, 0, false, "/fail", {{"generation", 3}, {"error", "goal_executor_exit_unconfirmed"}}},
      {"launching, group gone",
       R"({"task_id":"task-1","goal_id":"g","generation":3,"stage":"launching","process_group_id":77})", std::nullopt,
       77, true, "/stopped",
       {{"generation", 3}, {"error", "goal_executor_exit_unconfirmed"}, {"never_started", false}}},
  };
  server.On("POST", GoalPath("/stopped"), Reply::Status(200));
  server.On("POST", GoalPath("/fail"), Reply::Status(200));
  // Acknowledges sequence 8, the number in final3; another number would not confirm the checkpoint
  // and the record would stay.
  server.On("POST", GoalPath("/checkpoint"), Reply::JSON(200, GoalJSON("active", 8)));
  // The server keeps the requests of all rows, so each row is measured against the total before
  // it.
  std::size_t seen = 0;
  for (const Case& c : cases) {
    Put(c.record);
    // With 77 listed here the launch counts as ended and is reported to /stopped. With the same id
    // absent it may still be running, so /fail is sent and the record is kept.
    goneGroups = {c.goneGroup};
    const bool settled =
        goals.reconcileGoalDirectoryForTask(Context::Background(), Root(), c.expected ? &*c.expected : nullptr);
    EXPECT_EQ(settled, c.settled) << c.name;
    // Settled and deleted go together: the file disappears exactly when the call returns true.
    EXPECT_EQ(std::filesystem::exists(RecordPath()), !c.settled) << c.name;
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), seen + (c.route.empty() ? 0 : 1)) << c.name;
    if (!c.route.empty()) {
      EXPECT_EQ(requests.back().path, GoalPath(c.route)) << c.name;
      Json body = requests.back().JSONBody();
      if (c.route == "/checkpoint") {
        // The checkpoint sent may hold fields that the stored text lacks, so only the stored ones
        // are compared; the other routes compare the whole body.
        for (auto& [k, v] : c.body.items()) EXPECT_EQ(body[k], v) << c.name << " " << k;
      } else {
        EXPECT_EQ(body, c.body) << c.name;
      }
    }
    seen = requests.size();
  }
}

// A launch whose group has exited is rewritten as stopped even though the server does not confirm
// the report. The next run then repeats the report from the record alone.
TEST_F(GoalRecordTest, AGoneLaunchIsMovedToStoppedOnceAndReportedUntilAcknowledged) {
  // The 503 makes the first report fail and the 200 confirms the second.
  server.OnSequence("POST", GoalPath("/stopped"), {Reply::Status(503), Reply::Status(200)});
  server.On("POST", GoalPath("/fail"), Reply::Status(200));
  ASSERT_FALSE(saveGoalExecutorRecordWithError(Root(), "launching", nullptr, "", GoalTask(), 91));
  goneGroups = {91};
  // Returns false since the stop is not acknowledged, but the stage on disk has already changed,
  // as the next lines check.
  EXPECT_FALSE(goals.reconcileGoalDirectoryForTask(Context::Background(), Root(), nullptr));
  auto kept = decodeGoalExecutorRecord(Read(RecordPath()));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Stage, "stopped");
  EXPECT_EQ(kept->ErrorText, "goal_executor_exit_unconfirmed");
  EXPECT_THAT(::testing::PrintToString(log.Lines()), HasSubstr("goal stop acknowledgement failed"));
  goneGroups.clear();  // a reused group id no longer matters: the record is "stopped"
  EXPECT_TRUE(goals.reconcileGoalDirectoryForTask(Context::Background(), Root(), nullptr));
  EXPECT_FALSE(std::filesystem::exists(RecordPath()));
  EXPECT_EQ(server.RequestsTo("POST", GoalPath("/stopped")).size(), 2u);
  EXPECT_TRUE(server.RequestsTo("POST", GoalPath("/fail")).empty());
  // Without a record the call returns false and sends nothing, so the total stays at two requests.
  EXPECT_FALSE(goals.reconcileGoalDirectoryForTask(Context::Background(), Root(), nullptr));  // nothing left
  EXPECT_EQ(server.Requests().size(), 2u);
}

// The scan visits goal roots in all workspaces under the root and passes over any whose lease is
// held elsewhere; that one is settled by a later scan.
TEST_F(GoalRecordTest, ScanSettlesEveryGoalRootAndSkipsHeldLeases) {
  server.On("POST", GoalPath("/stopped", "t-a"), Reply::Status(200));
  server.On("POST", GoalPath("/stopped", "t-b"), Reply::Status(200));
  const std::string ws = home.Join("workspaces");
  const std::string a = ws + "/" + kGoalWS + "/goal-a";
  const std::string b = ws + "/ws-2/goal-b";
  // The two roots lie in different workspaces, so a scan confined to one of them would miss a
  // record.
  for (auto [dir, task] : {std::pair{a, "t-a"}, {b, "t-b"}}) {
    ASSERT_FALSE(MkdirAll(dir, 0700));
    ASSERT_FALSE(saveGoalExecutorRecordWithError(dir, "prepared", nullptr, "", GoalTask(3, task)));
  }
  // Not goal roots: a bare "goal-", an ordinary task root, a file.
  for (const std::string& dir : {ws + "/ws-2/goal-", ws + "/ws-2/task-9"}) {
    // These directories hold valid records for t-x, so visiting one by mistake would show up as an
    // extra request below.
    ASSERT_FALSE(MkdirAll(dir, 0700));
    ASSERT_FALSE(saveGoalExecutorRecordWithError(dir, "prepared", nullptr, "", GoalTask(3, "t-x")));
  }
  ASSERT_FALSE(WriteFileAtomic(ws + "/ws-2/goal-file", "x", 0600));

  // Another process holds the lease of root b: it is skipped without being read.
  int ready[2], done[2];
  // ready tells the parent whether the child has the lease; done tells the child when it may exit.
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t pid = ::fork();
  // The lease object lives in this block, and the child waits on done, so the lease stays held
  // until it exits. _exit ends the child without running the test program's own cleanup.
  if (pid == 0) {
    auto lease = execenv::acquireGoalLease(b);
    char c = lease ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the child has answered, so the scan cannot start before the lease is taken.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  goals.reconcileGoalExecutors(Context::Background());
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].path, GoalPath("/stopped", "t-a"));
  EXPECT_FALSE(std::filesystem::exists(a + "/.goal_executor.json"));
  EXPECT_TRUE(std::filesystem::exists(b + "/.goal_executor.json"));

  // The byte lets the child go, and waiting for its exit makes sure that the lease is released
  // before the second scan.
  ASSERT_EQ(::write(done[1], "x", 1), 1);
  ::waitpid(pid, nullptr, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
  goals.reconcileGoalExecutors(Context::Background());
  // Root a has no record any more, so the second scan adds only the request for t-b.
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(server.Requests()[1].path, GoalPath("/stopped", "t-b"));
  EXPECT_FALSE(std::filesystem::exists(b + "/.goal_executor.json"));
}

// The final checkpoint the task's own report delivers settles its record at once, so
// the next scan does not send it again; a record that is not that checkpoint's stays.
TEST_F(GoalRecordTest, ADeliveredFinalCheckpointDeletesOnlyItsOwnRecord) {
  // Sequence 9 matches the final checkpoint, so delivery succeeds in all three rows and only the
  // stored record decides whether the file goes.
  server.On("POST", GoalPath("/checkpoint"), Reply::JSON(200, GoalJSON("active", 9)));
  protocol::IssueGoalCheckpoint final;
  final.Generation = 3;
  final.Sequence = 9;
  final.NativeStatus = "complete";
  final.Stopped = true;
  struct row {
    const char* name;
    std::function<Error()> write;
    bool removed;
  };
  protocol::IssueGoalCheckpoint older = final;
  // Differs from the final checkpoint in its sequence alone, which is enough to keep the record.
  older.Sequence = 8;
  // The lambdas hold references to final and older, so both must stay alive and unchanged while
  // the rows run.
  const std::vector<row> rows = {
      {"its own stopped record",
       [&] { return saveGoalExecutorRecordWithError(Root(), "stopped", &final, "", GoalTask()); }, true},
      {"another task's record",
       [&] { return saveGoalExecutorRecordWithError(Root(), "prepared", nullptr, "", GoalTask(3, "task-2")); },
       false},
      {"an earlier checkpoint",
       [&] { return saveGoalExecutorRecordWithError(Root(), "stopped", &older, "", GoalTask()); }, false},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    // Overwrites whatever record the previous row left in the same directory.
    ASSERT_FALSE(c.write());
    // No path is passed: the record is found from the task. Keeping a record that does not match
    // is not an error, so the call succeeds in each row.
    EXPECT_FALSE(goals.settleFinalGoalCheckpoint(Context::Background(), GoalTask(), final));
    EXPECT_EQ(std::filesystem::exists(RecordPath()), !c.removed);
  }
  EXPECT_EQ(server.RequestsTo("POST", GoalPath("/checkpoint")).size(), rows.size());

  // Not confirmed: the record keeps the checkpoint for recovery.
  server.On("POST", GoalPath("/checkpoint"), Reply::JSON(200, GoalJSON("active", 4)));
  ASSERT_FALSE(saveGoalExecutorRecordWithError(Root(), "stopped", &final, "", GoalTask()));
  // The server now answers with sequence 4 instead of 9, so the call returns the acknowledgement
  // error and must not delete the record, although it is this checkpoint's own.
  EXPECT_TRUE(Is(goals.settleFinalGoalCheckpoint(Context::Background(), GoalTask(), final),
                 errGoalCheckpointAcknowledgement));
  EXPECT_TRUE(std::filesystem::exists(RecordPath()));
}

}  // namespace
}  // namespace tavix::daemon
