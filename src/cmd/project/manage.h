// `project list|get|create|update|delete|status`: the workspace's projects on the
// server, one request each besides the lookups that resolve a project prefix or a
// lead's name.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "cli/command_env.h"
#include "cli/id_resolver.h"
#include "cli/request_scope.h"
#include "cmdkit/command.h"

namespace tavix::cmd {

// In the order the validation message lists them.
const std::vector<std::string>& validProjectStatuses();
// "invalid status "<s>"; valid values: planned, ..." unless `status` is one exactly.
Error validateProjectStatus(std::string_view status);

// The lead of a project record as "member:Alice" and the like; empty without one.
std::string formatLead(const Json& project, const cli::actorDisplayLookup& lookup);

// "/api/projects/<id>", the id escaped as one path segment.
std::string projectPath(std::string_view projectID);

// A request scope whose project argument has been resolved; the failure reads
// "resolve project: <cause>".
struct ProjectScope {
  cli::RequestScope scope;
  cli::resolvedID project;
  const cli::APIClient& client() const { return scope.client(); }
  const Context& ctx() const { return scope.ctx(); }
};
Result<ProjectScope> openProjectScope(const cli::CommandEnv& env, std::string_view projectRef);

struct ProjectListOptions {
  std::string Output = "table";
  bool FullID = false;
  std::string Status;
};

struct ProjectGetOptions {
  std::string ID;
  std::string Output = "json";
};

struct ProjectCreateOptions {
  std::string Title;
  std::string Description;
  std::string Status;
  std::string Icon;
  std::string Lead;
  std::string StartDate;
  std::string DueDate;
  std::vector<std::string> Repos;  // one github_repo resource per non-blank value
  std::string Output = "json";
};

// Each field is present when its flag was given, even empty.
struct ProjectUpdateOptions {
  std::string ID;
  std::optional<std::string> Title, Description, Status, Icon, Lead, StartDate, DueDate;
  std::string Output = "json";
};

struct ProjectDeleteOptions {
  std::string ID;
  std::string Output = "json";
};

struct ProjectStatusOptions {
  std::string ID;
  std::string Status;
  std::string Output = "table";
};

Error runProjectList(const cli::CommandEnv& env, const ProjectListOptions& opts);
Error runProjectGet(const cli::CommandEnv& env, const ProjectGetOptions& opts);
Error runProjectCreate(const cli::CommandEnv& env, const ProjectCreateOptions& opts);
Error runProjectUpdate(const cli::CommandEnv& env, const ProjectUpdateOptions& opts);
Error runProjectDelete(const cli::CommandEnv& env, const ProjectDeleteOptions& opts);
Error runProjectStatus(const cli::CommandEnv& env, const ProjectStatusOptions& opts);


// The verbs; a test's `runF` takes the place of the run.
std::unique_ptr<cmdkit::Command> newProjectListCmd(cmdkit::RunFunc<ProjectListOptions> runF = {});
std::unique_ptr<cmdkit::Command> newProjectGetCmd(cmdkit::RunFunc<ProjectGetOptions> runF = {});
std::unique_ptr<cmdkit::Command> newProjectCreateCmd(cmdkit::RunFunc<ProjectCreateOptions> runF = {});
std::unique_ptr<cmdkit::Command> newProjectUpdateCmd(cmdkit::RunFunc<ProjectUpdateOptions> runF = {});
std::unique_ptr<cmdkit::Command> newProjectDeleteCmd(cmdkit::RunFunc<ProjectDeleteOptions> runF = {});
std::unique_ptr<cmdkit::Command> newProjectStatusCmd(cmdkit::RunFunc<ProjectStatusOptions> runF = {});

}  // namespace tavix::cmd
