// The record of the agent process groups a daemon runs, kept in its state directory.
// A daemon that is killed outright (SIGKILL, a crash, the machine's OOM killer) can
// end nothing, and its agents would keep working in their task directories for
// tasks that nobody reports: the next start of the same instance reads the record
// and ends the groups it can verify as the ones it recorded, before it claims.
//
// A group is verified by its leader's start time (clock ticks since boot) under the
// same boot: a leader with that pid but another start time is some other process
// that reuses the number, and is left alone. When the leader is gone, the group id
// cannot have been given to anything new while members of the old group live, so
// those members are the agent's.
//
// Threads: started and ended come from the task workers that start and end agents;
// mu_ guards groups_ and the write bookkeeping. One thread writes the file at a time,
// outside mu_: a change made while it writes is taken by its next write, before it
// stops, so a batch of agents starting at once costs a few writes rather than one
// each, and no worker waits behind another's write.
//
// A write that fails (a full disk, say) is not the end of it: the record is written
// again at the next change, and meanwhile every retry gap by the retry thread, which
// the first failure starts and the destructor stops and joins. Its shared state
// (unsaved_, stop_, and what save() touches) is guarded by mu_; retryCv_ wakes it for
// the stop.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/duration.h"
#include "base/log.h"

namespace tavix::daemon {

class AgentGroupRecord {
 public:
  // `path` is the record's file; `bootID` the machine's boot id ("" reads it).
  AgentGroupRecord(std::string path, Logger logger, std::string bootID = "",
                   Duration retryGap = std::chrono::seconds(2));
  ~AgentGroupRecord();
  AgentGroupRecord(const AgentGroupRecord&) = delete;
  AgentGroupRecord& operator=(const AgentGroupRecord&) = delete;

  void started(pid_t pgid);
  void ended(pid_t pgid);

  // Ends (SIGKILL to the group) every group of the record left by an earlier daemon
  // that is verified as the one recorded, then starts an empty record. The number of
  // groups ended.
  int endLeftovers();

 private:
  // Writes the record until the file holds the latest change, unless another thread
  // is writing it: that one writes again before it stops.
  void save(std::unique_lock<std::mutex>& lk);
  // Whether the file now holds `groups`; a failure is logged only when `warn`.
  bool write(const std::map<pid_t, std::uint64_t>& groups, bool warn);
  void retryUnsaved();

  const std::string path_;
  const Logger logger_;
  const std::string bootID_;
  const Duration retryGap_;
  std::mutex mu_;
  std::map<pid_t, std::uint64_t> groups_;  // group id to its leader's start time
  bool dirty_ = false;                     // groups_ changed since the file's last write began
  bool writing_ = false;                   // a thread is writing the file
  bool unsaved_ = false;                   // the last write failed: the file is behind groups_
  bool stop_ = false;                      // the retry thread is to end
  std::condition_variable retryCv_;
  std::thread retry_;  // started by the first failed write
};

// The start time of a live process in clock ticks since boot; nullopt when it is gone
// (or a zombie).
std::optional<std::uint64_t> processStartTicks(pid_t pid);
// The process group of a live process; nullopt when it is gone.
std::optional<pid_t> processGroupOf(pid_t pid);
// This machine's boot id, "" when it cannot be read.
std::string currentBootID();

// The record's file name in the state directory.
inline constexpr const char* kAgentGroupsFile = "agent_groups.json";

}  // namespace tavix::daemon
