// The adapter interface through which a local run drives an agent program, the
// built-in adapters, and the dispatch from a CLI name to an adapter.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "localrun/child_env.h"

namespace tavix::localrun {

class localRunReporter;
class localRunUsageReporter;

struct ProviderResult {
  int exitCode = 0;
  Error err;
};

class localRunProvider {
 public:
  virtual ~localRunProvider() = default;
  // The CLI name the adapter answers to, lower case.
  virtual std::string Name() const = 0;
  // `args` starts with the program word.
  virtual ProviderResult Run(const std::vector<std::string>& args, const std::string& cwd, const localCLIEnv& env,
                             const localRunReporter& reporter, const localRunUsageReporter& usage) = 0;
};

// The built-in adapters in lookup order; they hold no state.
const std::vector<std::shared_ptr<localRunProvider>>& localRunProviders();

struct ProviderLookup {
  std::shared_ptr<localRunProvider> provider;  // null: not found
};
// The adapter for a CLI name (trimmed, lower-cased, compared exactly): a built-in, or
// a provider plugin of the instance; a plugin named like a built-in fails both. `env`
// is the command's environment (HOME, PATH).
Result<ProviderLookup> localRunProviderForCLIWithInstance(const Env& env, std::string_view cliName,
                                                          std::string_view profile, std::string_view configPath);
// The names of localRunProviders(), in order.
std::vector<std::string> builtInLocalRunProviderNames();

// Resolves the adapter and runs it; an unknown name gives exit code 1 and
// "unsupported local CLI provider %q".
ProviderResult executeLocalCLI(const std::vector<std::string>& args, const std::string& cwd, std::string_view cliName,
                               const localRunReporter& reporter, const localRunUsageReporter& usage, const localCLIEnv& env);

using ExecuteLocalCLIFunc = std::function<ProviderResult(const std::vector<std::string>&, const std::string&,
                                                         std::string_view, const localRunReporter&, const localRunUsageReporter&,
                                                         const localCLIEnv&)>;
// The start function the commands go through; replaceable in tests.
ExecuteLocalCLIFunc& executeLocalCLIForRun();

}  // namespace tavix::localrun
