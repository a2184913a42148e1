// The per-task configuration of the OpenClaw family (openclaw and the two desktop
// agents built on it): `openclaw-config.json` in the environment root lays the task's
// workspace, allowed model, managed MCP servers and gateway pin over the user's own
// configuration, which it includes by reference, replaces by a snapshot without its
// MCP servers, or (desktop agent ziverer) copies in whole after the agent's embedded
// runtime has read it. The user's files are only read, never written.
//
// Everything here runs on the preparing task's worker; nothing is shared between
// preparations. Overrides of the environment belong to one preparation and reach
// only its own children: the daemon's process environment is never changed.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/json.h"
#include "daemon/execenv/provider_steps.h"

namespace tavix::execenv {

// Variables looked up before the daemon's own for one preparation.
using openclawEnvOverrides = std::map<std::string, std::string>;

// The environment one preparation sees: the daemon's, under its own overrides.
struct openclawEnv {
  Env base;
  openclawEnvOverrides overrides;
  std::string lookup(const std::string& name) const;
};

// prepareOpenclawConfig with the daemon's environment given rather than read.
Result<OpenclawConfig> prepareOpenclawConfigIn(const std::string& root, const std::string& workDir,
                                               const OpenclawConfigOptions& opts, const Env& daemonEnv);

bool isOpenclawConfigFileUnsupported(std::string_view errText);
bool isOpenclawKeyMissing(std::string_view errText);
bool isOpenclawUnknownSubcommand(std::string_view errText);

// The path `config file` printed: the last whole line that looks like a path.
Result<std::string> openclawConfigPathFromOutput(std::string_view output);
// $NAME and ${NAME} from the overrides, then the daemon's environment.
Result<std::string> expandOpenclawConfigPathEnv(const std::string& path, const openclawEnv& env);
// false for a missing path, true for a file; a directory or another stat failure fails.
Result<bool> openclawConfigPathExists(const std::string& path);

struct openclawActiveConfig {
  std::string path;
  bool exists = false;
};
// Discovery without the `config file` subcommand.
Result<openclawActiveConfig> openclawFallbackActiveConfigPath(const openclawEnv& env);

// The task's MCP servers: nullopt when it brings none (the user's own stay in force),
// else the servers by name (possibly none).
Result<std::optional<Json>> openclawManagedMcpServers(std::string_view raw);

struct openclawPerTaskInput {
  std::string workDir;
  std::string includePath;       // "" includes nothing
  std::string allowedModel;      // ziverer only
  std::optional<Json> agentsList;  // the user's agents.list; nullopt when they come from the registry
  std::optional<Json> managedServers;
  OpenclawGatewayPin gateway;
};
Json buildPerTaskOpenclawConfig(const openclawPerTaskInput& in);
// The desktop agent's source configuration with the task's settings applied.
Json buildMaterializedZiverERConfig(Json source, const openclawPerTaskInput& in);

// The source configuration out of what the embedded runtime printed.
Result<Json> decodeZiverERSourceConfig(std::string_view output);

}  // namespace tavix::execenv
