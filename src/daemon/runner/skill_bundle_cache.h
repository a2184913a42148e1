// The on-disk cache of skill bundles fetched from the server, one per workspace,
// source, skill id and content hash, so that later tasks using the same skill version
// do not fetch it again. A cached bundle is handed out only after it was verified
// against the reference that asks for it; one that fails is deleted.
//
//   <workspaces root>/.skill-cache/v1/<workspace>/<source>/<skill id>/<hash>/bundle.json
//
// Every segment goes through safeCacheSegment, and a bundle directory whose real path
// leaves the cache root (a planted link) is neither read nor written.
//
// Concurrency: mu_ guards locks_ only; each key's mutex serialises the loads and
// stores of that key across tasks. Different keys proceed in parallel.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "daemon/serverlink/task.h"

namespace tavix::daemon {

class SkillBundleCache {
 public:
  // `root` is the cache directory itself; "" makes a cache that stores nothing.
  explicit SkillBundleCache(std::string root) : root_(std::move(root)) {}
  // The cache directory below a workspaces root ("" for "").
  static std::string rootFor(const std::string& workspacesRoot);

  const std::string& root() const { return root_; }

  // The bundle when its file is there and still matches the reference; an
  // undecodable or mismatching file is deleted. Never fails.
  std::optional<SkillData> Load(std::string_view workspaceID, const SkillRefData& ref) const;
  // Writes the bundle under its own id, source and hash, replacing the directory as a
  // whole (a reader sees the old bundle, none, or the new one).
  Error Store(std::string_view workspaceID, const SkillData& bundle) const;
  // Runs fn while holding the mutex of the reference's key; fn's error unchanged.
  Error WithRefLock(std::string_view workspaceID, const SkillRefData& ref, const std::function<Error()>& fn);

  // The bundle.json of a workspace, source, id and hash.
  std::string bundlePath(std::string_view workspaceID, std::string_view source, std::string_view id,
                         std::string_view hash) const;

 private:
  std::mutex& lockForKey(const std::string& key);

  std::string root_;
  std::mutex mu_;  // guards locks_
  std::map<std::string, std::unique_ptr<std::mutex>> locks_;
};

// Whether the bundle is the one the reference names: id and source, hash and file
// count, safe file paths, the recomputed manifest hash and (when given) size; and
// every file's SHA-256 and size against what the bundle and the reference state.
bool validateSkillBundle(const SkillRefData& ref, const SkillData& bundle);
// A relative, clean, "/"-separated path that stays below the skill directory.
bool safeSkillFilePath(std::string_view path);
// The value as one path segment: anything but ASCII letters, digits, "-", "." and "_"
// becomes "_"; "" gives "_", "." and ".." get a leading "_".
std::string safeCacheSegment(std::string_view value);

// The reference that describes a bundle: its id and source, and its manifest's hash,
// size, file count and files; no name or description.
SkillRefData skillRefFromBundle(const SkillData& bundle);
// The time limit of fetching a bundle: a second per 50 KiB, within 30 s and 300 s.
Duration skillBundleResolveTimeout(std::int64_t sizeBytes);

// bundle.json's encoding: empty optional fields left out.
void to_json(OrderedJson& j, const SkillFileData& v);
void to_json(OrderedJson& j, const SkillData& v);

}  // namespace tavix::daemon
