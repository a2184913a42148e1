/*
 * Builds the create, update and delete verbs for labels and runs them. Each constructor binds
 * flags to an options object that its action shares, and the action hands that object to the
 * matching run function. A run checks the output format, opens a request scope, resolves the names
 * it was given to ids, sends one write and prints the answer. Checks that need no server come
 * first where they can, so bad input stops before a label is changed.
 */
#include "cmd/label/write.h"

#include <ostream>

#include "cli/errors.h"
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

std::unique_ptr<Command> newLabelCreateCmd(cmdkit::RunFunc<LabelCreateOptions> runF) {
  // The flags write through raw pointers into this object; the action's shared_ptr keeps it alive
  // as long as the action itself.
  auto o = std::make_shared<LabelCreateOptions>();
  auto c = leaf("create", "Create a new label (workspace by default; --project for project-scoped)",
                -1, [o, runF](Command& c, const Args&) {
                  return runF ? runF(*o) : runLabelCreate(commandEnv(c), *o);
                });
  c->Flags().String(&o->Name, "name", "", "Label name (required)");
  c->Flags().String(&o->Color, "color", "", "Hex color like #3b82f6 (required)");
  c->Flags().String(&o->Project, "project", "",
                    "Project ID or UUID prefix — create a project-scoped label (default: "
                    "workspace-scoped)");
  c->Flags().OutputForm(&o->Output, "json", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newLabelUpdateCmd(cmdkit::RunFunc<LabelUpdateOptions> runF) {
  auto o = std::make_shared<LabelUpdateOptions>();
  auto c = leaf("update <id>", "Update a label", 1, [o, runF](Command& c, const Args& args) {
    // Indexing is sound because the verb is declared with exactly one argument.
    o->ID = args[0];
    return runF ? runF(*o) : runLabelUpdate(commandEnv(c), *o);
  });
  c->Flags().String(&o->Name, "name", "", "New name");
  c->Flags().String(&o->Color, "color", "", "New hex color");
  c->Flags().OutputForm(&o->Output, "json", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newLabelDeleteCmd(cmdkit::RunFunc<LabelDeleteOptions> runF) {
  auto o = std::make_shared<LabelDeleteOptions>();
  auto c = leaf("delete <id>", "Delete a label", 1, [o, runF](Command& c, const Args& args) {
    o->ID = args[0];
    return runF ? runF(*o) : runLabelDelete(commandEnv(c), *o);
  });
  c->Flags().OutputForm(&o->Output, "json", kOutputHelp);
  return c;
}

Error runLabelCreate(const CommandEnv& env, const LabelCreateOptions& opts) {
  if (opts.Name.empty()) return NewError("--name is required");
  if (opts.Color.empty()) return NewError("--color is required (e.g. #3b82f6)");
  // Checked before the POST: a bad format found afterwards would report failure for a label that
  // already exists.
  if (Error err = validateOutputFormat(opts.Output)) return err;
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  OrderedJson body = {{"name", opts.Name}, {"color", opts.Color}};
  if (!opts.Project.empty()) {
    auto project = resolveLabelProject(*scope, opts.Project);
    if (!project) return project.error();
    // The resolved id is sent, since the user may have typed just a prefix. Without --project the
    // key is left out altogether.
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
  // An empty value counts as not given, so `--name ""` alone ends here and cannot blank a name.
  // The label has been looked up by now, so an unknown id is reported ahead of this.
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
  // The DELETE reply is not read; the JSON answer is built from the resolved id.
  if (outputIs(opts.Output, "json")) {
    return PrintJSON(env.Out(), OrderedJson{{"deleted", true}, {"id", label->ID}});
  }
  // The display text is made fit for a terminal before it is printed.
  env.Out() << "Label " << TerminalSafe(label->Display) << " deleted.\n";
  return {};
}

}  // namespace tavix::cmd
