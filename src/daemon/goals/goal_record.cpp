// The goal executor record: its encoding, its durable write and the runner's first
// write of an execution.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/fs.h"
#include "base/fs_write.h"
#include "base/json.h"
#include "base/scope_exit.h"
#include "daemon/execenv/goal_root.h"
#include "daemon/goals/goals.h"

namespace tavix::daemon {

std::string encodeGoalExecutorRecord(const goalExecutorRecord& r) {
  OrderedJson j;
  j["task_id"] = r.TaskID;
  j["goal_id"] = r.GoalID;
  j["generation"] = r.Generation;
  j["stage"] = r.Stage;
  // Optional keys are written only when they hold something, so a process group of 0 and a
  // negative one encode alike.
  if (!r.ErrorText.empty()) j["error"] = r.ErrorText;
  if (r.Final) j["final"] = *r.Final;
  if (r.ProcessGroupID > 0) j["process_group_id"] = r.ProcessGroupID;
  return MarshalGo(j);
}

Result<goalExecutorRecord> decodeGoalExecutorRecord(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(NewError("goal executor record is not an object"));
  goalExecutorRecord r;
  // All six fields are read before the first check, and the earliest error in this order is
  // reported: with goal_id and stage both bad, the caller hears about goal_id.
  for (Error err : {ReadField(*j, "task_id", r.TaskID), ReadField(*j, "goal_id", r.GoalID),
                    ReadField(*j, "generation", r.Generation), ReadField(*j, "stage", r.Stage),
                    ReadField(*j, "error", r.ErrorText), ReadField(*j, "process_group_id", r.ProcessGroupID)}) {
    if (err) return Fail(err);
  }
  if (const Json* f = FindKey(*j, "final"); f != nullptr && !f->is_null()) {
    protocol::IssueGoalCheckpoint c;
    if (Error err = protocol::FromJSON(*f, c)) return Fail(err);
    r.Final = c;
  }
  return r;
}

// Syncing the file alone does not make its new name durable; the directory entry written by rename
// needs its own fsync.
Error syncGoalDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathErr("open", dir, errno);
  Error err;
  if (::fsync(fd) != 0) err = PathErr("sync", dir, errno);
  ::close(fd);
  return err;
}

// Writes a temporary file in the same directory and renames it over the target, so a reader finds
// either the old record or the complete new one. Rename needs both names on one file system.
Error saveGoalExecutorRecord(const std::string& root, const goalExecutorRecord& record) {
  const std::string data = encodeGoalExecutorRecord(record);
  std::string pattern = JoinPath(root, ".goal-record-XXXXXX.tmp");
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkostemps fills in the X characters in place, hence the writable, zero-terminated buffer; 4 is
  // the length of ".tmp".
  int fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
  if (fd < 0) return PathErr("create", pattern, errno);
  const std::string tmp(name.data());
  // Runs on every return. After a successful rename the temporary name is gone and the unlink has
  // no effect.
  ScopeExit removeTemp([&tmp] { ::unlink(tmp.c_str()); });
  Error err = WriteAll(fd, data);
  if (!err && ::fchmod(fd, 0600) != 0) err = PathErr("chmod", tmp, errno);
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (!err && ::fsync(fd) != 0) err = PathErr("sync", tmp, errno);
  if (::close(fd) != 0 && !err) err = PathErr("close", tmp, errno);
  if (err) return err;
  const std::string target = JoinPath(root, execenv::kGoalExecutorFile);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return PathErr("rename", tmp, errno);
  // An error from here means the new record is already in place but may not survive a crash.
  return syncGoalDirectory(root);
}

Error saveGoalExecutorRecordWithError(const std::string& root, const std::string& stage,
                                      const protocol::IssueGoalCheckpoint* final, const std::string& errorText,
                                      const Task& task, int processGroupID) {
  goalExecutorRecord r;
  r.TaskID = task.ID;
  if (task.Goal) {
    r.GoalID = task.Goal->ID;
    r.Generation = task.Goal->Generation;
  }
  r.Stage = stage;
  r.ErrorText = errorText;
  if (final != nullptr) r.Final = *final;
  r.ProcessGroupID = processGroupID;
  return saveGoalExecutorRecord(root, r);
}

Error GoalExecutors::writeGoalExecutorRecord(const std::string& root, const Task& task) const {
  if (!task.Goal || root.empty()) return {};
  // Checked before the write because saving replaces the earlier record; on an error that record
  // stays untouched.
  if (Error err = execenv::requireGoalExecutorStopped(root)) return err;
  return saveGoalExecutorRecordWithError(root, "prepared", nullptr, "", task);
}

}  // namespace tavix::daemon
