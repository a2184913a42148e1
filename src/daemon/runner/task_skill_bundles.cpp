// The task's skill references turned into complete bundles before its environment is
// prepared: from the local cache when a valid copy is there, else from the server,
// checked and cached. The cache lock of a key is held only around the cache look-up
// and the cache write, never during the server call.
#include "daemon/runner/task_skill_bundles.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavix::daemon {

namespace {

std::string tableKey(const std::string& source, const std::string& id) { return source + '\0' + id; }

SkillRefData refKey(const SkillData& bundle) {
  SkillRefData ref;
  ref.ID = bundle.ID;
  ref.Source = bundle.Source;
  ref.Hash = bundle.Hash;
  return ref;
}

}  // namespace

Duration skillBundleResolveTimeout(std::int64_t sizeBytes) {
  constexpr std::int64_t kMin = 30, kMax = 300;
  if (sizeBytes <= 0) return std::chrono::seconds(kMin);
  return std::chrono::seconds(std::clamp<std::int64_t>(sizeBytes / 51200, kMin, kMax));
}

TaskSkillBundles::TaskSkillBundles(std::string workspacesRoot, resolveFunc resolve)
    : workspacesRoot_(std::move(workspacesRoot)), resolve_(std::move(resolve)) {}

SkillBundleCache& TaskSkillBundles::skillBundleCache() {
  std::call_once(skillCacheOnce_, [this] {
    skillCache_ = std::make_unique<SkillBundleCache>(SkillBundleCache::rootFor(workspacesRoot_));
  });
  return *skillCache_;
}

Result<SkillData> TaskSkillBundles::resolveSkillBundle(const Context& ctx, const Task& task, const SkillRefData& ref) {
  auto [callCtx, cancel] = WithTimeout(ctx, skillBundleResolveTimeout(ref.SizeBytes));
  Result<SkillData> got = resolve_(callCtx, task.RuntimeID, task.ID, ref);
  cancel();
  if (!got) return Fail(got.error());
  SkillData& bundle = *got;
  if (bundle.Source != ref.Source || bundle.ID != ref.ID) {
    return Fail(Errorf("resolve skill bundle returned wrong skill: requested source={} id={}, got source={} id={}",
                       ref.Source, ref.ID, bundle.Source, bundle.ID));
  }
  // A newer bundle of the same skill is accepted on its own reference; one that
  // claims the requested version must also match the requested file list.
  bool valid = validateSkillBundle(skillRefFromBundle(bundle), bundle);
  if (valid && bundle.Hash == ref.Hash && !ref.Files.empty()) valid = validateSkillBundle(ref, bundle);
  if (!valid) {
    return Fail(Errorf("resolve skill bundle returned invalid bundle: skill_id={} source={} hash={}", bundle.ID,
                       bundle.Source, bundle.Hash));
  }
  SkillBundleCache& cache = skillBundleCache();
  if (Error err = cache.WithRefLock(task.WorkspaceID, refKey(bundle),
                                    [&] { return cache.Store(task.WorkspaceID, bundle); })) {
    return Fail(Wrap(err, "store skill bundle cache"));
  }
  return std::move(bundle);
}

Error TaskSkillBundles::ensureTaskSkillBundles(const Context& ctx, Task& task) {
  if (!task.Agent || task.Agent->SkillRefs.empty()) return {};
  SkillBundleCache& cache = skillBundleCache();
  std::map<std::string, SkillData> resolved;
  std::vector<const SkillRefData*> misses;
  for (const SkillRefData& ref : task.Agent->SkillRefs) {
    std::optional<SkillData> hit;
    (void)cache.WithRefLock(task.WorkspaceID, ref, [&]() -> Error {
      hit = cache.Load(task.WorkspaceID, ref);
      return {};
    });
    if (hit) {
      resolved[tableKey(ref.Source, ref.ID)] = std::move(*hit);
    } else {
      misses.push_back(&ref);
    }
  }
  for (const SkillRefData* ref : misses) {
    Result<SkillData> bundle = resolveSkillBundle(ctx, task, *ref);
    if (!bundle) return Wrap(bundle.error(), "resolve skill bundles");
    std::string key = tableKey(bundle->Source, bundle->ID);
    resolved[key] = std::move(*bundle);
  }
  std::vector<SkillData> skills;
  skills.reserve(task.Agent->SkillRefs.size());
  for (const SkillRefData& ref : task.Agent->SkillRefs) skills.push_back(resolved.at(tableKey(ref.Source, ref.ID)));
  task.Agent->Skills = std::move(skills);
  return {};
}

}  // namespace tavix::daemon
