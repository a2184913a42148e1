// `channel list|create|update|archive|unarchive` and `channel member list|add|remove`:
// the channels themselves and who is in them. One request each, under the channel
// commands' fixed deadline; the channel id goes into the route as typed (escaped as
// one path element), never resolved.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "cmdkit/command.h"
#include "cmd/channel/shared.h"
#include "cli/command_env.h"

namespace tavix::cmd {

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
  std::string Output = "json";
};

struct ChannelUpdateOptions {
  std::string ChannelID;
  std::string AccessMode;
  std::string Name;
  std::optional<std::string> Slug;  // given on the command line, even empty
  std::string Description;
  std::string Output = "json";
};

struct ChannelTargetOptions {
  std::string ChannelID;
  std::string Output = "json";
};

struct ChannelMemberOptions {
  std::string ChannelID;
  std::string UserID;
  std::string Role = "member";  // add only
  // add: the member record as JSON or a row; remove prints its one line either way.
  std::string Output = "json";
};

Error runChannelList(const cli::CommandEnv& env, const ChannelListOptions& opts);
Error runChannelCreate(const cli::CommandEnv& env, const ChannelCreateOptions& opts);
Error runChannelUpdate(const cli::CommandEnv& env, const ChannelUpdateOptions& opts);
Error runChannelArchive(const cli::CommandEnv& env, const ChannelTargetOptions& opts);
Error runChannelUnarchive(const cli::CommandEnv& env, const ChannelTargetOptions& opts);
Error runChannelMemberList(const cli::CommandEnv& env, const ChannelReadOptions& opts);
Error runChannelMemberAdd(const cli::CommandEnv& env, const ChannelMemberOptions& opts);
Error runChannelMemberRemove(const cli::CommandEnv& env, const ChannelMemberOptions& opts);

// The verbs; a test's `runF` takes the place of the run.
std::unique_ptr<cmdkit::Command> newChannelListCmd(cmdkit::RunFunc<ChannelListOptions> runF = {});
std::unique_ptr<cmdkit::Command> newChannelCreateCmd(cmdkit::RunFunc<ChannelCreateOptions> runF = {});
std::unique_ptr<cmdkit::Command> newChannelUpdateCmd(cmdkit::RunFunc<ChannelUpdateOptions> runF = {});
// archive, or unarchive when `archive` is false.
std::unique_ptr<cmdkit::Command> newChannelArchiveCmd(bool archive, cmdkit::RunFunc<ChannelTargetOptions> runF = {});
// member list|add|remove.
std::unique_ptr<cmdkit::Command> newChannelMemberCmd();
std::unique_ptr<cmdkit::Command> newChannelMemberAddCmd(cmdkit::RunFunc<ChannelMemberOptions> runF = {});
std::unique_ptr<cmdkit::Command> newChannelMemberRemoveCmd(cmdkit::RunFunc<ChannelMemberOptions> runF = {});

}  // namespace tavix::cmd
