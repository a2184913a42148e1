// The `daemon` command group: start (foreground and background), stop, restart,
// status, logs and the login autostart.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "cmdkit/command.h"
#include "daemon/state/start_overrides.h"
#include "platform/launchd.h"
#include "platform/tail.h"

namespace tavix::cmd {

// The operating-system programs the daemon commands use; tests put fakes here.
struct DaemonServices {
  std::shared_ptr<platform::Launchctl> launchctl = platform::SystemLaunchctl();
  platform::TailRunner tail;  // empty: the system's tail on the command's streams
  // The executable a detached daemon runs; empty: this program.
  std::function<Result<std::string>()> executable;
};

// An invocation that carries its own DaemonServices; any other gets the system ones.
struct DaemonInvocation : cmdkit::Invocation {
  DaemonServices daemon;
};

std::unique_ptr<cmdkit::Command> newDaemonCmd();

// `daemon start` and `restart`. Their own flags land in `Start`, beside the root's
// --server-url, --profile and --config as the command sees them, so that the record is
// what the daemon's configuration is built from and what a detached daemon is given.
struct DaemonStartOptions {
  bool Foreground = false;
  daemon::DaemonStartFlags Start;
  // Accepted so that old command lines keep working; only its use is reported.
  std::optional<std::string> AppURL;
};

// A test's `runF` takes the place of the run.
std::unique_ptr<cmdkit::Command> newDaemonStartCmd(cmdkit::RunFunc<DaemonStartOptions> runF = {});
std::unique_ptr<cmdkit::Command> newDaemonRestartCmd(cmdkit::RunFunc<DaemonStartOptions> runF = {});

struct DaemonStatusOptions {
  std::string Output = "table";
};

struct DaemonLogsOptions {
  bool Follow = false;
  std::int64_t Lines = 50;
};

// `daemon status` and `daemon logs`; a test's `runF` takes the place of the run.
std::unique_ptr<cmdkit::Command> newDaemonStatusCmd(cmdkit::RunFunc<DaemonStatusOptions> runF = {});
std::unique_ptr<cmdkit::Command> newDaemonLogsCmd(cmdkit::RunFunc<DaemonLogsOptions> runF = {});

// `runtime merge`: moves the runtimes of the former product's daemon identity onto the
// current one.
struct RuntimeMergeOptions {
  bool Legacy = false;
  std::string Output = "table";
};
// A test's `runF` takes the place of the run.
std::unique_ptr<cmdkit::Command> newRuntimeMergeCmd(cmdkit::RunFunc<RuntimeMergeOptions> runF = {});

}  // namespace tavix::cmd
