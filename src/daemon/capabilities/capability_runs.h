// The capability tasks as the task runner meets them (capabilityRuns of
// ports/task_neighbours.h): the gate every claimed task passes (with the meeting
// task's own checks), the meeting minutes, and the code atlas's context, repository
// check, source snapshots, environment cleanup and answer check.
//
// Threads. Every member runs on a task's worker thread, several at once. Locks: none
// of its own; the snapshots and the meeting executor keep theirs, and it calls
// nothing of the runner back.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "daemon/capabilities/atlas_snapshot.h"
#include "daemon/capabilities/meeting_executor.h"
#include "daemon/ports/task_neighbours.h"

namespace tavix::daemon {

class CapabilityRuns final : public capabilityRuns {
 public:
  CapabilityRuns(std::shared_ptr<const AtlasSnapshots> snapshots, std::shared_ptr<const MeetingExecutor> meetings);

  Error validateCapabilityTask(const Task& task) const override;
  Result<TaskResult> executeMeeting(const Context& ctx, Task& task, const std::string& provider,
                                    int slot) const override;
  std::optional<codeAtlasTaskContext> codeAtlasContext(const Task& task) const override;
  Result<TaskResult> verifyAtlasRepository(const Context& ctx, const Task& task) const override;
  Result<codeAtlasSnapshot> prepareCodeAtlasSnapshot(const Context& ctx, const Task& task) const override;
  Error cleanupCodeAtlasEnvironment(const std::string& envRoot, const std::string& workspacesRoot,
                                    const std::string& workspaceID, const std::string& taskID) const override;
  Error validateQuestionReferences(const std::string& snapshotDir, const std::string& revision,
                                   const std::string& output) const override;

 private:
  std::shared_ptr<const AtlasSnapshots> snapshots_;
  std::shared_ptr<const MeetingExecutor> meetings_;
};

}  // namespace tavix::daemon
