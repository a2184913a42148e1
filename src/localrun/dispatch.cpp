#include "localrun/dispatch.h"

#include "base/quote.h"
#include "base/strings.h"
#include "localrun/providers/claude_launch.h"
#include "localrun/providers/codex_launch.h"

namespace tavix::localrun {

const std::vector<std::shared_ptr<localRunProvider>>& localRunProviders() {
  static const std::vector<std::shared_ptr<localRunProvider>> providers = {
      std::make_shared<codexLocalRunProvider>(),
      std::make_shared<claudeLocalRunProvider>(),
  };
  return providers;
}

Result<ProviderLookup> localRunProviderForCLIWithInstance(std::string_view cliName, std::string_view,
                                                          std::string_view) {
  std::string name = ToLower(TrimSpace(cliName));
  if (name.empty()) return ProviderLookup{};
  for (const auto& p : localRunProviders()) {
    if (p->Name() == name) return ProviderLookup{p};
  }
  return ProviderLookup{};
}

ProviderResult executeLocalCLI(const std::vector<std::string>& args, const std::string& cwd, std::string_view cliName,
                               const localRunReporter& reporter, const localRunUsageReporter& usage, const localCLIEnv& env) {
  auto found = localRunProviderForCLIWithInstance(cliName, env.Profile, env.ConfigPath);
  if (!found) return {1, found.error()};
  if (!found->provider) return {1, Errorf("unsupported local CLI provider {}", Quote(cliName))};
  return found->provider->Run(args, cwd, env, reporter, usage);
}

ExecuteLocalCLIFunc& executeLocalCLIForRun() {
  static ExecuteLocalCLIFunc fn = executeLocalCLI;
  return fn;
}

}  // namespace tavix::localrun
