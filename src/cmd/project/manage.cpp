/*
 * Runs the project verbs against the server's /api/projects routes and builds the commands that
 * call them. A command's flags write straight into a shared options record; its handler adds the
 * positional arguments and calls the run function, or the runF given in its place. A run function
 * checks what it can locally, opens a request scope (resolving the project argument where there is
 * one), sends its request and prints the answer. Records go to env.Out() and remarks for the
 * reader to env.Err(), so JSON output stays parseable. Request errors are wrapped with the name of
 * the action.
 */
#include "cmd/project/manage.h"

#include <algorithm>
#include <ostream>

#include "base/byte_cut.h"
#include "base/int_bounds.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cli/assignee.h"
#include "cli/errors.h"
#include "cli/json_text.h"
#include "cli/output.h"
#include "cli/output_format.h"
#include "cli/request_scope.h"
#include "cmd/verb.h"
#include "cmd/verb_env.h"
#include "net/url.h"

namespace tavix::cmd {
using namespace cli;

namespace {

// Table cells and the lead's fields are read through this, so numbers are turned into text in one
// way. formatLead takes an empty result to mean that there is no lead.
std::string cell(const Json& object, std::string_view key) {
  return fieldText(object, key, NumberText::FloatDefault);
}

// lead_type and lead_id of the member or agent `lead` names.
Error setLead(const CommandEnv& env, const RequestScope& scope, std::string_view lead,
              OrderedJson& body) {
  // The body is touched only after the name has been resolved, and both keys are written together,
  // so it never holds a lead type without its id. On failure the callers return before sending
  // anything.
  auto who = resolveAssignee(scope.ctx(), scope.client(), lead, memberOrAgentKinds, env.retrySleep);
  if (!who) return Wrap(who.error(), "resolve lead");
  body["lead_type"] = who->Type;
  body["lead_id"] = who->ID;
  return {};
}

// The one-row ID, TITLE, STATUS table of create and update with --output table,
// else the reply as JSON.
Error printProjectWritten(const CommandEnv& env, const std::string& output, const Json& project) {
  // Anything but table falls through to JSON. The callers have already run validateOutputFormat,
  // so a misspelt format does not get this far.
  if (!outputIs(output, "table")) return PrintJSON(env.Out(), project);
  PrintTable(env.Out(), {"ID", "TITLE", "STATUS"},
             {{cell(project, "id"), cell(project, "title"), cell(project, "status")}});
  return {};
}

}  // namespace

// Built once, on the first call, and kept until the program ends, so callers may hold the
// reference.
const std::vector<std::string>& validProjectStatuses() {
  static const std::vector<std::string> v = {"planned", "in_progress", "paused", "completed",
                                             "cancelled"};
  return v;
}

// The comparison is exact: "paused" passes, while "Paused", " paused" and "" are refused.
Error validateProjectStatus(std::string_view status) {
  const auto& valid = validProjectStatuses();
  if (std::find(valid.begin(), valid.end(), status) != valid.end()) return {};
  return Errorf("invalid status {}; valid values: {}", Quote(status), JoinStrings(valid, ", "));
}

// Both halves are needed for the lookup; a record with a type but no id counts as having no lead.
std::string formatLead(const Json& project, const actorDisplayLookup& lookup) {
  std::string type = cell(project, "lead_type"), id = cell(project, "lead_id");
  if (type.empty() || id.empty()) return "";
  return lookup.actor(type, id);
}

// Without the escaping, a slash in the id would split it into two path segments and address
// another route.
std::string projectPath(std::string_view projectID) {
  return "/api/projects/" + net::PathEscape(projectID);
}

// The scope is opened first because resolving the project needs its client and context. Both
// results are then moved into the returned ProjectScope, so the references that client() and ctx()
// give out hold only while that object lives.
Result<ProjectScope> openProjectScope(const CommandEnv& env, std::string_view projectRef) {
  auto scope = RequestScope::Open(env);
  if (!scope) return Fail(scope.error());
  auto project = resolveProjectID(scope->ctx(), scope->client(), projectRef);
  if (!project) return Fail(wrapResolve(project.error(), "project"));
  return ProjectScope{std::move(*scope), std::move(*project)};
}

// The output format is checked before the scope is opened, so a misspelt --output costs no
// request.
Error runProjectList(const CommandEnv& env, const ProjectListOptions& opts) {
  if (Error err = validateOutputFormat(opts.Output)) return err;
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  // Empty values are left out, and with neither set the path has no "?" at all. The map keeps its
  // keys sorted, so status stands before workspace_id whatever the order of insertion.
  std::map<std::string, std::string> query;
  if (!scope->client().WorkspaceID.empty()) query["workspace_id"] = scope->client().WorkspaceID;
  if (!opts.Status.empty()) query["status"] = opts.Status;
  std::string path = "/api/projects";
  if (!query.empty()) path += "?" + formQuery(query);
  Json answer;
  if (Error err = scope->client().GetJSON(scope->ctx(), path, &answer)) {
    return Wrap(err, "list projects");
  }
  // Null when the answer has no such array: JSON output then prints null, and the table has its
  // header and no rows.
  const Json* projects = arrayField(answer, "projects");
  // Returns before the actor lookup is loaded, since only the table's LEAD column needs it.
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), projects ? *projects : Json(nullptr));
  auto lookup = loadActorDisplayLookup(scope->ctx(), scope->client());
  std::vector<std::vector<std::string>> rows;
  if (projects) {
    for (const Json& p : *projects) {
      // An entry that is not an object has no fields to show and is skipped; the JSON form prints
      // it unchanged.
      if (!p.is_object()) continue;
      // The first ten bytes of a timestamp are its calendar day: "2024-05-06T07:08:09Z" is shown
      // as 2024-05-06.
      rows.push_back({cli::shortID(cell(p, "id"), opts.FullID), cell(p, "title"), cell(p, "status"),
                      formatLead(p, lookup), firstBytesWhole(cell(p, "created_at"), 10)});
    }
  }
  PrintTable(env.Out(), {"ID", "TITLE", "STATUS", "LEAD", "CREATED"}, rows);
  return {};
}

Error runProjectGet(const CommandEnv& env, const ProjectGetOptions& opts) {
  if (Error err = validateOutputFormat(opts.Output)) return err;
  auto scope = openProjectScope(env, opts.ID);
  if (!scope) return scope.error();
  // A reference into `scope`, valid because `scope` lives to the end of the function.
  const resolvedID& project = scope->project;
  Json answer;
  if (Error err = scope->client().GetJSON(scope->ctx(), projectPath(project.ID), &answer)) {
    return Wrap(err, "get project");
  }
  // A missing count, one that is not a number, and zero all print no hint. The count is read as a
  // double and cut to an integer, so 3.0 is shown as 3.
  if (const Json* count = FindKey(answer, "resource_count");
      count && count->is_number() && count->get<double>() > 0) {
    env.Err() << TruncToInt64(count->get<double>())
              << " resource(s) attached — run `tavix project resource list " << cell(answer, "id")
              << "` to view.\n";
  }
  if (!outputIs(opts.Output, "table")) return PrintJSON(env.Out(), answer);
  auto lookup = loadActorDisplayLookup(scope->ctx(), scope->client());
  PrintTable(env.Out(), {"ID", "TITLE", "STATUS", "LEAD", "DESCRIPTION"},
             {{cell(answer, "id"), cell(answer, "title"), cell(answer, "status"),
               formatLead(answer, lookup), cell(answer, "description")}});
  return {};
}

// The title is checked before anything else, so a missing one is reported without opening a scope.
// Options left empty are kept out of the body, which leaves their values to the server.
Error runProjectCreate(const CommandEnv& env, const ProjectCreateOptions& opts) {
  if (opts.Title.empty()) return NewError("--title is required");
  if (Error err = validateOutputFormat(opts.Output)) return err;
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  OrderedJson body = OrderedJson::object();
  body["title"] = opts.Title;
  if (!opts.Description.empty()) body["description"] = opts.Description;
  if (!opts.Status.empty()) {
    if (Error err = validateProjectStatus(opts.Status)) return err;
    body["status"] = opts.Status;
  }
  if (!opts.Icon.empty()) body["icon"] = opts.Icon;
  if (!opts.Lead.empty()) {
    // The name has to become a type and an id first, so a create with --lead makes its lookup
    // before the POST, and a name that cannot be resolved means no project is created.
    if (Error err = setLead(env, *scope, opts.Lead, body)) return err;
  }
  if (!opts.StartDate.empty()) body["start_date"] = opts.StartDate;
  if (!opts.DueDate.empty()) body["due_date"] = opts.DueDate;
  OrderedJson resources = OrderedJson::array();
  for (const std::string& repo : opts.Repos) {
    // Blank values are dropped after trimming, so `--repo " "` adds nothing. Repeated URLs are
    // kept as separate entries.
    std::string url = TrimSpace(repo);
    if (url.empty()) continue;
    // One entry reads {"resource_type": "github_repo", "resource_ref": {"url": "..."}}, the same
    // two keys that `resource add` sends for a repository.
    resources.push_back({{"resource_type", "github_repo"}, {"resource_ref", {{"url", url}}}});
  }
  // The key is left out when no usable URL was given, rather than sent as an empty array.
  if (!resources.empty()) body["resources"] = std::move(resources);
  Json answer;
  if (Error err = scope->client().PostJSON(scope->ctx(), "/api/projects", body, &answer)) {
    return Wrap(err, "create project");
  }
  return printProjectWritten(env, opts.Output, answer);
}

// Fields are tested for presence, not for emptiness: `--description ""` sends an empty
// description, and a flag that was not given leaves its key out of the body. In create, an empty
// value counts as not given.
Error runProjectUpdate(const CommandEnv& env, const ProjectUpdateOptions& opts) {
  if (Error err = validateOutputFormat(opts.Output)) return err;
  auto scope = openProjectScope(env, opts.ID);
  if (!scope) return scope.error();
  const resolvedID& project = scope->project;
  OrderedJson body = OrderedJson::object();
  if (opts.Title) body["title"] = *opts.Title;
  if (opts.Description) body["description"] = *opts.Description;
  if (opts.Status) {
    // A status that was given but empty is refused here, as "" is not one of the valid values.
    if (Error err = validateProjectStatus(*opts.Status)) return err;
    body["status"] = *opts.Status;
  }
  if (opts.Icon) body["icon"] = *opts.Icon;
  if (opts.Lead) {
    if (Error err = setLead(env, scope->scope, *opts.Lead, body)) return err;
  }
  if (opts.StartDate) body["start_date"] = *opts.StartDate;
  if (opts.DueDate) body["due_date"] = *opts.DueDate;
  // Tested once all fields have been read, so a bad status or an unknown lead is reported first.
  // It keeps an empty object from being sent as an update.
  if (body.empty()) {
    return NewError("no fields to update; use flags like --title, --status, --description, --icon, "
                    "--lead, --start-date, --due-date");
  }
  Json answer;
  if (Error err = scope->client().PutJSON(scope->ctx(), projectPath(project.ID), body, &answer)) {
    return Wrap(err, "update project");
  }
  return printProjectWritten(env, opts.Output, answer);
}

// DeleteJSON returns no record, so the confirmation names the project by the Display text that
// resolving the argument produced.
Error runProjectDelete(const CommandEnv& env, const ProjectDeleteOptions& opts) {
  if (Error err = validateOutputFormat(opts.Output)) return err;
  auto scope = openProjectScope(env, opts.ID);
  if (!scope) return scope.error();
  const resolvedID& project = scope->project;
  if (Error err = scope->client().DeleteJSON(scope->ctx(), projectPath(project.ID))) {
    return Wrap(err, "delete project");
  }
  env.Err() << "Project " << TerminalSafe(project.Display) << " deleted.\n";
  return {};
}

// Both local checks come before the project is looked up, so a wrong status such as "done" is
// reported without a request.
Error runProjectStatus(const CommandEnv& env, const ProjectStatusOptions& opts) {
  if (Error err = validateProjectStatus(opts.Status)) return err;
  if (Error err = validateOutputFormat(opts.Output)) return err;
  auto scope = openProjectScope(env, opts.ID);
  if (!scope) return scope.error();
  const resolvedID& project = scope->project;
  Json answer;
  // Sends the one key to the same route as update, so the title, lead and dates do not appear in
  // the request.
  OrderedJson body = {{"status", opts.Status}};
  if (Error err = scope->client().PutJSON(scope->ctx(), projectPath(project.ID), body, &answer)) {
    return Wrap(err, "update status");
  }
  // The title comes from the server's reply, the status from the argument. With JSON output the
  // record follows on env.Out(); with table output this line is the whole result.
  env.Err() << "Project " << TerminalSafe(cell(answer, "title")) << " status changed to " << opts.Status << ".\n";
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), answer);
  return {};
}

namespace {
using Args = std::vector<std::string>;
using cmdkit::Command;
}  // namespace

// The flags hold raw pointers into *o, and the handler's copy of the shared_ptr keeps that record
// alive after this function returns. Dropping `o` from the capture would leave the flags writing
// to freed memory. The other builders here rely on the same arrangement.
std::unique_ptr<Command> newProjectListCmd(cmdkit::RunFunc<ProjectListOptions> runF) {
  auto o = std::make_shared<ProjectListOptions>();
  auto c = leaf("list", "List projects in the workspace", -1, [o, runF](Command& c, const Args&) {
    return runF ? runF(*o) : runProjectList(commandEnv(c), *o);
  });
  c->Flags().OutputForm(&o->Output, "table", kOutputHelp);
  c->Flags().Bool(&o->FullID, "full-id", false, kFullIDHelp);
  c->Flags().String(&o->Status, "status", "", "Filter by status");
  return c;
}

std::unique_ptr<Command> newProjectGetCmd(cmdkit::RunFunc<ProjectGetOptions> runF) {
  auto o = std::make_shared<ProjectGetOptions>();
  auto c = leaf("get <id>", "Get project details", 1, [o, runF](Command& c, const Args& args) {
    // Positional arguments are not bound like flags, so the handler stores them itself, before
    // runF or the real run reads the record.
    o->ID = args[0];
    return runF ? runF(*o) : runProjectGet(commandEnv(c), *o);
  });
  c->Flags().OutputForm(&o->Output, "json", kOutputHelp);
  return c;
}

// The text fields are plain strings, so an omitted flag and one given as "" look alike to
// runProjectCreate.
std::unique_ptr<Command> newProjectCreateCmd(cmdkit::RunFunc<ProjectCreateOptions> runF) {
  auto o = std::make_shared<ProjectCreateOptions>();
  auto c = leaf("create", "Create a new project", -1, [o, runF](Command& c, const Args&) {
    return runF ? runF(*o) : runProjectCreate(commandEnv(c), *o);
  });
  auto& f = c->Flags();
  f.String(&o->Title, "title", "", "Project title (required)");
  f.String(&o->Description, "description", "", "Project description");
  f.String(&o->Status, "status", "", "Project status");
  f.String(&o->Icon, "icon", "", "Project icon (emoji)");
  f.String(&o->Lead, "lead", "", "Lead name (member or agent)");
  f.String(&o->StartDate, "start-date", "", "Start date (calendar day, YYYY-MM-DD)");
  f.String(&o->DueDate, "due-date", "", "Due date (calendar day, YYYY-MM-DD)");
  f.StringArray(&o->Repos, "repo", {}, "Attach a github_repo resource by URL (may be repeated)");
  f.OutputForm(&o->Output, "json", kOutputHelp);
  return c;
}

// The flags are bound to optional fields, which is how runProjectUpdate can tell `--due-date ""`
// from no --due-date. Binding one to a plain string would lose that difference.
std::unique_ptr<Command> newProjectUpdateCmd(cmdkit::RunFunc<ProjectUpdateOptions> runF) {
  auto o = std::make_shared<ProjectUpdateOptions>();
  auto c = leaf("update <id>", "Update a project", 1, [o, runF](Command& c, const Args& args) {
    o->ID = args[0];
    return runF ? runF(*o) : runProjectUpdate(commandEnv(c), *o);
  });
  auto& f = c->Flags();
  f.String(&o->Title, "title", "", "New title");
  f.String(&o->Description, "description", "", "New description");
  f.String(&o->Status, "status", "", "New status");
  f.String(&o->Icon, "icon", "", "New icon (emoji)");
  f.String(&o->Lead, "lead", "", "New lead name (member or agent)");
  f.String(&o->StartDate, "start-date", "",
           "New start date (calendar day, YYYY-MM-DD; pass empty string to clear)");
  f.String(&o->DueDate, "due-date", "",
           "New due date (calendar day, YYYY-MM-DD; pass empty string to clear)");
  f.OutputForm(&o->Output, "json", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newProjectDeleteCmd(cmdkit::RunFunc<ProjectDeleteOptions> runF) {
  auto o = std::make_shared<ProjectDeleteOptions>();
  auto c = leaf("delete <id>", "Delete a project", 1, [o, runF](Command& c, const Args& args) {
    o->ID = args[0];
    return runF ? runF(*o) : runProjectDelete(commandEnv(c), *o);
  });
  c->Flags().OutputForm(&o->Output, "json", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newProjectStatusCmd(cmdkit::RunFunc<ProjectStatusOptions> runF) {
  auto o = std::make_shared<ProjectStatusOptions>();
  auto c = leaf("status <id> <status>", "Change project status", 2,
                [o, runF](Command& c, const Args& args) {
                  o->ID = args[0];
                  // The status is stored as typed; runProjectStatus does the checking, so a test's
                  // runF sees the raw word.
                  o->Status = args[1];
                  return runF ? runF(*o) : runProjectStatus(commandEnv(c), *o);
                });
  c->Flags().OutputForm(&o->Output, "table", kOutputHelp);
  return c;
}

}  // namespace tavix::cmd
