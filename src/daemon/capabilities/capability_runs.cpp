/*
 * Adapts the task runner's capability interface to the code that does the work. Atlas snapshot and
 * verification calls go to one shared object, meeting tasks to another, and the gate, cleanup and
 * answer checks to free functions of the same names. Two methods reshape data on the way: one
 * copies a decoded atlas record into the runner's struct, the other repacks a snapshot. Both
 * shared objects are dereferenced directly, so the constructor must be given non-null pointers.
 */
#include "daemon/capabilities/capability_runs.h"

#include <utility>

#include "daemon/capabilities/code_question.h"
#include "daemon/capabilities/gate.h"

namespace tavix::daemon {

CapabilityRuns::CapabilityRuns(std::shared_ptr<const AtlasSnapshots> snapshots,
                               std::shared_ptr<const MeetingExecutor> meetings)
    : snapshots_(std::move(snapshots)), meetings_(std::move(meetings)) {}

Error CapabilityRuns::validateCapabilityTask(const Task& task) const {
  // The qualified name is needed: inside the class the bare one would find this member. The
  // meeting check is passed in as a function.
  return tavix::daemon::validateCapabilityTask(task, validateMeetingTask);
}

Result<TaskResult> CapabilityRuns::executeMeeting(const Context& ctx, Task& task, const std::string& provider,
                                                  int slot) const {
  return meetings_->executeMeeting(ctx, task, provider, slot);
}

std::optional<codeAtlasTaskContext> CapabilityRuns::codeAtlasContext(const Task& task) const {
  std::optional<codeAtlasContextRecord> rec = decodeCodeAtlasContext(task);
  if (!rec) return std::nullopt;
  codeAtlasTaskContext c;
  c.prompt = rec->prompt;
  c.capability.outputContract = rec->capability.outputContract;
  c.capability.baseline = rec->capability.baseline;
  c.capability.key = rec->capability.key;
  c.capability.runID = rec->capability.runID;
  c.capability.phase = rec->capability.phase;
  // The nested source record is flattened here: its kind becomes source, next to revision and
  // localPath.
  c.capability.source = rec->capability.source.kind;
  c.capability.revision = rec->capability.source.revision;
  c.capability.localPath = rec->capability.source.localPath;
  return c;
}

Result<TaskResult> CapabilityRuns::verifyAtlasRepository(const Context& ctx, const Task& task) const {
  return snapshots_->verifyAtlasRepository(ctx, task);
}

Result<codeAtlasSnapshot> CapabilityRuns::prepareCodeAtlasSnapshot(const Context& ctx, const Task& task) const {
  Result<atlasSnapshot> s = snapshots_->prepareCodeAtlasSnapshot(ctx, task);
  if (!s) return Fail(s.error());
  // The cleanup function is handed on uncalled; running it is now up to the caller.
  return codeAtlasSnapshot{s->dir, s->cleanup};
}

Error CapabilityRuns::cleanupCodeAtlasEnvironment(const std::string& envRoot, const std::string& workspacesRoot,
                                                  const std::string& workspaceID, const std::string& taskID) const {
  return tavix::daemon::cleanupCodeAtlasEnvironment(envRoot, workspacesRoot, workspaceID, taskID);
}

Error CapabilityRuns::validateQuestionReferences(const std::string& snapshotDir, const std::string& revision,
                                                 const std::string& output) const {
  return tavix::daemon::validateQuestionReferences(snapshotDir, revision, output);
}

}  // namespace tavix::daemon
