// `channel list|create|update|archive|unarchive` and `channel member list|add|remove`:
// the channels themselves and who is in them. One request each, under the channel
// commands' fixed deadline; the channel id goes into the route as typed (escaped as
// one path element), never resolved.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "cli/channel_common.h"
#include "cli/command_env.h"

namespace tavix::cli {

struct ChannelListOptions {
  std::string Output = "table";
  bool FullID = false;
  bool Archived = false;
};

struct ChannelCreateOptions {
  std::string Name;
  std::optional<std::string> Slug;  // given on the command line, even empty
  std::string Description;
  std::string AccessMode = "open";
};

struct ChannelUpdateOptions {
  std::string ChannelID;
  std::string AccessMode;
  std::string Name;
  std::optional<std::string> Slug;  // given on the command line, even empty
  std::string Description;
};

struct ChannelTargetOptions {
  std::string ChannelID;
};

struct ChannelMemberOptions {
  std::string ChannelID;
  std::string UserID;
  std::string Role = "member";  // add only
};

Error runChannelList(const CommandEnv& env, const ChannelListOptions& opts);
Error runChannelCreate(const CommandEnv& env, const ChannelCreateOptions& opts);
Error runChannelUpdate(const CommandEnv& env, const ChannelUpdateOptions& opts);
Error runChannelArchive(const CommandEnv& env, const ChannelTargetOptions& opts);
Error runChannelUnarchive(const CommandEnv& env, const ChannelTargetOptions& opts);
Error runChannelMemberList(const CommandEnv& env, const ChannelReadOptions& opts);
Error runChannelMemberAdd(const CommandEnv& env, const ChannelMemberOptions& opts);
Error runChannelMemberRemove(const CommandEnv& env, const ChannelMemberOptions& opts);

}  // namespace tavix::cli
