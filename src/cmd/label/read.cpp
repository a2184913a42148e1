/*
 * Implements the two label verbs that only read: list and get. A builder binds the flags to a
 * shared options object, and its handler passes that object to the injected run or to the real
 * one. The real run checks the output format, opens a request scope, resolves a project or label
 * reference to an ID where one is given, fetches the data and prints it as JSON or a table.
 */
#include "cmd/label/read.h"

#include <ostream>

#include "base/byte_cut.h"
#include "cli/id_resolver.h"
#include "cli/json_text.h"
#include "cli/output.h"
#include "cli/output_format.h"
#include "cli/request_scope.h"
#include "cmd/label/shared.h"
#include "cmd/verb.h"
#include "cmd/verb_env.h"

namespace tavix::cmd {
using namespace cli;

namespace {
using Args = std::vector<std::string>;
using cmdkit::Command;
}  // namespace

// The flags hold pointers into the options object, so the handler captures the shared_ptr to keep
// it alive after this function returns. An empty runF selects the real run.
std::unique_ptr<Command> newLabelListCmd(cmdkit::RunFunc<LabelListOptions> runF) {
  auto o = std::make_shared<LabelListOptions>();
  auto c = leaf("list", "List labels (workspace; with --project also includes that project's labels)",
                -1, [o, runF](Command& c, const Args&) {
                  return runF ? runF(*o) : runLabelList(commandEnv(c), *o);
                });
  c->Flags().String(&o->Project, "project", "",
                    "Project ID or UUID prefix — list workspace labels plus this project's labels");
  c->Flags().OutputForm(&o->Output, "table", kOutputHelp);
  c->Flags().Bool(&o->FullID, "full-id", false, "Show full UUIDs in table output");
  return c;
}

std::unique_ptr<Command> newLabelGetCmd(cmdkit::RunFunc<LabelGetOptions> runF) {
  auto o = std::make_shared<LabelGetOptions>();
  auto c = leaf("get <id>", "Get label details", 1, [o, runF](Command& c, const Args& args) {
    // The positional ID has no flag to bind it, so it is stored when the verb runs.
    o->ID = args[0];
    return runF ? runF(*o) : runLabelGet(commandEnv(c), *o);
  });
  c->Flags().OutputForm(&o->Output, "json", kOutputHelp);
  return c;
}

Error runLabelList(const CommandEnv& env, const LabelListOptions& opts) {
  if (Error err = validateOutputFormat(opts.Output)) return err;
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  std::map<std::string, std::string> query;
  // Either parameter is added only when there is a value for it; with neither, the path stays
  // /api/labels.
  if (!scope->client().WorkspaceID.empty()) query["workspace_id"] = scope->client().WorkspaceID;
  if (!opts.Project.empty()) {
    // The user may type a prefix, so the reference is resolved first and the full ID goes into the
    // query. A failure here ends the run before labels are requested.
    auto project = resolveLabelProject(*scope, opts.Project);
    if (!project) return project.error();
    query["project_id"] = project->ID;
  }
  std::string path = "/api/labels";
  if (!query.empty()) path += "?" + formQuery(query);
  Json answer;
  if (Error err = scope->client().GetJSON(scope->ctx(), path, &answer)) {
    return Wrap(err, "list labels");
  }
  const Json* labels = arrayField(answer, "labels");
  // JSON output is the labels array alone, or null when the answer has none, unlike get, which
  // prints its whole answer.
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), labels ? *labels : Json(nullptr));
  std::vector<std::vector<std::string>> rows;
  if (labels) {
    for (const Json& l : *labels) {
      if (!l.is_object()) continue;
      // Ten bytes keep the date of an ISO timestamp: 2025-03-14T09:26:00Z becomes 2025-03-14. Both
      // IDs are shortened unless full-id is set.
      rows.push_back({cli::shortID(labelCell(l, "id"), opts.FullID), labelCell(l, "name"), labelCell(l, "color"),
                      labelScope(l), cli::shortID(labelCell(l, "project_id"), opts.FullID),
                      firstBytesWhole(labelCell(l, "created_at"), 10)});
    }
  }
  PrintTable(env.Out(), {"ID", "NAME", "COLOR", "SCOPE", "PROJECT", "CREATED"}, rows);
  return {};
}

Error runLabelGet(const CommandEnv& env, const LabelGetOptions& opts) {
  if (Error err = validateOutputFormat(opts.Output)) return err;
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  // Resolving comes first because the path needs the label's ID, while the user may have typed
  // another form of reference.
  auto label = resolveLabel(*scope, opts.ID);
  if (!label) return label.error();
  Json answer;
  if (Error err = scope->client().GetJSON(scope->ctx(), labelPath(label->ID), &answer)) {
    return Wrap(err, "get label");
  }
  // The test is for table, so whatever else passed validation prints as JSON; list tests for json
  // instead.
  if (!outputIs(opts.Output, "table")) return PrintJSON(env.Out(), answer);
  // The columns match those of list, but the label and project IDs are printed in full.
  PrintTable(env.Out(), {"ID", "NAME", "COLOR", "SCOPE", "PROJECT", "CREATED"},
             {{labelCell(answer, "id"), labelCell(answer, "name"), labelCell(answer, "color"), labelScope(answer),
               labelCell(answer, "project_id"), firstBytesWhole(labelCell(answer, "created_at"), 10)}});
  return {};
}

}  // namespace tavix::cmd
