#include "cmd/issue/write.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <ostream>
#include <set>

#include "base/quote.h"
#include "base/shell_quote.h"
#include "base/strings.h"
#include "cli/assignee.h"
#include "cli/errors.h"
#include "cli/id_resolver.h"
#include "cli/json_text.h"
#include "cli/local_path_links.h"
#include "cli/output.h"
#include "cli/output_format.h"
#include "cli/request_scope.h"
#include "cli/upload.h"
#include "net/url.h"

#include "cmd/issue/shared.h"
#include "cmd/verb.h"
#include "cmd/verb_env.h"

namespace tavix::cmd {
using namespace cli;

namespace {

// runIssueCreate hands this to guardLocalPathLinks, as the advice that goes with a description
// linking to a local path.
constexpr const char* kCreateHint =
    "Deliver the file itself with `tavix issue create --attachment <path>` (repeatable) and drop "
    "the link.";
constexpr const char* kUpdateHint =
    "`tavix issue update` cannot carry files — deliver the file with `tavix issue comment add "
    "<issue-id> --attachment <path>` instead, and drop the link.";


// The issue is written already when its files go up, so a file that fails does not
// undo it: the others are still sent, and the command then fails saying that the
// issue exists (`done` is "created" or "updated") and how to add what is missing.
// A word for the shell, quoted only when it needs to be.
std::string shellWord(const std::string& s) {
  // An empty word is not plain: left unquoted it would vanish from the command line. The cast
  // matters because isalnum is undefined for a negative char, which bytes above 127 can be. For
  // example, out/a.png stays as it is, while "my chart.png" goes through ShellQuote because of its
  // space.
  bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("._/-+=:,@%").find(c) != std::string_view::npos;
  });
  return plain ? s : ShellQuote(s);
}

// Sends the files one by one and gathers three things from the failures: the first error, a
// readable list and the flags of a command that would add just those files. With one of two files
// failing, say b.png on AB-12, the message ends in "tavix issue update AB-12 --attachment b.png".
// Callers must have a written or fetched issue at hand, since issueID goes with each upload.
Error uploadAfterWrite(const CommandEnv& env, const APIClient& client, const std::string& issueID,
                       const std::string& issueKey, const std::vector<pendingAttachment>& files,
                       const std::string& done) {
  // An Error that holds nothing tests false, so this doubles as the sign that no upload has
  // failed.
  Error first;
  std::string failures, paths;
  for (const auto& f : files) {
    // The file moves under its idle bound, not under the command's budget.
    auto id = UploadFile(client, env.ctx, f.data, f.path, issueID);
    if (id) {
      env.Err() << "Uploaded " << f.path << "\n";
      continue;
    }
    // The first failure is kept because it decides the exit code and is the cause wrapped below;
    // later ones show up in the text alone.
    if (!first) first = id.error();
    failures += "\n  " + f.path + ": " + userMessage(id.error(), DetectLanguage(env.env));
    paths += " --attachment " + shellWord(f.path);
  }
  if (!first) return {};
  // The key reads better in the message, but the id also works as a fallback when the issue shows
  // no key.
  std::string key = issueKey.empty() ? issueID : issueKey;
  std::string sentence = "Issue " + key + " was " + done + ", but these files were not uploaded:" + failures +
                         "\nAdd them with: tavix issue update " + shellWord(key) + paths;
  // The issue is there: a refusal of the upload must not read as one of the issue.
  int code = ExitCodeFor(first);
  // These three codes would tell a script that the issue itself was refused or missing. Other
  // codes pass through unchanged.
  if (code == ExitAuth || code == ExitNotFound || code == ExitValidation) code = ExitGeneric;
  return WithExitCode(code, WithUserMessage(std::move(sentence), first));
}

// A reference given to update: an empty value clears it (null), any other is resolved.
Error setReference(Json& body, const char* key, const std::optional<std::string>& value,
                   const char* failure,
                   const std::function<Result<resolvedID>(const std::string&)>& resolve) {
  // Three cases must stay apart: not given leaves the key out of the body, empty writes null, and
  // text writes the resolved id. Leaving the key out matters twice, since runIssueUpdate takes an
  // empty body to mean that there are no fields to send.
  if (!value) return {};
  if (value->empty()) {
    body[key] = nullptr;
    return {};
  }
  auto ref = resolve(*value);
  // The failure text says which reference went wrong, as the resolver's own error may not tell
  // project from parent.
  if (!ref) return Wrap(ref.error(), failure);
  body[key] = ref->ID;
  return {};
}

// Starting from an explicit array makes an empty input come out as [] and not as null.
Json stringList(const std::vector<std::string>& values) {
  Json list = Json::array();
  for (const auto& v : values) list.push_back(v);
  return list;
}

}  // namespace

// Shared by create and update, so both print the same columns and a change here alters the output
// of both.
Error printIssueWritten(const CommandEnv& env, const std::string& output, const Json& issue) {
  if (outputIs(output, "table")) {
    PrintTable(env.Out(), {"KEY", "TITLE", "STATUS", "PRIORITY"},
               {{issueDisplayKey(issue), fieldText(issue, "title"), fieldText(issue, "status"),
                 fieldText(issue, "priority")}});
    return {};
  }
  return PrintJSON(env.Out(), issue);
}

// Order is kept: first those of a, then those of b, each at its first place. For example, {" x ",
// "y"} and {"y", "", "z"} give {"x", "y", "z"}. The comparison is by exact text after trimming, so
// ids that differ in case both stay.
std::vector<std::string> appendUniqueStrings(const std::vector<std::string>& a,
                                             const std::vector<std::string>& b) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto* list : {&a, &b}) {
    for (const auto& v : *list) {
      std::string t = TrimSpace(v);
      // The set takes its own copy in insert before the text is moved into the result; moving
      // first would record an emptied string.
      if (!t.empty() && seen.insert(t).second) out.push_back(std::move(t));
    }
  }
  return out;
}

// A value of nothing but white space counts as unset, while anything else must parse, or the
// create run stops before it sends the issue.
Result<std::vector<std::string>> quickCreateAttachmentIDsFromEnv(const Env& env) {
  std::string raw = TrimSpace(env.Get("TAVIX_QUICK_CREATE_ATTACHMENT_IDS"));
  if (raw.empty()) return std::vector<std::string>{};
  auto parsed = ParseJSON(raw);
  Error err;
  std::vector<std::string> ids;
  if (!parsed) {
    err = parsed.error();
  } else if (!parsed->is_array()) {
    err = Errorf("json: cannot unmarshal {} into Go value of type []string", parsed->type_name());
  } else {
    for (const Json& v : *parsed) {
      if (v.is_null()) {
        // A null element becomes an empty text, which appendUniqueStrings drops at the end. So
        // ["a", null, " a "] yields just "a", whereas ["a", 5] is an error.
        ids.emplace_back();
      } else if (!v.is_string()) {
        err = Errorf("json: cannot unmarshal {} into Go value of type string", v.type_name());
        break;
      } else {
        ids.push_back(v.get<std::string>());
      }
    }
  }
  if (err) return Fail(Wrap(err, "parse TAVIX_QUICK_CREATE_ATTACHMENT_IDS"));
  return appendUniqueStrings({}, ids);
}

// Called when --project is empty. It picks a project without asking only if there is a single
// candidate, so an issue is not filed under a guessed one.
Result<resolvedID> resolveDefaultProjectForIssueCreate(const Context& ctx, const APIClient& client) {
  auto projects = fetchProjectCandidates(ctx, client);
  if (!projects) return Fail(Wrap(projects.error(), "list projects"));
  if (projects->size() == 1) {
    const auto& p = projects->front();
    return resolvedID{p.ID, p.Display};
  }
  if (projects->empty()) {
    return Fail(NewError("--project is required, but this workspace has no projects"));
  }
  std::string msg = "--project is required because this workspace has " +
                    std::to_string(projects->size()) + " projects. Available projects:\n";
  // Each candidate becomes a line such as "- Website (p1) [detail]"; a project without a display
  // name shows its id in both places, and the brackets are left out when there is no detail.
  for (const auto& p : *projects) {
    msg += "- " + (p.Display.empty() ? p.ID : p.Display) + " (" + p.ID + ")";
    if (!p.Detail.empty()) msg += " [" + p.Detail + "]";
    msg += "\n";
  }
  msg += "Pass --project <project-id-or-prefix>.";
  return Fail(NewError(TrimRight(msg, "\n")));
}

// Every doubt yields nullopt: another error type, another status, a body that is not a JSON
// object, a different code, or a missing or empty text. The caller then falls back to the ordinary
// wrapped error, so the user does not get a blank message.
std::optional<std::string> activeDuplicateIssueCreateMessage(const Error& err) {
  auto* h = As<HTTPError>(err);
  if (!h || h->StatusCode != 409) return std::nullopt;
  auto body = ParseJSON(h->Body);
  if (!body || !body->is_object()) return std::nullopt;
  const Json* code = FindKey(*body, "code");
  const Json* text = FindKey(*body, "error");
  if (!code || !code->is_string() || code->get<std::string>() != "active_duplicate_issue") {
    return std::nullopt;
  }
  if (!text || !text->is_string() || text->get<std::string>().empty()) return std::nullopt;
  return text->get<std::string>();
}

// The checks up to the request scope use the options and the environment alone, so a bad flag
// fails before any request. From there on, each lookup can end the run early, and the body is
// posted once it is complete.
Error runIssueCreate(const CommandEnv& env, const IssueCreateOptions& opts) {
  if (opts.Title.empty()) return NewError("--title is required");
  if (!opts.Attachments.empty()) {
    if (Error err = env.RequireAgentTaskToken()) return err;
  }
  if (!opts.Status.empty()) {
    if (Error err = validateIssueStatus(opts.Status)) return err;
  }
  if (!opts.Priority.empty()) {
    if (Error err = validateIssuePriority(opts.Priority)) return err;
  }
  // The pairs hold pointers to the option strings, so one loop serves both days and the error can
  // name the right flag.
  for (const auto& [flag, day] : {std::pair{"start-date", &opts.StartDate}, std::pair{"due-date", &opts.DueDate}}) {
    if (!day->empty()) {
      if (Error err = validateCalendarDay(flag, *day)) return err;
    }
  }
  std::string channel = Trim(opts.SourceChannel, " ");
  std::string message = Trim(opts.SourceMessage, " ");
  std::string thread = Trim(opts.SourceThread, " ");
  // Comparing the two empty() results is true when exactly one is given: channel "c1" with no
  // message gives false against true and is refused. Both or neither pass. The values are trimmed
  // of spaces first, so a blank one counts as not given.
  if (channel.empty() != message.empty()) {
    return NewError("--source-channel and --source-message must be provided together");
  }

  // Files raise the floor handed to the scope to 60 seconds; without them it stays at zero.
  Duration floor = opts.Attachments.empty() ? Duration::zero() : Duration(std::chrono::seconds(60));
  auto scope = RequestScope::Open(env, floor);
  if (!scope) return scope.error();
  const APIClient& client = scope->client();
  const Context& ctx = scope->ctx();

  Json body = Json::object();
  body["title"] = opts.Title;
  auto description = resolveTextFlag(env, opts.Description, opts.AllowExternalFile);
  if (!description) return description.error();
  // The link check comes before the text enters the body, so a description it refuses is not sent.
  if (description->set) {
    if (Error err = guardLocalPathLinks(env.agentContext, env.workDir, description->text,
                                        "issue description", kCreateHint)) {
      return err;
    }
    body["description"] = description->text;
  }
  if (!opts.Status.empty()) body["status"] = opts.Status;
  if (!opts.Priority.empty()) body["priority"] = opts.Priority;
  if (!opts.Parent.empty()) {
    auto parent = resolveIssueRef(ctx, client, opts.Parent);
    if (!parent) return Wrap(parent.error(), "resolve parent issue");
    body["parent_issue_id"] = parent->ID;
  }
  // Either branch sets project_id or returns an error, so the posted body has a project in every
  // case.
  if (!opts.Project.empty()) {
    auto project = resolveProjectID(ctx, client, opts.Project);
    if (!project) return Wrap(project.error(), "resolve project");
    body["project_id"] = project->ID;
  } else {
    auto project = resolveDefaultProjectForIssueCreate(ctx, client);
    if (!project) return project.error();
    body["project_id"] = project->ID;
  }
  // Stage is optional so that an explicit --stage 0 is seen and refused instead of being taken for
  // an absent flag.
  if (opts.Stage) {
    if (*opts.Stage < 1) return NewError("--stage must be >= 1");
    body["stage"] = *opts.Stage;
  }
  if (!opts.StartDate.empty()) body["start_date"] = opts.StartDate;
  if (!opts.DueDate.empty()) body["due_date"] = opts.DueDate;
  if (opts.AllowDuplicate) body["allow_duplicate"] = true;
  AssigneeFlags flags{"assignee", opts.Assignee, "assignee-id", opts.AssigneeID};
  auto assignee = pickAssigneeFromFlags(ctx, client, flags, issueAssigneeKinds, env.retrySleep);
  if (!assignee) return Wrap(assignee.error(), "resolve assignee");
  // Type and id go in together or not at all; without an assignee flag the body says nothing about
  // one.
  if (assignee->set) {
    body["assignee_type"] = assignee->Type;
    body["assignee_id"] = assignee->ID;
  }
  // The earlier check leaves the channel and message either both filled or both empty. When they
  // are filled they win, and a thread given beside them is ignored.
  if (!channel.empty() && !message.empty()) {
    body["source_channel_id"] = channel;
    body["source_message_id"] = message;
  } else if (!thread.empty()) {
    body["source_thread_id"] = thread;
  }
  std::string quickCreateTask = env.env.Get("TAVIX_QUICK_CREATE_TASK_ID");
  if (!quickCreateTask.empty()) {
    body["origin_type"] = "quick_create";
    body["origin_id"] = quickCreateTask;
  }
  // The environment is read even if no --attachment-id was given, so a malformed variable fails
  // the command here, before the issue exists.
  auto fromEnv = quickCreateAttachmentIDsFromEnv(env.env);
  if (!fromEnv) return fromEnv.error();
  // Ids from the flags come first, then those from the environment; an id in both is sent once.
  auto attachmentIDs = appendUniqueStrings(opts.AttachmentIDs, *fromEnv);
  if (!attachmentIDs.empty()) body["attachment_ids"] = stringList(attachmentIDs);
  // This must stay ahead of the POST: a path that fails here costs nothing, but after it the issue
  // would already exist without its file.
  auto files = collectLocalAttachments(env, opts.Attachments, opts.AllowExternalFile);
  if (!files) return files.error();

  Json created;
  if (Error err = client.PostJSON(ctx, "/api/issues", OrderedJson(body), &created)) {
    // For a refused duplicate the server's sentence stands alone, without the "create issue"
    // prefix and without the HTTP error behind it.
    if (auto dup = activeDuplicateIssueCreateMessage(err)) return NewError(*dup);
    return Wrap(err, "create issue");
  }
  // A printing failure is held back and not returned at once, since the issue exists by now and
  // its files should still go up. An upload failure then takes precedence over it.
  Error printed = printIssueWritten(env, opts.Output, created);
  if (Error err = uploadAfterWrite(env, client, fieldText(created, "id"), issueDisplayKey(created), *files,
                                   "created")) {
    return err;
  }
  return printed;
}

// Fields that were not given stay out of the body, and the optional members tell this apart from a
// flag given as empty. An empty title is therefore sent as it is, while an empty project or parent
// becomes null.
Error runIssueUpdate(const CommandEnv& env, const IssueUpdateOptions& opts) {
  if (!opts.Attachments.empty()) {
    if (Error err = env.RequireAgentTaskToken()) return err;
  }
  // Tests presence and not text, so unlike in create an explicit empty status reaches the
  // validator. The same goes for the priority below.
  if (opts.Status) {
    if (Error err = validateIssueStatus(*opts.Status)) return err;
  }
  if (opts.Priority) {
    if (Error err = validateIssuePriority(*opts.Priority)) return err;
  }
  // An empty day clears it.
  for (const auto& [flag, day] : {std::pair{"start-date", &opts.StartDate}, std::pair{"due-date", &opts.DueDate}}) {
    if (*day && !(*day)->empty()) {
      if (Error err = validateCalendarDay(flag, **day)) return err;
    }
  }
  // Here even a run without files has a floor, 15 seconds; with files it is the same 60 as in
  // create.
  Duration floor = opts.Attachments.empty() ? Duration(std::chrono::seconds(15))
                                            : Duration(std::chrono::seconds(60));
  auto scope = openIssueScope(env, opts.IssueRef, floor);
  if (!scope) return scope.error();
  const APIClient& client = scope->client();
  const Context& ctx = scope->ctx();
  // Points into the scope, so it may be used only while the scope lives, which here is to the end
  // of the function.
  const resolvedID* issue = &scope->issue;

  Json body = Json::object();
  if (opts.Title) body["title"] = *opts.Title;
  auto description = resolveTextFlag(env, opts.Description, opts.AllowExternalFile);
  if (!description) return description.error();
  // Only a source that was really used changes the description; a bare
  // --description-stdin=false leaves it alone, an explicit --description "" clears it.
  if (description->set || opts.DescriptionInlineGiven) {
    if (Error err = guardLocalPathLinks(env.agentContext, env.workDir, description->text,
                                        "issue description", kUpdateHint)) {
      return err;
    }
    body["description"] = description->text;
  }
  if (opts.Status) body["status"] = *opts.Status;
  if (opts.Priority) body["priority"] = *opts.Priority;
  // Runs inside the request scope because a non-empty value is looked up on the server; an empty
  // one clears the project without a lookup.
  if (Error err = setReference(body, "project_id", opts.Project, "resolve project",
                               [&](const std::string& v) { return resolveProjectID(ctx, client, v); })) {
    return err;
  }
  if (opts.StartDate) body["start_date"] = *opts.StartDate;
  if (opts.DueDate) body["due_date"] = *opts.DueDate;
  if (opts.Assignee || opts.AssigneeID) {
    AssigneeFlags flags{"assignee", opts.Assignee, "assignee-id", opts.AssigneeID};
    auto assignee = pickAssigneeFromFlags(ctx, client, flags, issueAssigneeKinds, env.retrySleep);
    if (!assignee) return Wrap(assignee.error(), "resolve assignee");
    if (assignee->set) {
      body["assignee_type"] = assignee->Type;
      body["assignee_id"] = assignee->ID;
    }
  }
  if (Error err = setReference(body, "parent_issue_id", opts.Parent, "resolve parent issue",
                               [&](const std::string& v) { return resolveIssueRef(ctx, client, v); })) {
    return err;
  }
  if (opts.Stage) {
    if (*opts.Stage < 1) return NewError("--stage must be >= 1");
    body["stage"] = *opts.Stage;
  }
  // Position 0 is a real value, and being optional it is still sent when given.
  if (opts.Position) body["position"] = *opts.Position;
  // Files alone are enough reason to run, so the error needs both an empty body and no
  // attachments.
  if (body.empty() && opts.Attachments.empty()) {
    return NewError(
        "no fields to update; use flags like --title, --status, --priority, --assignee, "
        "--attachment, etc.");
  }
  auto files = collectLocalAttachments(env, opts.Attachments, opts.AllowExternalFile);
  if (!files) return files.error();

  Json updated;
  std::string path = issuePath(issue->ID);
  // With nothing but files to add there is no PUT; the issue is fetched instead, so that there is
  // still something to print. For example, --attachment a.png alone leads to one GET followed by
  // the upload.
  if (!body.empty()) {
    if (Error err = client.PutJSON(ctx, path, OrderedJson(body), &updated)) {
      return Wrap(err, "update issue");
    }
  } else if (Error err = client.GetJSON(ctx, path, &updated)) {
    return Wrap(err, "get issue");
  }
  Error printed = printIssueWritten(env, opts.Output, updated);
  // The id and display key come from resolving the reference, not from the response, so the
  // uploads do not depend on what the server sent back.
  if (Error err = uploadAfterWrite(env, client, issue->ID, issue->Display, *files, "updated")) return err;
  return printed;
}

namespace {
using Args = std::vector<std::string>;
using cmdkit::Command;

// The words each verb's help gives the issue fields that create and update both take.
struct issueFieldHelp {
  // The two tables below fill these members by position, and all are of one type. Swapping or
  // inserting a member without changing both tables still compiles but puts help texts on the
  // wrong flags.
  const char* title;
  const char* descriptionTitle;
  const char* descriptionNoun;
  const char* descriptionStale;
  const char* status;
  const char* priority;
  const char* assignee;
  const char* assigneeID;
  const char* project;
  const char* startDate;
  const char* dueDate;
};

// Binds the issue fields that create and update both take, in the order help and
// completion list them; `beforeProject` binds what the verb takes between the
// assignee and the project.
template <class Opts>
void bindIssueFields(cmdkit::FlagSet& f, Opts& o, const issueFieldHelp& help,
                     const std::function<void()>& beforeProject) {
  // A template because the same member is a plain string in one options type and an optional in
  // the other, as Title is; the binding follows the member's type.
  f.String(&o.Title, "title", "", help.title);
  bindDescriptionFlags(f, o.Description, o.AllowExternalFile, help.descriptionTitle, help.descriptionNoun,
                       help.descriptionStale);
  f.String(&o.Status, "status", "", help.status);
  f.String(&o.Priority, "priority", "", help.priority);
  f.String(&o.Assignee, "assignee", "", help.assignee);
  f.String(&o.AssigneeID, "assignee-id", "", help.assigneeID);
  // Update passes an empty function, and calling that would throw, hence the test.
  if (beforeProject) beforeProject();
  f.String(&o.Project, "project", "", help.project);
  f.String(&o.StartDate, "start-date", "", help.startDate);
  f.String(&o.DueDate, "due-date", "", help.dueDate);
}

// The texts follow the member order of issueFieldHelp.
constexpr issueFieldHelp kCreateFieldHelp{
    "Issue title (required)",
    "Issue description",
    "issue description",
    "file",
    "Issue status",
    "Issue priority",
    "Assignee name (member, agent, or squad; fuzzy match)",
    "Assignee UUID — member, agent, or squad (mutually exclusive with --assignee)",
    "Project ID",
    "Start date (calendar day, YYYY-MM-DD)",
    "Due date (calendar day, YYYY-MM-DD)",
};

// Same order as the table for create, worded for changing an issue that already exists.
constexpr issueFieldHelp kUpdateFieldHelp{
    "New title",
    "New description",
    "new description",
    "temp file",
    "New status",
    "New priority",
    "New assignee name (member, agent, or squad; fuzzy match)",
    "New assignee UUID — member, agent, or squad (mutually exclusive with --assignee)",
    "Project ID",
    "New start date (calendar day, YYYY-MM-DD; pass empty string to clear)",
    "New due date (calendar day, YYYY-MM-DD)",
};

}  // namespace

// Flags are bound to raw pointers into the options, and the run callback shares ownership of them.
// That keeps the targets alive after this function returns, when parsing fills them in.
std::unique_ptr<Command> newIssueCreateCmd(cmdkit::RunFunc<IssueCreateOptions> runF) {
  auto o = std::make_shared<IssueCreateOptions>();
  auto c = leaf("create", "Create a new issue", -1, [o, runF](Command& c, const Args&) {
    if (runF) return runF(*o);
    return interruptibleIf(!o->Attachments.empty(), c,
                           [&](const cli::CommandEnv& env) { return runIssueCreate(env, *o); });
  });
  auto& f = c->Flags();
  // The function runs within this call, so capturing the locals by reference is enough. It puts
  // parent and stage between the assignee and project flags.
  bindIssueFields(f, *o, kCreateFieldHelp, [&] {
    f.String(&o->Parent, "parent", "", "Parent issue ID");
    f.Int(&o->Stage, "stage", 0,
          "Stage ordinal (>=1) grouping this sub-issue into an ordered barrier group under its "
          "parent; omit for unstaged. The parent assignee is woken only when every sub-issue in a "
          "stage finishes.");
  });
  f.Bool(&o->AllowDuplicate, "allow-duplicate", false,
         "Allow creating an issue even when an active duplicate exists");
  f.String(&o->SourceChannel, "source-channel", "",
           "Source channel UUID — links the new issue to a channel message (requires "
           "--source-message; writes the same source fields as the right-click 转换为 Issue)");
  f.String(&o->SourceMessage, "source-message", "",
           "Source message UUID — the channel message this issue was created from (requires "
           "--source-channel)");
  f.String(&o->SourceThread, "source-thread", "",
           "Source thread UUID — links the new issue to an existing channel thread (ignored when "
           "--source-channel/--source-message are set)");
  f.OutputForm(&o->Output, "json", kOutputHelp);
  f.StringSlice(&o->Attachments, "attachment", {},
                "File path(s) to attach (can be specified multiple times)");
  f.StringSlice(&o->AttachmentIDs, "attachment-id", {},
                "Existing attachment UUID(s) to bind to the created issue (can be specified "
                "multiple times)");
  return c;
}

std::unique_ptr<Command> newIssueUpdateCmd(cmdkit::RunFunc<IssueUpdateOptions> runF) {
  auto o = std::make_shared<IssueUpdateOptions>();
  auto c = leaf("update <id>", "Update an issue", 1, [o, runF](Command& c, const Args& args) {
    o->IssueRef = args[0];
    // The text alone cannot tell a missing --description from an empty one, so the parser is
    // asked. runIssueUpdate needs the difference to clear a description on request and otherwise
    // leave it alone.
    o->DescriptionInlineGiven = c.Changed("description");
    if (runF) return runF(*o);
    // The condition follows the attachments, as uploading is the step here that can take long.
    return interruptibleIf(!o->Attachments.empty(), c,
                           [&](const cli::CommandEnv& env) { return runIssueUpdate(env, *o); });
  });
  auto& f = c->Flags();
  bindIssueFields(f, *o, kUpdateFieldHelp, {});
  f.String(&o->Parent, "parent", "", "Parent issue ID (use --parent \"\" to clear)");
  f.StringSlice(&o->Attachments, "attachment", {},
                "File path(s) to attach (can be specified multiple times; appends to existing "
                "attachments)");
  f.Int(&o->Stage, "stage", 0, "Stage ordinal (>=1) for this sub-issue; see `issue create --stage`");
  f.Float(&o->Position, "position", 0,
          "Ordering position within the board column (lower sorts first); prefer `issue reorder` "
          "for relative moves");
  f.OutputForm(&o->Output, "json", kOutputHelp);
  return c;
}

}  // namespace tavix::cmd
