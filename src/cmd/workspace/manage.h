// `tavix workspace`: the workspaces the signed-in user belongs to, the default
// workspace of the profile, and a workspace's members and invitations. A workspace
// argument may be a full UUID, a slug or a short prefix of the id, matched against
// the user's own list.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cli/api_client.h"
#include "cli/command_env.h"
#include "cli/workspace_ref.h"
#include "cmd/text_input.h"
#include "cmdkit/command.h"

namespace tavix::cmd {

// What the workspace commands need beyond a cli::CommandEnv.
struct WorkspaceEnv {
  cli::CommandEnv cmd;
  // A client for the user's workspace list: the server and the token only, no
  // workspace, agent or task header. Its token may be empty.
  std::function<Result<std::shared_ptr<cli::APIClient>>()> newListClient;
  // The default workspace: --workspace-id, TAVIX_WORKSPACE_ID, then the profile's;
  // empty when none.
  std::function<std::string()> defaultWorkspaceID;
  // The configuration `workspace switch` writes: the profile and --config path the
  // command resolved.
  std::string profile;
  std::string configPath;
};

// The user's workspaces in the server's order.
Result<std::vector<cli::workspaceSummary>> fetchWorkspaces(const Context& ctx, const WorkspaceEnv& env);
Result<cli::workspaceSummary> resolveWorkspaceRef(const Context& ctx, const WorkspaceEnv& env,
                                             std::string_view input);
// The workspace id of an optional argument: a full UUID as typed, a name looked up,
// or the default workspace without one.
Result<std::string> resolveWorkspaceArg(const WorkspaceEnv& env, const std::vector<std::string>& args);

struct WorkspaceListOptions {
  std::string Output = "table";
  bool FullID = false;
};
// --description and --context, each in its inline and stdin forms, and whether
// either form was given on the command line (an empty text is then sent).
struct WorkspaceTexts {
  TextSource Description;
  bool DescriptionGiven = false;
  TextSource Context;
  bool ContextGiven = false;
};
struct WorkspaceCreateOptions {
  std::string Name;
  std::string Slug;
  WorkspaceTexts Texts;
  std::optional<std::string> IssuePrefix;
  std::string Output = "json";
};
struct WorkspaceGetOptions {
  std::vector<std::string> Args;
  std::string Output = "json";
};
struct WorkspaceUpdateOptions {
  std::vector<std::string> Args;
  std::optional<std::string> Name;
  WorkspaceTexts Texts;
  std::optional<std::string> IssuePrefix;
  std::string Output = "json";
};
struct WorkspaceSwitchOptions {
  std::string Target;
};
struct WorkspaceMembersOptions {
  std::vector<std::string> Args;
  std::string Output = "table";
};
struct WorkspaceInviteOptions {
  std::string Email;
  std::vector<std::string> Args;  // the optional workspace after the e-mail
  std::string Role = "member";
  std::string Output = "table";
};

Result<OrderedJson> buildWorkspaceCreateBody(const cli::CommandEnv& env, const WorkspaceCreateOptions& opts);
Result<OrderedJson> buildWorkspaceUpdateBody(const cli::CommandEnv& env, const WorkspaceUpdateOptions& opts);
Error printWorkspace(const cli::CommandEnv& env, const std::string& output, const Json& workspace);

Error runWorkspaceList(const WorkspaceEnv& env, const WorkspaceListOptions& opts);
Error runWorkspaceCreate(const WorkspaceEnv& env, const WorkspaceCreateOptions& opts);
Error runWorkspaceGet(const WorkspaceEnv& env, const WorkspaceGetOptions& opts);
Error runWorkspaceUpdate(const WorkspaceEnv& env, const WorkspaceUpdateOptions& opts);
Error runWorkspaceSwitch(const WorkspaceEnv& env, const WorkspaceSwitchOptions& opts);
Error runWorkspaceMembers(const WorkspaceEnv& env, const WorkspaceMembersOptions& opts);
Error runWorkspaceMemberInvite(const WorkspaceEnv& env, const WorkspaceInviteOptions& opts);

// The workspace commands' environment for a running command.
WorkspaceEnv workspaceEnv(cmdkit::Command& cmd);

// The verbs; a test's `runF` takes the place of the run.
std::unique_ptr<cmdkit::Command> newWorkspaceListCmd(cmdkit::RunFunc<WorkspaceListOptions> runF = {});
std::unique_ptr<cmdkit::Command> newWorkspaceCreateCmd(cmdkit::RunFunc<WorkspaceCreateOptions> runF = {});
std::unique_ptr<cmdkit::Command> newWorkspaceGetCmd(cmdkit::RunFunc<WorkspaceGetOptions> runF = {});
std::unique_ptr<cmdkit::Command> newWorkspaceUpdateCmd(cmdkit::RunFunc<WorkspaceUpdateOptions> runF = {});
std::unique_ptr<cmdkit::Command> newWorkspaceSwitchCmd(cmdkit::RunFunc<WorkspaceSwitchOptions> runF = {});
// member list|invite.
std::unique_ptr<cmdkit::Command> newWorkspaceMemberCmd();
std::unique_ptr<cmdkit::Command> newWorkspaceMembersCmd(cmdkit::RunFunc<WorkspaceMembersOptions> runF = {});
std::unique_ptr<cmdkit::Command> newWorkspaceInviteCmd(cmdkit::RunFunc<WorkspaceInviteOptions> runF = {});

}  // namespace tavix::cmd
