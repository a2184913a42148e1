// The task runner's neighbours, each a small interface implemented by the component
// that owns the data and handed to the runner once, at its construction:
//  - runnerAgentTable: the agent programs found here, their versions and how a
//    runtime profile launches (runtimes/agent_catalog.h, AgentCatalog);
//  - taskRepoRefs: the repositories a running task may check out
//    (workspaces/workspaces.h, Workspaces);
//  - envRootPinning: the pins that keep garbage collection off the environment roots
//    and Codex session stores a run uses (runner/env_root_pins.h, EnvRootPins);
//  - prepareLease: the renewal of a claimed task's prepare lease until its start
//    report (runner/prepare_lease.h, PrepareLeaseRenewer), which the worker's wait
//    for a local directory uses as well.
// And among the hooks, handed in with them (taskRunnerHooks):
//  - codeWikiCopies: the local copies of a workspace's code wiki and the upload of a
//    run's pages (codewiki/sync.h, CodeWikiSync);
//  - capabilityRuns: the capability tasks of a run, from the gate every task passes to
//    the meeting minutes and the code atlas's snapshot and answer check
//    (capabilities/capability_runs.h, CapabilityRuns).
// Every call comes from a task's worker thread (an environment's cleanup too), several
// at once; each implementation keeps its own locks and calls nothing of the runner
// back.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "daemon/serverlink/task.h"
#include "daemon/serverlink/task_result.h"
#include "daemon/state/agent_discovery.h"

namespace tavix::daemon {

// How a runtime profile offered as a runtime launches its agent on this machine.
struct runtimeProfileLaunch {
  std::string path;
  std::string version;
  std::vector<std::string> fixedArgs;
};

class runnerAgentTable {
 public:
  virtual ~runnerAgentTable() = default;
  // The agent programs found on this machine; the map pointed to never changes.
  virtual std::shared_ptr<const AgentMap> agents() const = 0;
  // The version the provider's program reported; "" when none did.
  virtual std::string agentVersion(const std::string& provider) const = 0;
  // The table entry to launch for a provider and its version, after a vanished
  // program was looked for again.
  virtual std::pair<AgentEntry, std::string> resolveAgentEntry(const Context& ctx, const std::string& provider,
                                                               const AgentEntry& entry) = 0;
  // How the runtime launches when it is a runtime profile; none for built-in ones.
  virtual std::optional<runtimeProfileLaunch> customProfileLaunchForRuntime(const std::string& runtimeID) const = 0;
};

// The task's repositories, registered for the checkout route while it runs.
class taskRepoRefs {
 public:
  virtual ~taskRepoRefs() = default;
  virtual void registerTaskRepos(const std::string& workspaceID, const std::string& taskID,
                                 const std::vector<RepoData>& repos) = 0;
  virtual void clearTaskRepoRefs(const std::string& workspaceID, const std::string& taskID) = 0;
};

// Pins against garbage collection of environment roots and Codex session stores;
// every mark is matched by one unmark, and a mark waits while a deletion of the path
// is under way. Empty text does nothing.
class envRootPinning {
 public:
  virtual ~envRootPinning() = default;
  virtual void markActiveEnvRoot(const std::string& root) = 0;
  virtual void unmarkActiveEnvRoot(const std::string& root) = 0;
  virtual void markActiveCodexStore(const std::string& store) = 0;
  virtual void unmarkActiveCodexStore(const std::string& store) = 0;
};

// Renews the task's prepare lease until the returned function stops it. The stop may
// be called any number of times; once it returns no renewal is under way and none
// begins.
class prepareLease {
 public:
  virtual ~prepareLease() = default;
  virtual CancelFunc startTaskPrepareLeaseExtender(const Context& ctx, const Logger& taskLog, const Task& task) = 0;
};

// The code wiki's copies: the directory of a project's local copy for a task's brief
// ("" when there is none to use), and the upload of the pages a run left, which the
// runner starts detached from the task.
class codeWikiCopies {
 public:
  virtual ~codeWikiCopies() = default;
  virtual std::string ensureCodeWikiCache(const Context& ctx, const std::string& workspaceID,
                                          const CodeWikiContextData& wiki) = 0;
  virtual void syncCodeWikiSnapshot(const Context& ctx, const Task& task) = 0;
  // Why the pages the run left would not be uploaded (its wiki directory is a link,
  // say), as the task's owner reads it; "" when they would be, or there are none.
  virtual std::string codeWikiRefusal(const Task& /*task*/) const { return ""; }
};

// The capability record of a code-atlas run.
struct codeAtlasCapability {
  std::string outputContract;
  std::string baseline;  // raw JSON
  std::string key;
  std::string runID;
  std::string phase;
  std::string source;    // the source kind
  std::string revision;  // the source's revision
  std::string localPath;  // a local source's path
};
struct codeAtlasTaskContext {
  std::string prompt;
  codeAtlasCapability capability;
};
struct codeAtlasSnapshot {
  std::string dir;  // empty for ordinary runs
  std::function<void()> cleanup;
};

// The capability tasks of a run. The gate decides whether a claimed task may run at
// all; a meeting-minutes task runs here instead of an agent; a code-atlas run takes
// its context from the task, checks the repository (source verification) or works in
// a snapshot of the source, has its environment cleaned up after it, and has the
// answer of a code question checked against the snapshot.
class capabilityRuns {
 public:
  virtual ~capabilityRuns() = default;
  virtual Error validateCapabilityTask(const Task& task) const = 0;
  virtual Result<TaskResult> executeMeeting(const Context& ctx, Task& task, const std::string& provider,
                                            int slot) const = 0;
  // None for a task that is no code-atlas run.
  virtual std::optional<codeAtlasTaskContext> codeAtlasContext(const Task& task) const = 0;
  virtual Result<TaskResult> verifyAtlasRepository(const Context& ctx, const Task& task) const = 0;
  virtual Result<codeAtlasSnapshot> prepareCodeAtlasSnapshot(const Context& ctx, const Task& task) const = 0;
  virtual Error cleanupCodeAtlasEnvironment(const std::string& envRoot, const std::string& workspacesRoot,
                                            const std::string& workspaceID, const std::string& taskID) const = 0;
  // A code question's answer checked against the snapshot at the revision.
  virtual Error validateQuestionReferences(const std::string& snapshotDir, const std::string& revision,
                                           const std::string& output) const = 0;
};

}  // namespace tavix::daemon
