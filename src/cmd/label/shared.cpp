/*
 * Small helpers behind the label verbs. They turn a label's JSON into table text, build its server
 * path, and look up the label or project the user named, so that write.cpp can pass each result
 * on.
 */
#include "cmd/label/shared.h"

#include <ostream>

#include "cli/json_text.h"
#include "cli/output.h"
#include "cli/output_format.h"
#include "net/url.h"

namespace tavix::cmd {
using namespace cli;

std::string labelCell(const Json& object, std::string_view key) {
  return fieldText(object, key, NumberText::FloatDefault);
}

Result<resolvedID> resolveLabel(const RequestScope& scope, std::string_view ref) {
  auto label = resolveLabelID(scope.ctx(), scope.client(), ref);
  // The kind is added here since the lookup's own error need not say which argument failed.
  if (!label) return Fail(wrapResolve(label.error(), "label"));
  return label;
}

Result<resolvedID> resolveLabelProject(const RequestScope& scope, std::string_view ref) {
  auto project = resolveProjectID(scope.ctx(), scope.client(), ref);
  if (!project) return Fail(wrapResolve(project.error(), "project"));
  return project;
}

Error printLabelWritten(const CommandEnv& env, const std::string& output, const Json& label) {
  if (!outputIs(output, "table")) return PrintJSON(env.Out(), label);
  PrintTable(env.Out(), {"ID", "NAME", "COLOR", "SCOPE", "PROJECT"},
             {{labelCell(label, "id"), labelCell(label, "name"), labelCell(label, "color"),
               labelScope(label), labelCell(label, "project_id")}});
  return {};
}

std::string labelScope(const Json& label) {
  // A missing project_id is taken to give empty cell text, and so "workspace".
  return labelCell(label, "project_id").empty() ? "workspace" : "project";
}

std::string labelPath(std::string_view labelID) {
  // Escaping keeps a slash inside the id from adding a path segment.
  return "/api/labels/" + net::PathEscape(labelID);
}

}  // namespace tavix::cmd
