// Starting a provider plugin for a local run and reading its events: the program is
// the resolved command with the words after the CLI name, in the run's directory,
// with the run's environment plus the plugin variables and the package's search
// path; standard error is the command line's own, standard output carries only
// events.
//
// A plugin whose events stop being read (a malformed line, say) is not left writing
// into a pipe nobody reads: its output is closed, it gets SIGTERM and, 2 s later,
// SIGKILL, so the wait for it always returns. Nor does a child the plugin left behind
// keep the run open: its output is read until a short grace after the plugin ended.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "plugins/resolve.h"
#include "plugins/run_protocol.h"

namespace tavix::plugins {

inline constexpr Duration kPluginStopGrace = std::chrono::seconds(2);
// How long the output of a plugin that has ended is still read: a child it left
// running may hold the output open, and the run ends without waiting for that child.
inline constexpr Duration kPluginOutputGrace = std::chrono::milliseconds(500);

// The environment of the plugin from the run's child environment (the product
// variables of the command line already replaced by the run's): the plugin's name,
// protocol and, with arguments, the original command word and all arguments as a
// JSON array, each under both prefixes; then the package's search path in front of
// PATH when the manifest's directory holds an install record.
std::vector<std::string> localRunPluginProcessEnv(const std::vector<std::string>& runEnv,
                                                  const std::vector<std::string>& args,
                                                  const localRunPluginProvider& provider);

// The plugin's process as a discussion mediating its input sees it: signals reach its
// process group; false once nothing can be sent (it was reaped).
using PluginGroupSignaller = std::function<bool(int sig)>;

struct PluginRunOptions {
  std::vector<std::string> args;    // the words after "--"; the first is the CLI name as typed
  std::string cwd;                  // the run's working directory
  std::vector<std::string> runEnv;  // the run's child environment (see above)
  int stdinFd = 0;                  // the plugin reads this directly, unless mediated
  // In a discussion: the plugin reads a pipe of its own instead (in a process group of
  // its own), and this is given the pipe's write end and the group's signaller once
  // the plugin runs. What it returns is called after the plugin has ended, before it is
  // reaped and before the pipe is closed: there the mediation ends.
  std::function<std::function<void()>(int inputFd, PluginGroupSignaller signal)> mediate;
  // Given the plugin's signaller once it runs (its group when it has one of its own,
  // else the plugin alone), and an empty one before the plugin's process is let go:
  // how the command's own termination reaches it.
  std::function<void(PluginGroupSignaller signal)> started;
  PluginEventSinks sinks;
  Duration stopGrace = kPluginStopGrace;
  Duration outputGrace = kPluginOutputGrace;
};

struct PluginRunResult {
  int exitCode = 0;  // -1 when a signal ended the plugin
  int termSignal = 0;  // the signal that ended it, else 0
  Error err;
};

PluginRunResult runLocalRunPluginProvider(const localRunPluginProvider& provider, const PluginRunOptions& opts);

}  // namespace tavix::plugins
