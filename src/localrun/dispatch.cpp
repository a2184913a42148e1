/*
 * Maps a CLI name to an adapter and runs it. The resolver decides between a plugin and a built-in;
 * a plugin gets a new adapter for each lookup, while built-ins come from one shared list.
 * Execution goes through a replaceable function object that starts out as the direct dispatch.
 */
#include "localrun/dispatch.h"

#include "base/quote.h"
#include "base/strings.h"
#include "localrun/providers/antigravity.h"
#include "localrun/providers/claude_launch.h"
#include "localrun/providers/codex_launch.h"
#include "localrun/providers/cursor.h"
#include "localrun/providers/kiro.h"
#include "localrun/providers/plugin.h"
#include "plugins/resolve.h"

namespace tavix::localrun {

const std::vector<std::shared_ptr<localRunProvider>>& localRunProviders() {
  // Built once, on first use. Callers share these adapter objects, so state added to one would be
  // seen by every run using it.
  static const std::vector<std::shared_ptr<localRunProvider>> providers = {
      std::make_shared<codexLocalRunProvider>(),
      std::make_shared<claudeLocalRunProvider>(),
      std::make_shared<agyLocalRunProvider>(),
      std::make_shared<cursorLocalRunProvider>(),
      std::make_shared<cursorLocalRunProvider>("cursor-agent"),
      std::make_shared<kiroLocalRunProvider>(),
  };
  return providers;
}

std::vector<std::string> builtInLocalRunProviderNames() {
  std::vector<std::string> names;
  for (const auto& p : localRunProviders()) names.push_back(p->Name());
  return names;
}

Result<ProviderLookup> localRunProviderForCLIWithInstance(const Env& env, std::string_view cliName,
                                                          std::string_view profile, std::string_view configPath) {
  // The resolver receives the built-in names so that it can weigh them against plugins.
  auto resolved =
      plugins::localRunProviderForCLIWithInstance(env, cliName, builtInLocalRunProviderNames(), profile, configPath);
  if (!resolved) return tl::unexpected(resolved.error());
  if (resolved->plugin) return ProviderLookup{std::make_shared<pluginLocalRunProvider>(std::move(*resolved->plugin))};
  // A null provider here is a successful lookup that found nothing, so callers must test it
  // separately from the error.
  if (!resolved->builtIn) return ProviderLookup{};
  for (const auto& p : localRunProviders()) {
    // Compares with the resolver's name, not the caller's raw spelling.
    if (p->Name() == resolved->name) return ProviderLookup{p};
  }
  return ProviderLookup{};
}

ProviderResult executeLocalCLI(const std::vector<std::string>& args, const std::string& cwd, std::string_view cliName,
                               const localRunReporter& reporter, const localRunUsageReporter& usage, const localCLIEnv& env) {
  auto found = localRunProviderForCLIWithInstance(Env::FromList(env.BaseEnv), cliName, env.Profile, env.ConfigPath);
  if (!found) return {1, found.error()};
  if (!found->provider) return {1, Errorf("unsupported local CLI provider {}", Quote(cliName))};
  return found->provider->Run(args, cwd, env, reporter, usage);
}

ExecuteLocalCLIFunc& executeLocalCLIForRun() {
  // Returned by reference, so an assignment changes what later callers run; no lock guards it.
  static ExecuteLocalCLIFunc fn = executeLocalCLI;
  return fn;
}

}  // namespace tavix::localrun
