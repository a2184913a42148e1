// `project resource list|add|update|remove`: the typed references a project carries
// (a GitHub repository, a working directory on one daemon's machine, or any JSON
// payload the server knows a type for).
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "cli/command_env.h"
#include "cmdkit/command.h"

namespace tavix::cmd {

// The reference flags of add and update; each is present when it was given, even empty.
struct ResourceRefFlags {
  std::optional<std::string> URL, DefaultBranchHint, LocalPath, DaemonID, RefLabel, Ref;
};

// Whether the text, trimmed, begins with "{" or "[".
bool looksLikeJSONPayload(std::string_view text);

// The reference --ref gives for a resource of `type`: nothing when --ref was not
// given; the decoded payload (numbers kept exactly as typed) when it is JSON or the
// type is not "github_repo"; otherwise, for github_repo, the shortcut merge, where a
// plain --ref is the checkout ref.
Result<std::optional<Json>> buildResourceRefFromRefFlag(const ResourceRefFlags& flags,
                                                        std::string_view type,
                                                        const Json* existing);
// The reference the shortcut flags of `type` build, merged into `existing` (values
// trimmed); nothing when none of that type's flags was given.
Result<std::optional<Json>> buildResourceRefFromFlags(const ResourceRefFlags& flags,
                                                      std::string_view type, const Json* existing);

struct ProjectResourceListOptions {
  std::string ProjectID;
  std::string Output = "table";
  bool FullID = false;
};

struct ProjectResourceAddOptions {
  std::string ProjectID;
  std::string Type = "github_repo";
  ResourceRefFlags Ref;
  std::string Label;
  std::string Output = "json";
};

struct ProjectResourceUpdateOptions {
  std::string ProjectID;
  std::string ResourceID;
  ResourceRefFlags Ref;
  std::optional<std::string> Label;
  bool ClearLabel = false;
  std::optional<int> Position;
  std::string Output = "json";
};

struct ProjectResourceRemoveOptions {
  std::string ProjectID;
  std::string ResourceID;
  std::string Output = "table";
};

Error runProjectResourceList(const cli::CommandEnv& env, const ProjectResourceListOptions& opts);
Error runProjectResourceAdd(const cli::CommandEnv& env, const ProjectResourceAddOptions& opts);
Error runProjectResourceUpdate(const cli::CommandEnv& env, const ProjectResourceUpdateOptions& opts);
Error runProjectResourceRemove(const cli::CommandEnv& env, const ProjectResourceRemoveOptions& opts);


// The verbs of the `resource` subgroup; a test's `runF` takes the place of the run.
std::unique_ptr<cmdkit::Command> newProjectResourceListCmd(
    cmdkit::RunFunc<ProjectResourceListOptions> runF = {});
std::unique_ptr<cmdkit::Command> newProjectResourceAddCmd(
    cmdkit::RunFunc<ProjectResourceAddOptions> runF = {});
std::unique_ptr<cmdkit::Command> newProjectResourceUpdateCmd(
    cmdkit::RunFunc<ProjectResourceUpdateOptions> runF = {});
std::unique_ptr<cmdkit::Command> newProjectResourceRemoveCmd(
    cmdkit::RunFunc<ProjectResourceRemoveOptions> runF = {});
// The subgroup itself, with the four verbs.
std::unique_ptr<cmdkit::Command> newProjectResourceCmd();

}  // namespace tavix::cmd
