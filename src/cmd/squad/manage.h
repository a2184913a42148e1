// `tavix squad`: teams of agents and members led by one leader agent, their
// membership, and the leader's evaluation of an issue recorded in its timeline.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cmdkit/command.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/api_client.h"
#include "cli/command_env.h"

namespace tavix::cmd {

struct SquadListOptions {
  std::string Output = "table";
};
struct SquadGetOptions {
  std::string SquadID;
  std::string Output = "table";
};
struct SquadCreateOptions {
  std::string Name;
  std::string Description;
  std::string Leader;  // an agent UUID or part of an agent's name
  std::string Output = "json";
};
// Each field is sent when its flag was given, even empty.
struct SquadUpdateOptions {
  std::string SquadID;
  std::optional<std::string> Name, Description, Instructions, Leader, AvatarURL;
  std::string Output = "json";
};
struct SquadDeleteOptions {
  std::string SquadID;
  std::string Output = "table";
};
struct SquadMemberListOptions {
  std::string SquadID;
  std::string Output = "table";
};
// add, set-role and remove; Role is not sent by remove.
struct SquadMemberOptions {
  std::string SquadID;
  std::string MemberID;
  std::string MemberType = "agent";
  std::string Role;
  std::string Output;
};
struct SquadActivityOptions {
  std::string IssueRef;
  std::string Outcome;  // action, no_action or failed
  std::string Reason;
  std::string Output = "table";
};

// The member count cell: a positive JSON number truncated to an integer, else "-".
std::string memberCountDisplay(const Json& squad);

Error runSquadList(const cli::CommandEnv& env, const SquadListOptions& opts);
Error runSquadGet(const cli::CommandEnv& env, const SquadGetOptions& opts);
Error runSquadCreate(const cli::CommandEnv& env, const SquadCreateOptions& opts);
Error runSquadUpdate(const cli::CommandEnv& env, const SquadUpdateOptions& opts);
Error runSquadDelete(const cli::CommandEnv& env, const SquadDeleteOptions& opts);
Error runSquadMemberList(const cli::CommandEnv& env, const SquadMemberListOptions& opts);
Error runSquadMemberAdd(const cli::CommandEnv& env, const SquadMemberOptions& opts);
Error runSquadMemberSetRole(const cli::CommandEnv& env, const SquadMemberOptions& opts);
Error runSquadMemberRemove(const cli::CommandEnv& env, const SquadMemberOptions& opts);
Error runSquadActivity(const cli::CommandEnv& env, const SquadActivityOptions& opts);


// The verbs; a test's `runF` takes the place of the run.
std::unique_ptr<cmdkit::Command> newSquadListCmd(cmdkit::RunFunc<SquadListOptions> runF = {});
std::unique_ptr<cmdkit::Command> newSquadGetCmd(cmdkit::RunFunc<SquadGetOptions> runF = {});
std::unique_ptr<cmdkit::Command> newSquadCreateCmd(cmdkit::RunFunc<SquadCreateOptions> runF = {});
std::unique_ptr<cmdkit::Command> newSquadUpdateCmd(cmdkit::RunFunc<SquadUpdateOptions> runF = {});
std::unique_ptr<cmdkit::Command> newSquadDeleteCmd(cmdkit::RunFunc<SquadDeleteOptions> runF = {});
std::unique_ptr<cmdkit::Command> newSquadActivityCmd(cmdkit::RunFunc<SquadActivityOptions> runF = {});
std::unique_ptr<cmdkit::Command> newSquadMemberListCmd(
    cmdkit::RunFunc<SquadMemberListOptions> runF = {});
std::unique_ptr<cmdkit::Command> newSquadMemberAddCmd(cmdkit::RunFunc<SquadMemberOptions> runF = {});
std::unique_ptr<cmdkit::Command> newSquadMemberRemoveCmd(
    cmdkit::RunFunc<SquadMemberOptions> runF = {});
std::unique_ptr<cmdkit::Command> newSquadMemberSetRoleCmd(
    cmdkit::RunFunc<SquadMemberOptions> runF = {});
// The `member` subgroup with its verbs.
std::unique_ptr<cmdkit::Command> newSquadMemberCmd();

}  // namespace tavix::cmd
