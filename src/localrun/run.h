// `run <issue> -- <command...>`: an agent program in the user's terminal, bound to an
// issue through a local-run record on the server that is created, marked running,
// kept alive by a heartbeat and finally closed with the outcome, while the adapter's
// messages and usage flow through the reporters.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "cli/api_client.h"
#include "cli/command_env.h"

namespace tavix::localrun {

struct RunOptions {
  std::string IssueRef;
  std::vector<std::string> Command;  // program word first
  std::string Cwd;                   // the --cwd flag; empty: the current directory
  std::string Comments = "thread";
  bool NoStatusUpdate = false;
  std::string Profile;     // --profile
  std::string ConfigPath;  // --config
};

// What the command resolves for the run besides the client.
struct RunResolvers {
  std::function<Result<std::string>()> serverURL;
  std::function<Result<std::string>()> token;  // an error leaves the token empty
  Duration heartbeatInterval = std::chrono::seconds(30);
  Duration usageDebounce = std::chrono::seconds(2);
  Duration drainTime = std::chrono::seconds(30);
  int terminalIn = 0, terminalOut = 1;
};

// The CLI name of a program word: its last path element, a trailing ".exe" cut from
// a longer name, trimmed.
std::string inferCLIName(std::string_view programWord);

// Anything with the PATCH verb of the API client.
using localRunStatusPatcher = std::function<Error(const Context&, const std::string& path, const OrderedJson& body)>;
// A PATCH {"status":"running"} every interval (the first one interval after the
// start), each under 10 s, outcomes ignored. The stop function acts once, returns
// once the beat has ended, and does nothing when nothing was started.
std::function<void()> startLocalRunHeartbeat(localRunStatusPatcher patcher, const std::string& runID,
                                             Duration interval);

// The provider's working directory: the --cwd flag (relative to `current`) or the
// command's own directory, absolute and clean.
Result<std::string> resolveLocalRunWorkDir(const std::string& current, const std::string& cwdFlag);

Error runLocalCLI(const cli::CommandEnv& env, const RunOptions& opts, const RunResolvers& resolvers);

}  // namespace tavix::localrun
