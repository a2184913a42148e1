/*
 * Runs the label commands against the server's /api/labels endpoints. Each command checks its
 * output format, opens a RequestScope, resolves what the user typed to an ID where one is needed,
 * sends one request for the labels themselves and prints the result. The first error ends the
 * command and is returned, so output starts only after the request has succeeded. Table cells are
 * read from the generic JSON reply through cell, and create and update share one printer.
 */
#include "cli/label_commands.h"

#include <ostream>

#include "cli/byte_cut.h"
#include "cli/id_resolver.h"
#include "cli/json_text.h"
#include "cli/output.h"
#include "cli/output_format.h"
#include "cli/request_scope.h"
#include "net/url.h"

namespace tavix::cli {
namespace {

// Missing and null members become empty cells, which labelScope relies on; a number prints in
// float form, so 2097152 shows as 2.097152e+06.
std::string cell(const Json& object, std::string_view key) {
  return fieldText(object, key, NumberText::FloatDefault);
}

// The result carries the ID that goes into request paths and the Display text used in messages; a
// failure is wrapped with the kind of object that was looked up.
Result<resolvedID> resolveLabel(const RequestScope& scope, std::string_view ref) {
  auto label = resolveLabelID(scope.ctx(), scope.client(), ref);
  if (!label) return Fail(wrapResolve(label.error(), "label"));
  return label;
}

Result<resolvedID> resolveProject(const RequestScope& scope, std::string_view ref) {
  auto project = resolveProjectID(scope.ctx(), scope.client(), ref);
  if (!project) return Fail(wrapResolve(project.error(), "project"));
  return project;
}

// The one-row table of create and update with --output table, else the reply as JSON.
Error printLabelWritten(const CommandEnv& env, const std::string& output, const Json& label) {
  // Every accepted format other than table prints the reply unchanged.
  if (!outputIs(output, "table")) return PrintJSON(env.Out(), label);
  PrintTable(env.Out(), {"ID", "NAME", "COLOR", "SCOPE", "PROJECT"},
             {{cell(label, "id"), cell(label, "name"), cell(label, "color"), labelScope(label),
               cell(label, "project_id")}});
  return {};
}

}  // namespace

std::string labelScope(const Json& label) {
  // An absent, null or empty project_id all read as "" and so count as workspace.
  return cell(label, "project_id").empty() ? "workspace" : "project";
}

std::string labelPath(std::string_view labelID) {
  return "/api/labels/" + net::PathEscape(labelID);
}

Error runLabelList(const CommandEnv& env, const LabelListOptions& opts) {
  // Checked before the scope is opened, so a mistyped format fails without any request being sent.
  if (Error err = validateOutputFormat(opts.Output)) return err;
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  std::map<std::string, std::string> query;
  // The workspace filter is sent only when the client has a workspace set; the project filter
  // below is added to it and does not replace it.
  if (!scope->client().WorkspaceID.empty()) query["workspace_id"] = scope->client().WorkspaceID;
  if (!opts.Project.empty()) {
    auto project = resolveProject(*scope, opts.Project);
    if (!project) return project.error();
    query["project_id"] = project->ID;
  }
  std::string path = "/api/labels";
  if (!query.empty()) path += "?" + formQuery(query);
  Json answer;
  if (Error err = scope->client().GetJSON(scope->ctx(), path, &answer)) {
    return Wrap(err, "list labels");
  }
  // Points into `answer`, which has to stay alive and unchanged until the rows are built.
  const Json* labels = arrayField(answer, "labels");
  // JSON output is the bare array without the object around it, or null when the reply has no
  // "labels" array.
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), labels ? *labels : Json(nullptr));
  std::vector<std::vector<std::string>> rows;
  if (labels) {
    for (const Json& l : *labels) {
      // Elements that are not objects are left out of the table, while the JSON output above keeps
      // them.
      if (!l.is_object()) continue;
      // Both IDs are cut to 8 code points unless FullID is set; a workspace label has an empty
      // PROJECT cell.
      rows.push_back({shortID(cell(l, "id"), opts.FullID), cell(l, "name"), cell(l, "color"),
                      labelScope(l), shortID(cell(l, "project_id"), opts.FullID),
                      firstBytesWhole(cell(l, "created_at"), 10)});
    }
  }
  PrintTable(env.Out(), {"ID", "NAME", "COLOR", "SCOPE", "PROJECT", "CREATED"}, rows);
  return {};
}

Error runLabelGet(const CommandEnv& env, const LabelGetOptions& opts) {
  if (Error err = validateOutputFormat(opts.Output)) return err;
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  // The reference is resolved first because the path needs the ID, not the text the user typed.
  auto label = resolveLabel(*scope, opts.ID);
  if (!label) return label.error();
  Json answer;
  if (Error err = scope->client().GetJSON(scope->ctx(), labelPath(label->ID), &answer)) {
    return Wrap(err, "get label");
  }
  if (!outputIs(opts.Output, "table")) return PrintJSON(env.Out(), answer);
  // Unlike the list, this table shows both IDs whole.
  PrintTable(env.Out(), {"ID", "NAME", "COLOR", "SCOPE", "PROJECT", "CREATED"},
             {{cell(answer, "id"), cell(answer, "name"), cell(answer, "color"), labelScope(answer),
               cell(answer, "project_id"), firstBytesWhole(cell(answer, "created_at"), 10)}});
  return {};
}

Error runLabelCreate(const CommandEnv& env, const LabelCreateOptions& opts) {
  // Required values are checked before anything else, so a missing name is reported even when the
  // format is wrong too.
  if (opts.Name.empty()) return NewError("--name is required");
  if (opts.Color.empty()) return NewError("--color is required (e.g. #3b82f6)");
  if (Error err = validateOutputFormat(opts.Output)) return err;
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  OrderedJson body = {{"name", opts.Name}, {"color", opts.Color}};
  if (!opts.Project.empty()) {
    auto project = resolveProject(*scope, opts.Project);
    if (!project) return project.error();
    // Sent only when a project was given, and as the resolved ID, not as the user's text.
    body["project_id"] = project->ID;
  }
  Json answer;
  if (Error err = scope->client().PostJSON(scope->ctx(), "/api/labels", body, &answer)) {
    return Wrap(err, "create label");
  }
  return printLabelWritten(env, opts.Output, answer);
}

Error runLabelUpdate(const CommandEnv& env, const LabelUpdateOptions& opts) {
  if (Error err = validateOutputFormat(opts.Output)) return err;
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  auto label = resolveLabel(*scope, opts.ID);
  if (!label) return label.error();
  OrderedJson body = OrderedJson::object();
  if (!opts.Name.empty()) body["name"] = opts.Name;
  if (!opts.Color.empty()) body["color"] = opts.Color;
  // Empty options were not put in the body, so an update cannot clear a name or color. This check
  // comes after the label is resolved, so an unknown label is reported first.
  if (body.empty()) return NewError("nothing to update — provide --name and/or --color");
  Json answer;
  if (Error err = scope->client().PutJSON(scope->ctx(), labelPath(label->ID), body, &answer)) {
    return Wrap(err, "update label");
  }
  return printLabelWritten(env, opts.Output, answer);
}

Error runLabelDelete(const CommandEnv& env, const LabelDeleteOptions& opts) {
  if (Error err = validateOutputFormat(opts.Output)) return err;
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  auto label = resolveLabel(*scope, opts.ID);
  if (!label) return label.error();
  if (Error err = scope->client().DeleteJSON(scope->ctx(), labelPath(label->ID))) {
    return Wrap(err, "delete label");
  }
  if (outputIs(opts.Output, "json")) {
    // The delete call hands back no reply, so the confirmation is built here from the resolved ID.
    return PrintJSON(env.Out(), OrderedJson{{"deleted", true}, {"id", label->ID}});
  }
  // Any format other than json gets this sentence, table included.
  env.Out() << "Label " << label->Display << " deleted.\n";
  return {};
}

}  // namespace tavix::cli
