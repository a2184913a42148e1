// `tavix setup`: one step from a fresh machine to a signed-in CLI with a running
// daemon, for the managed cloud service or a self-hosted server.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "cli/config_file.h"
#include "cmdkit/command.h"

namespace tavix::cmd {

// The group with its `cloud` and `self-host` verbs; bare, it runs the cloud setup.
std::unique_ptr<cmdkit::Command> newSetupCmd();

// `setup` and `setup cloud`.
struct SetupOptions {
  // Handed to the login step.
  std::string CallbackHost;
  bool Yes = false;
  std::vector<std::string> Args;  // the words after the verb, handed on to the login
};

// `setup self-host`: the flags whose being given counts stay empty unless they are.
struct SetupSelfHostOptions : SetupOptions {
  std::optional<std::string> ServerURL;  // stands for the root's --server-url
  std::optional<std::string> AppURL;
  std::optional<std::int64_t> Port;
  std::optional<std::int64_t> FrontendPort;
};

// A test's `runF` takes the place of the run.
std::unique_ptr<cmdkit::Command> newSetupCloudCmd(cmdkit::RunFunc<SetupOptions> runF = {});
std::unique_ptr<cmdkit::Command> newSetupSelfHostCmd(cmdkit::RunFunc<SetupSelfHostOptions> runF = {});

// Where a self-host setup points before any question: each URL from its flag when given
// (trimmed; given blank skips the variable), else its variable, else the stored
// configuration unless a port flag asks for the local default. `explicitServer` is
// whether the server was named rather than defaulted; an empty app URL is still to be
// asked for or defaulted.
struct SelfHostChoice {
  std::string serverURL;
  bool explicitServer = false;
  std::string appURL;
};
SelfHostChoice chooseSelfHostURLs(const SetupSelfHostOptions& o, const Env& env, const cli::CLIConfig& existing);

}  // namespace tavix::cmd
