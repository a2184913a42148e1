// The daemon's plugin device loop: it announces this instance of the command line to
// the plugin marketplace as a device with the plugins it has, claims one queued plugin
// operation at a time (install, upgrade, check, uninstall), carries it out through the
// plugin store and reports progress and outcome under the operation's lease. A local
// journal keeps each final report, so an operation handed out again after a restart is
// reported from the journal instead of being redone.
//
//   <state>/localrun-marketplace/device.json               the instance id (a UUID)
//   <state>/localrun-marketplace/operations/<op id>.json   the final report of an operation
//
// What comes from the server is checked before it is used: operation ids and lease
// tokens must be canonical UUIDs (the id becomes a file name), the target's name goes
// through the store's name rule, and every installing action gets this daemon's own
// server as its source whatever the operation said.
//
// Threads. pluginMarketplaceLoop runs on one daemon loop thread; it starts at most one
// operation thread at a time, which starts the operation's lease keeper. Both are
// owned by the loop call and joined before it returns (the operation's context ends
// with the loop's, so an interrupted operation ends promptly). The report of a running
// operation is shared by the operation thread, its lease keeper and the progress
// callback and guarded by one mutex; every send works on a copy taken under it.
#pragma once

#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/env.h"
#include "base/json.h"
#include "base/log.h"
#include "plugins/store.h"

namespace tavix::daemon {

inline constexpr std::string_view kPluginDeviceProtocol = "localrun-plugins-v1";

struct PluginDeviceSettings {
  Env env;                  // HOME for the configuration and state directory
  std::string profile;      // the daemon's profile ("" for the default)
  std::string configPath;   // the daemon's explicit configuration path, "" for none
  std::string serverBaseURL;
  std::string deviceName;
  std::string cliVersion;
  Logger logger;
  Duration tick = std::chrono::seconds(10);
  Duration leaseInterval = std::chrono::seconds(20);
  Duration operationLimit = std::chrono::minutes(30);
  Duration deviceIDRetry = std::chrono::seconds(1);
  Duration requestLimit = std::chrono::seconds(20);
  // Extra certificate authorities for dependency downloads (tests); empty for none.
  std::string extraCAFile;
};

// An operation as the server hands it out.
struct PluginOperation {
  std::string ID;           // "id"
  std::string Action;       // "action"
  bool ReplaceLocal = false;  // "replace_local"
  std::string ArtifactID;   // "artifact_id"
  plugins::Target Target;   // "target"
  std::string LeaseToken;   // "lease_token"
};
Error FromJSON(const Json& j, PluginOperation& out);

struct PluginOperationReport {
  std::string InstanceID;   // "instance_id"
  std::string LeaseToken;   // "lease_token"
  std::string Status;       // "status": running, completed, failed
  std::string Phase;        // "phase"
  std::string Error;        // "error"
  plugins::Installed Result;  // "result"
};
OrderedJson ToJSON(const PluginOperationReport& r);
::tavix::Error FromJSON(const Json& j, PluginOperationReport& out);

// Runs until ctx ends. Without a state directory it returns at once.
void pluginMarketplaceLoop(const PluginDeviceSettings& settings, const Context& ctx);

}  // namespace tavix::daemon
