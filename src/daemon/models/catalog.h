// ModelCatalog: which models (and thinking levels) the agent program of a runtime
// offers, and which agents a desktop agent program hosts. Per provider key it picks
// a fixed list or a discoverer that asks the installed program itself, and keeps
// successful discoveries for 60 seconds.
//
// Owns: the model cache (provider key or key:path to a list, 60 s), the thinking
// cache (program, path and version to the levels by model, 600 s) and the CodeBuddy
// help-text store (path to text, 60 s). Entries are only replaced, never removed, and
// a stored list or level record is never modified after it is stored.
//
// Threads: none of its own. Every call runs on the caller's thread (heartbeat jobs,
// task runs) and may start child processes there, one after another; several calls
// may run at once.
//
// Locks (each held only for a lookup or a store, never while a program runs, so two
// concurrent misses may both probe and the later store wins):
//  - modelCacheMu_: modelCache_.
//  - thinkingCacheMu_: thinkingCache_.
//  - codebuddyHelpMu_: codebuddyHelp_.
//
// Children: every probe runs without a shell or input, in the credential-free child
// environment of the deps (ziverer and vazazodiv additionally in the isolation
// environment), under its own time limit derived from the caller's context, with
// each output stream capped; a probe that outlives its limit is killed with its
// process group at once.
//
// Calls out: the agent library's version query and its DevEco and Antigravity
// listers, and the two protocol discoverers of the deps (protocol_discovery.h; the
// daemon sets them).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/version.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "daemon/models/model.h"

namespace tavix::models {

using SteadyTime = std::chrono::steady_clock::time_point;

struct ModelCatalogDeps {
  // The environment every probe child gets: the daemon's, without its credentials.
  std::vector<std::string> childEnv;
  // The user's home directory (the isolation environment's base); empty: none.
  std::string home;
  Logger logger;
  // The clock of the caches; empty: the steady clock.
  std::function<SteadyTime()> now;
  // When positive, no probe runs longer than this (tests shorten the limits).
  Duration probeLimitCap{0};
  agent::VersionProbeLimits versionLimits;
  // The Agent Client Protocol conversation for `providerKey` (copilot, hermes, kimi,
  // kiro, qoder, traecli, grok, zcode): the announced models, or the error of a
  // strict program. Unset: every such discovery is unavailable, and the catalogue
  // answers as for a failed one (an empty list, or the program's fixed list).
  std::function<Result<ModelList>(const Context& ctx, const std::string& providerKey, const std::string& path)>
      discoverACPModels;
  // Codex's app-server listing. Unset: unavailable, and the catalogue uses the fixed
  // Codex list with the levels Codex's debug listing or the built-in table give.
  std::function<Result<ModelList>(const Context& ctx, const std::string& path)> discoverCodexModels;
};

class ModelCatalog {
 public:
  explicit ModelCatalog(ModelCatalogDeps deps);
  ModelCatalog(const ModelCatalog&) = delete;
  ModelCatalog& operator=(const ModelCatalog&) = delete;

  // The catalogue of `providerType` (compared exactly) for the program at
  // `executablePath` (empty: the provider's default command). Unknown keys fail
  // with `unknown agent type: "<key>"`. A returned list may be shared with the cache.
  Result<ModelList> ListModels(const Context& ctx, const std::string& providerType,
                               const std::string& executablePath);

  // Whether `value` is a thinking level of `model` (empty: the catalogue's default
  // model). An empty value is valid without asking; the catalogue's error answers
  // invalid together with the error.
  std::pair<bool, Error> ValidateThinkingLevel(const Context& ctx, const std::string& providerType,
                                               const std::string& executablePath, const std::string& model,
                                               const std::string& value);

  struct ExternalAgents {
    std::vector<ExternalAgent> agents;
    bool supported = false;
  };
  // The agents a ziverer or vazazodiv program hosts; other keys are not supported
  // and start nothing.
  Result<ExternalAgents> DiscoverExternalAgents(const Context& ctx, const std::string& provider,
                                                const std::string& executablePath);

  // The levels of the fixed Claude, Codex and CodeBuddy models (cached per program
  // version); they never fail.
  void annotateClaudeThinking(const Context& ctx, ModelList& models, const std::string& executablePath);
  void annotateCodexThinking(const Context& ctx, ModelList& models, const std::string& executablePath);
  void annotateCodebuddyThinking(const Context& ctx, ModelList& models, const std::string& executablePath);
  // CodeBuddy's combined --help output, kept 60 s per path; empty when it printed
  // nothing.
  std::string codebuddyHelpOutput(const Context& ctx, const std::string& executablePath);

 private:
  struct probeOutput {
    std::string out, err;
    bool started = false;    // the program ran (to its end or until it was stopped)
    bool succeeded = false;  // it exited with status 0
    Error failure;           // why it did not succeed: no start, stopped, or its exit status
  };
  probeOutput runProbe(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env) const;
  // `ctx` bounded by `limit` (capped by the deps).
  std::pair<Context, CancelFunc> limited(const Context& ctx, Duration limit) const;
  SteadyTime now() const;
  std::string versionOf(const Context& ctx, const std::string& program) const;

  Result<ModelList> cachedDiscovery(const std::string& key, const std::function<Result<ModelList>()>& fn);
  ModelList listCodex(const Context& ctx, const std::string& path);
  ModelList listACP(const Context& ctx, const std::string& key, const std::string& path);

  Result<ModelList> discoverZiverERModels(const Context& ctx, const std::string& path);
  ModelList discoverOpenCodeModels(const Context& ctx, const std::string& path);
  ModelList discoverDevecoModels(const Context& ctx, const std::string& path);
  ModelList discoverPiModels(const Context& ctx, const std::string& path);
  ModelList discoverQoderclicnModels(const Context& ctx, const std::string& path);
  ModelList discoverDeepseekModels(const Context& ctx, const std::string& path);
  ModelList discoverAntigravityModels(const Context& ctx, const std::string& path);
  ModelList discoverCursorModels(const Context& ctx, const std::string& path);
  ModelList discoverCodebuddyModels(const Context& ctx, const std::string& path);
  ModelList discoverOpenclawAgents(const Context& ctx, const std::string& providerType, const std::string& path);

  // (levels by model, found) for the key, when not expired.
  std::pair<ThinkingMap, bool> thinkingCacheGet(const std::string& key);
  void thinkingCachePut(const std::string& key, ThinkingMap value);

  struct modelCacheEntry {
    ModelList models;
    SteadyTime expiresAt;
  };
  struct thinkingCacheEntry {
    ThinkingMap value;
    SteadyTime expiresAt;
  };
  struct codebuddyHelpEntry {
    std::string output;
    SteadyTime expiresAt;
  };

  const ModelCatalogDeps deps_;
  std::mutex modelCacheMu_;
  std::map<std::string, modelCacheEntry> modelCache_;
  std::mutex thinkingCacheMu_;
  std::map<std::string, thinkingCacheEntry> thinkingCache_;
  std::mutex codebuddyHelpMu_;
  std::map<std::string, codebuddyHelpEntry> codebuddyHelp_;
};

// Copilot's vendor of a model id ("openai", "anthropic", "google", "xai"), or empty.
std::string inferCopilotProvider(std::string_view modelID);

}  // namespace tavix::models
