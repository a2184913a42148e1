/*
 * Lists, attaches and detaches the labels of one issue, and builds the commands for it. Each run
 * opens an issue scope first, and the two that change something then resolve the label through
 * that scope's client. All three normally end by printing a label list taken from a server answer,
 * so the user sees the resulting state and not just a confirmation.
 */
#include "cmd/issue/label.h"

#include <ostream>

#include "cli/id_resolver.h"
#include "cli/json_text.h"
#include "cli/output.h"
#include "cli/output_format.h"
#include "cli/request_scope.h"
#include "net/url.h"

#include "cmd/issue/shared.h"
#include "cmd/verb.h"
#include "cmd/verb_env.h"

namespace tavix::cmd {
using namespace cli;

namespace {

std::string labelsPath(const std::string& issueID) {
  return issuePath(issueID) + "/labels";
}

// JSON output is the bare array without its envelope, or null when the answer has no such array.
// The table prints its header alone in that case.
Error printLabels(const CommandEnv& env, const IssueLabelOptions& opts, const Json& answer) {
  const Json* labels = arrayField(answer, "labels");
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), labels ? *labels : Json(nullptr));
  printLabelTable(env.Out(), labels, opts.FullID);
  return {};
}

// Gives add and remove the same error wording, with "label" telling a bad label reference from a
// bad issue reference.
Result<resolvedID> resolveLabel(const IssueScope& scope, const std::string& ref) {
  auto label = resolveLabelID(scope.ctx(), scope.client(), ref);
  if (!label) return Fail(wrapResolve(label.error(), "label"));
  return label;
}

}  // namespace

// Accepts a null `labels`, which printLabels passes on when the answer lacks the array. Entries
// that are not objects are skipped.
void printLabelTable(std::ostream& out, const Json* labels, bool fullID) {
  std::vector<std::vector<std::string>> rows;
  if (labels) {
    for (const Json& l : *labels) {
      if (!l.is_object()) continue;
      rows.push_back({cli::shortID(fieldText(l, "id"), fullID), fieldText(l, "name"), fieldText(l, "color")});
    }
  }
  PrintTable(out, {"ID", "NAME", "COLOR"}, rows);
}

Error runIssueLabelList(const CommandEnv& env, const IssueLabelOptions& opts) {
  auto scope = openIssueScope(env, opts.IssueRef);
  if (!scope) return scope.error();
  Json answer;
  if (Error err = scope->client().GetJSON(scope->ctx(), labelsPath(scope->issue.ID), &answer)) {
    return Wrap(err, "list issue labels");
  }
  return printLabels(env, opts, answer);
}

// The reference has to be resolved before the request, because the body carries the label's
// resolved ID and not the text typed. The POST's own answer supplies the list to print, so no
// second read is made.
Error runIssueLabelAdd(const CommandEnv& env, const IssueLabelOptions& opts) {
  auto scope = openIssueScope(env, opts.IssueRef);
  if (!scope) return scope.error();
  auto label = resolveLabel(*scope, opts.LabelRef);
  if (!label) return label.error();
  Json answer;
  OrderedJson body = {{"label_id", label->ID}};
  if (Error err = scope->client().PostJSON(scope->ctx(), labelsPath(scope->issue.ID), body, &answer)) {
    return Wrap(err, "attach label");
  }
  return printLabels(env, opts, answer);
}

// Unlike add, the list to print does not come from the change itself: a GET on the same path
// follows the DELETE.
Error runIssueLabelRemove(const CommandEnv& env, const IssueLabelOptions& opts) {
  auto scope = openIssueScope(env, opts.IssueRef);
  if (!scope) return scope.error();
  auto label = resolveLabel(*scope, opts.LabelRef);
  if (!label) return label.error();
  std::string path = labelsPath(scope->issue.ID);
  if (Error err = scope->client().DeleteJSONResponse(scope->ctx(), path + "/" + net::PathEscape(label->ID))) {
    return Wrap(err, "detach label");
  }
  Json answer;
  // An Error is true when it holds a failure, so this branch is the failed re-read. That error is
  // dropped and the command still succeeds, since the detach was done. JSON callers then get an
  // object here, not an array.
  if (scope->client().GetJSON(scope->ctx(), path, &answer)) {
    // The label is gone; only the re-read failed.
    if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), Json{{"detached", true}});
    env.Out() << "Label detached.\n";
    return {};
  }
  return printLabels(env, opts, answer);
}

namespace {
using Args = std::vector<std::string>;
using cmdkit::Command;
}  // namespace

namespace {

using LabelRun = Error (*)(const cli::CommandEnv&, const IssueLabelOptions&);

// The shared shape of the three verbs. `count` is the number of positional arguments and has to
// agree with the placeholders in `use`.
std::unique_ptr<Command> labelLeaf(const char* use, const char* shortDesc, int count, LabelRun run,
                                   cmdkit::RunFunc<IssueLabelOptions> runF) {
  auto o = std::make_shared<IssueLabelOptions>();
  auto c = leaf(use, shortDesc, count, [o, run, runF](Command& c, const Args& args) {
    o->IssueRef = args[0];
    // For list only the issue is passed, so LabelRef stays empty, and runIssueLabelList does not
    // read it.
    if (args.size() > 1) o->LabelRef = args[1];
    return runF ? runF(*o) : run(commandEnv(c), *o);
  });
  c->Flags().OutputForm(&o->Output, "table", kOutputHelp);
  c->Flags().Bool(&o->FullID, "full-id", false, kFullIDHelp);
  return c;
}

}  // namespace

std::unique_ptr<Command> newIssueLabelListCmd(cmdkit::RunFunc<IssueLabelOptions> runF) {
  return labelLeaf("list <issue-id>", "List labels on an issue", 1, runIssueLabelList, runF);
}

std::unique_ptr<Command> newIssueLabelAddCmd(cmdkit::RunFunc<IssueLabelOptions> runF) {
  return labelLeaf("add <issue-id> <label-id>", "Attach a label to an issue", 2, runIssueLabelAdd,
                   runF);
}

std::unique_ptr<Command> newIssueLabelRemoveCmd(cmdkit::RunFunc<IssueLabelOptions> runF) {
  return labelLeaf("remove <issue-id> <label-id>", "Remove a label from an issue", 2,
                   runIssueLabelRemove, runF);
}

// Each verb comes from its own labelLeaf call, so their flags never share a record.
std::unique_ptr<Command> newIssueLabelCmd() {
  auto group = std::make_unique<Command>("label", "Manage labels on an issue");
  group->AddCommand(newIssueLabelListCmd());
  group->AddCommand(newIssueLabelAddCmd());
  group->AddCommand(newIssueLabelRemoveCmd());
  return group;
}

}  // namespace tavix::cmd
