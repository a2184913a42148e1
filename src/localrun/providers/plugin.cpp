#include "localrun/providers/plugin.h"

#include "localrun/reporter.h"
#include "localrun/usage.h"
#include "plugins/plugin_run.h"

namespace tavix::localrun {

ProviderResult pluginLocalRunProvider::Run(const std::vector<std::string>& args, const std::string& cwd,
                                           const localCLIEnv& env, const localRunReporter& reporter,
                                           const localRunUsageReporter& usage) {
  plugins::PluginRunOptions opts;
  opts.args = args;
  opts.cwd = cwd;
  opts.runEnv = localCLIProcessEnv(env.BaseEnv, env);
  opts.stdinFd = env.TerminalIn;
  opts.sinks.message = [&reporter](plugins::localRunPluginMessage m) {
    reporter.Post(localCLIMessage{std::move(m.Type), std::move(m.Tool), std::move(m.Content), std::move(m.Input),
                                  std::move(m.Output), std::move(m.Source), std::move(m.SourceKey)});
  };
  opts.sinks.usage = [&usage](const plugins::localRunPluginUsage& u) {
    usage.Report(localCLIUsage{u.Provider, u.Model, u.InputTokens, u.OutputTokens, u.CacheReadTokens,
                               u.CacheWriteTokens});
  };
  plugins::PluginRunResult r = plugins::runLocalRunPluginProvider(plugin_, opts);
  return {r.exitCode, r.err};
}

}  // namespace tavix::localrun
