// What the label verbs share: the scope a label belongs to, its path on the server,
// the lookups of the label and project a verb names, and the one-row answer of a write.
// Attaching labels to issues is the issue commands' work.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "cli/command_env.h"
#include "cli/id_resolver.h"
#include "cli/request_scope.h"

namespace tavix::cmd {

// "project" for a label with a project_id, "workspace" otherwise.
std::string labelScope(const Json& label);

// "/api/labels/<id>", the id escaped as one path segment.
std::string labelPath(std::string_view labelID);

// A field of a label as a table cell.
std::string labelCell(const Json& object, std::string_view key);

// The label or project a verb names, by id or prefix; failures say which it was.
Result<cli::resolvedID> resolveLabel(const cli::RequestScope& scope, std::string_view ref);
Result<cli::resolvedID> resolveLabelProject(const cli::RequestScope& scope, std::string_view ref);

// The one-row table of create and update with --output table, else the reply as JSON.
Error printLabelWritten(const cli::CommandEnv& env, const std::string& output, const Json& label);

}  // namespace tavix::cmd
