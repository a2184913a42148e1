// The task's skill bundles: before a task's environment is prepared, the skill
// references of its agent become complete bundles, from the local bundle cache when a
// valid copy is there, else fetched from the server, checked and cached.
//
// TaskSkillBundles owns the bundle cache below the workspaces root. It calls the
// server only through the resolve function it is given; it knows nothing else of the
// daemon.
//
// Threads. Task workers call it at once. The cache is built once on first use
// (skillCacheOnce_) and only read after; the cache's own per-bundle locks serialise the
// tasks that load and store one bundle, and are never held during a server call.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "daemon/runner/skill_bundle_cache.h"
#include "daemon/serverlink/task.h"

namespace tavix::daemon {

class TaskSkillBundles {
 public:
  // One bundle for one reference of the task on the runtime, as the server answers it.
  using resolveFunc = std::function<Result<SkillData>(const Context& ctx, const std::string& runtimeID,
                                                      const std::string& taskID, const SkillRefData& ref)>;
  TaskSkillBundles(std::string workspacesRoot, resolveFunc resolve);

  // Replaces the agent record's skills by the bundles its skill references name,
  // fetched through the local bundle cache; nothing changes without references.
  Error ensureTaskSkillBundles(const Context& ctx, Task& task);
  // The bundle cache below the workspaces root, made on first use.
  SkillBundleCache& skillBundleCache();
  // One reference fetched from the server, checked and stored in the cache.
  Result<SkillData> resolveSkillBundle(const Context& ctx, const Task& task, const SkillRefData& ref);

 private:
  const std::string workspacesRoot_;
  const resolveFunc resolve_;
  std::once_flag skillCacheOnce_;
  std::unique_ptr<SkillBundleCache> skillCache_;  // built once under skillCacheOnce_, then only read
};

}  // namespace tavix::daemon
