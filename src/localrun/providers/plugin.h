// The adapter of a provider plugin: the plugin runner with the run's reporters as the
// sinks of its events.
#pragma once

#include <string>
#include <vector>

#include "localrun/dispatch.h"
#include "plugins/resolve.h"
#include "plugins/run_protocol.h"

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

class localDiscussionController;

// "PELLUMO " for a plugin of the legacy protocol name, else "TAVIX ".
std::string localRunPluginControlPrefix(std::string_view protocol);

// Answers a plugin's hand-off request: asks the discussion for the hand-off (the
// plugin is not stopped by it), writes the decision frame (0x1E, the prefix, the
// compact decision object, a line feed) and stops the plugin when the hand-off or the
// write failed. Only a bad request or a failed write is an error, which ends reading.
Error writeLocalRunPluginHandoffDecision(localDiscussionController* controller, const plugins::localRunPluginEvent& ev,
                                         std::string_view prefix);

}  // namespace tavix::localrun
