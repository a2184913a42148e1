// The work behind the `local-run provider` commands that is more than one store call:
// installing or upgrading from the marketplace, checking for newer releases, packing a
// plugin directory and running a plugin's declared dependency program.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "plugins/remote.h"
#include "plugins/store.h"

namespace tavix::plugins {

struct MarketplaceInstallOptions {
  std::string name;     // as typed
  std::string version;  // empty: the newest compatible release
  bool upgrade = false;
  bool replaceLocal = false;  // install only
  std::string profile, configPath;
  std::string os, arch;  // the running build's platform names
  ProgressFunc progress;
};

// Refuses an upgrade of a name without marketplace record ("plugin is not managed by a
// marketplace; use install --marketplace --replace-local to take over") and, unless
// replaceLocal, an install over a same-name local plugin ("same-name local plugin
// exists; use --replace-local to explicitly take over"); then resolves, downloads and
// prepares the release.
Result<Installed> installMarketplaceProvider(const Context& ctx, const Manager& store, const Remote& remote,
                                             const MarketplaceInstallOptions& opts);

struct ProviderCheckRow {
  std::string name, installed, latest;  // latest: a version or "unavailable"
};
// One row per marketplace record that came from the remote's server.
Result<std::vector<ProviderCheckRow>> checkMarketplaceProviders(const Context& ctx, const Manager& store,
                                                                const Remote& remote, std::string_view os,
                                                                std::string_view arch);

// Packs and inspects the directory; writes the package (mode 0600) to `output`, or to
// <name>-<version>.tar.gz in `cwd`; returns the path written.
Result<std::string> packProvider(const std::string& dir, std::string_view output, const std::string& cwd);

// The path of the dependency of the marketplace plugin `name` whose declared command
// is `tool` (the last match wins): "marketplace plugin is not installed", "tool must
// be a declared plugin dependency".
struct PluginTool {
  std::string path;
  std::string manifestPath;
};
Result<PluginTool> pluginDependencyTool(const Manager& store, std::string_view name, std::string_view tool);

}  // namespace tavix::plugins
