// `tavix local-run`: the sync-pending verb and the provider plugin verbs; the work is
// localrun's and the plugin store's.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmdkit/command.h"

namespace tavix::cmd {

struct ProviderListOptions {
  std::string Output = "table";
};

struct ProviderInstallOptions {
  std::string Source;  // a plugin directory, or with Marketplace a published name
  bool Marketplace = false;
  std::string Version;
  bool ReplaceLocal = false;
};

struct ProviderPackOptions {
  std::string Dir;
  std::string Output;  // the package path; empty: <name>-<version>.tar.gz in the working directory
};

struct ProviderPublishOptions {
  std::vector<std::string> Packages;
  bool Draft = false;
};

struct ProviderUpgradeOptions {
  std::string Name;
  std::string Version;
};

// The provider verbs with flags of their own; a test's `runF` takes the place of the run.
std::unique_ptr<cmdkit::Command> newProviderListCmd(cmdkit::RunFunc<ProviderListOptions> runF = {});
std::unique_ptr<cmdkit::Command> newProviderInstallCmd(cmdkit::RunFunc<ProviderInstallOptions> runF = {});
std::unique_ptr<cmdkit::Command> newProviderPackCmd(cmdkit::RunFunc<ProviderPackOptions> runF = {});
std::unique_ptr<cmdkit::Command> newProviderPublishCmd(cmdkit::RunFunc<ProviderPublishOptions> runF = {});
std::unique_ptr<cmdkit::Command> newProviderUpgradeCmd(cmdkit::RunFunc<ProviderUpgradeOptions> runF = {});

// `sync-pending`, added to the `local-run` group of the root.
void addLocalRunCommands(cmdkit::Command& localRun);

}  // namespace tavix::cmd
