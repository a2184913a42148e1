// The jobs that the server hands a runtime with a heartbeat acknowledgement, as the
// daemon answers them: the records their results carry and the services that do the
// work. Each service is a seam: the model catalogue, the external-agent lists and the
// local skill inventory live outside the daemon, and an unset service answers the
// way an agent program without that feature would.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "daemon/jobs/ws_zcode_bridge.h"

namespace tavix::daemon {

// One thinking level a model accepts.
struct thinkingLevelWire {
  std::string Value;
  std::string Label;
  std::string Description;  // omitted when empty
};

struct modelThinkingWire {
  std::vector<thinkingLevelWire> SupportedLevels;
  std::string DefaultLevel;  // omitted when empty
};

// One model of a runtime's catalogue.
struct modelWire {
  std::string ID;
  std::string Label;
  std::string Provider;  // omitted when empty
  bool Default = false;  // omitted when false
  std::optional<modelThinkingWire> Thinking;
};

// One agent that a desktop agent program lists.
struct externalAgentWire {
  std::string ID;
  std::string Name;
  std::optional<std::string> AvatarURL;  // JSON null when none
  std::string SourceSystem;
};

struct runtimeLocalSkillSummary {
  std::string Key;
  std::string Name;
  std::string Description;  // omitted when empty
  std::string SourcePath;
  std::string Provider;
  std::string Root;    // omitted when empty
  std::string Plugin;  // omitted when empty
  std::int64_t FileCount = 0;
};

struct runtimeLocalMcpServerSummary {
  std::string Name;
  std::string Transport;  // omitted when empty
  std::string Source;     // omitted when empty
  bool Enabled = false;
};

struct runtimeLocalSkillFile {
  std::string Path;
  std::string Content;
  std::string SHA256;          // omitted when empty
  std::int64_t SizeBytes = 0;  // omitted when 0
};

struct runtimeLocalSkillBundle {
  std::string Name;
  std::string Description;  // omitted when empty
  std::string Content;
  std::string SourcePath;
  std::string Provider;
  std::vector<runtimeLocalSkillFile> Files;  // omitted when empty
};

void to_json(OrderedJson& j, const thinkingLevelWire& v);
void to_json(OrderedJson& j, const modelThinkingWire& v);
void to_json(OrderedJson& j, const modelWire& v);
void to_json(OrderedJson& j, const externalAgentWire& v);
void to_json(OrderedJson& j, const runtimeLocalSkillSummary& v);
void to_json(OrderedJson& j, const runtimeLocalMcpServerSummary& v);
void to_json(OrderedJson& j, const runtimeLocalSkillFile& v);
void to_json(OrderedJson& j, const runtimeLocalSkillBundle& v);

// A job's failed result: {"status":"failed","error":text}, the text unshortened.
OrderedJson failedJobResult(std::string_view text);

struct serverJobServices {
  template <class T>
  struct listing {
    std::vector<T> items;
    bool supported = false;
  };

  // The models of the agent program at `path`; unset, the model-list job fails
  // saying that this build cannot list models.
  std::function<Result<std::vector<modelWire>>(const Context& ctx, const std::string& provider,
                                               const std::string& path)>
      listModels;
  // The agents a desktop agent program lists; unset, no provider offers any.
  std::function<Result<listing<externalAgentWire>>(const Context& ctx, const std::string& provider,
                                                   const std::string& path)>
      discoverExternalAgents;
  // The provider's local skills and configured MCP servers; unset, none is supported.
  std::function<Result<listing<runtimeLocalSkillSummary>>(const std::string& provider)> listLocalSkills;
  std::function<Result<listing<runtimeLocalMcpServerSummary>>(const std::string& provider)> listLocalMcpServers;
  // One local skill by key: nothing when the provider exposes no local skills, an
  // error when the key names none. Unset, no provider exposes any.
  std::function<Result<std::optional<runtimeLocalSkillBundle>>(const std::string& provider, const std::string& key)>
      loadLocalSkillBundle;
  // The dependency installer; unset, the bridge over the daemon's environment.
  std::optional<ZcodeBridge> zcodeBridge;
};

}  // namespace tavix::daemon
