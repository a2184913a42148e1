// The ZCode bridge program ("zcode-acp-server") that the server may ask the daemon
// to install (a pending dependency install in a heartbeat acknowledgement): probes
// for the desktop app and the bridge, the npm install, the hardening of ZCode's
// checkpoint directory afterwards, and the result record reported to the server.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/env.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "daemon/state/agent_discovery.h"

namespace tavix::daemon {

class Client;

inline constexpr std::string_view kZcodeBridgeCommand = "zcode-acp-server";
inline constexpr std::string_view kZcodeBridgeVersion = "0.42.5";
inline constexpr Duration kZcodeBridgeInstallTimeout = std::chrono::seconds(300);

struct ZcodeBridgeInstall {
  bool installed = false;
  std::string output;
  Error err;
};

// The programs these steps run are outside this system; both hooks are replaceable
// so that tests run fakes, and default to the real lookups and runs.
struct ZcodeBridge {
  Env env = Env::FromProcess();
  std::function<ShellResolved(const Env&, const std::vector<std::string>&)> loginShell;
  std::function<Result<ProcessResult>(const Context&, const ProcessSpec&)> run;

  // "/Applications/ZCode.app", then "<home>/Applications/ZCode.app"; "" when neither
  // is a directory.
  std::string zcodeDesktopAppBundlePath() const;
  // The bridge resolves through the daemon's PATH or the login shell.
  bool bridgeAvailable() const;
  // npm through the login shell, then the daemon's PATH.
  Result<std::string> resolveNpmViaLoginShell() const;
  // `npm install -g zcode-acp-server@0.42.5` (300 s) and a check that the bridge
  // can now be found.
  ZcodeBridgeInstall installZcodeBridge(const Context& ctx) const;
  // <home>/.zcode/v2/checkpoints
  Result<std::string> zcodeCheckpointsDir() const;
  // "locked (uchg)", or "failed (mkdir: ...)" / "failed (chflags: ...)".
  std::string hardenZcodeCheckpointsIn(const Context& ctx, const std::string& dir) const;
  // The same for zcodeCheckpointsDir, or "skipped (no home directory)".
  std::string hardenZcodeCheckpoints(const Context& ctx) const;

 private:
  ShellResolved shellLookup(const std::vector<std::string>& names) const;
  Result<ProcessResult> runProgram(const Context& ctx, const ProcessSpec& spec) const;
};

// The result record of one dependency install: installs "zcode-acp-server" (and
// hardens the checkpoint directory) or refuses any other dependency. The install's
// outcome and the hardening are logged on `log`.
OrderedJson runDependencyInstall(const Context& ctx, const ZcodeBridge& bridge, std::string_view dependency,
                                 const Logger& log = Logger());

}  // namespace tavix::daemon
