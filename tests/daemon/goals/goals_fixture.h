// A goal task against the fake server, with a goal root on disk.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "base/fs.h"
#include "daemon/execenv/goal_root.h"
#include "daemon/goals/goals.h"
#include "support/captured_log.h"
#include "support/fake_server.h"
#include "support/manual_clock.h"
#include "support/temp_home.h"

namespace tavix::daemon {

// Builds matching halves of one goal: GoalTask is the daemon's side, GoalJSON the server's answer,
// and GoalWorld the dependencies that reach the fake server. The defaults agree on id, generation
// 3, status active and checkpoint sequence 7, so a test creates a mismatch by changing a single
// argument. Deps and Root start from the same workspaces folder and profile, which keeps the goal
// root on disk in line with what the dependencies describe.
inline constexpr const char* kGoalWS = "0b5e7c2a-3d41-4f6e-9a8b-1c2d3e4f5a6b";
inline constexpr const char* kGoalID = "7d9f1e3a-5b2c-4d8e-a1f0-9e8d7c6b5a41";
inline constexpr const char* kGoalTask = "task-1";

inline Task GoalTask(std::int64_t generation = 3, std::string taskID = kGoalTask) {
  Task t;
  t.ID = std::move(taskID);
  t.WorkspaceID = kGoalWS;
  t.Goal = IssueGoalExecution{};
  t.Goal->ID = kGoalID;
  t.Goal->Generation = generation;
  t.Goal->Objective = "ship it";
  t.Goal->DesiredStatus = "active";
  t.Goal->CheckpointSequence = 7;
  return t;
}

// The server's goal as JSON.
inline Json GoalJSON(const std::string& desired = "active", std::int64_t sequence = 7, std::int64_t generation = 3,
                     const std::string& id = kGoalID, const std::string& thread = "") {
  return {{"id", id},
          {"generation", generation},
          {"desired_status", desired},
          {"thread_id", thread},
          {"checkpoint_sequence", sequence}};
}

// The route is appended as it stands, so it brings its own slash: "/x" gives
// /api/daemon/tasks/task-1/goal/x.
inline std::string GoalPath(const std::string& route, const std::string& taskID = kGoalTask) {
  return "/api/daemon/tasks/" + taskID + "/goal" + route;
}

struct GoalWorld {
  GoalsDeps Deps() {
    GoalsDeps d;
    d.client = client;
    d.clock = clock;
    d.workspacesRoot = home.Join("workspaces");
    d.profile = "work";
    d.logger = log.logger;
    // Looks the group up at call time, so a test can end one midway by adding its pgid. It
    // captures this, so the world must outlive the dependencies.
    d.processGroupGone = [this](int pgid) { return goneGroups.count(pgid) > 0; };
    return d;
  }
  std::string Root() {
    std::string root = *execenv::PredictGoalRootDir(home.Join("workspaces"), kGoalWS, "work", kGoalID);
    (void)MkdirAll(root, 0700);
    return root;
  }

  testsupport::TempHome home;
  testsupport::FakeServer server;
  // Reads server.URL() while the world is being built, so server must stay declared above it.
  std::shared_ptr<Client> client = NewClient(server.URL());
  std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
  testsupport::CapturedLog log;
  std::set<int> goneGroups;
};

}  // namespace tavix::daemon
