// The adapter of a provider plugin: the plugin runner with the run's reporters as the
// sinks of its events.
#pragma once

#include <string>
#include <vector>

#include "localrun/dispatch.h"
#include "plugins/resolve.h"

namespace tavix::localrun {

class pluginLocalRunProvider final : public localRunProvider {
 public:
  explicit pluginLocalRunProvider(plugins::localRunPluginProvider plugin) : plugin_(std::move(plugin)) {}
  std::string Name() const override { return plugin_.Name(); }
  ProviderResult Run(const std::vector<std::string>& args, const std::string& cwd, const localCLIEnv& env,
                     const localRunReporter& reporter, const localRunUsageReporter& usage) override;

  const plugins::localRunPluginProvider& plugin() const { return plugin_; }

 private:
  plugins::localRunPluginProvider plugin_;
};

}  // namespace tavix::localrun
