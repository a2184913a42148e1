/*
 * Turns the skill verbs into requests to the server's /api/skills routes and prints the replies.
 * The verb builders bind flags to an options struct held by a shared pointer; when a command runs,
 * its action adds the positional arguments and calls the matching run function. That function
 * opens a request scope, checks its input, sends the request and prints JSON, a table or a short
 * line. Create, update and files upsert resolve their content the same way, and create and update
 * also share the body builder. Errors return at once, so a request goes out only after the local
 * checks have passed.
 */
#include "cmd/skill/manage.h"

#include <iterator>
#include <ostream>
#include <vector>

#include "base/strings.h"
#include "cli/command_env.h"
#include "cli/errors.h"
#include "cli/exact_json.h"
#include "cli/json_text.h"
#include "cli/output.h"
#include "cli/output_format.h"
#include "cli/request_scope.h"
#include "cmd/confirm.h"
#include "net/url.h"

#include "cmd/bootstrap.h"
#include "cmd/verb.h"
#include "cmd/verb_env.h"

namespace tavix::cmd {
using namespace cli;

namespace {

// Escapes the id so that it stays one path segment: a slash inside it must not name a deeper
// route.
std::string skillPath(std::string_view id) { return "/api/skills/" + net::PathEscape(id); }

// Passes stdin and file bytes on unchanged, or fails with the label in front, as in "file content
// for --content-file is empty". Emptiness is tested first because zero bytes are valid UTF-8 and
// would pass the second test.
Result<std::string> contentBytes(std::string bytes, std::string_view label) {
  if (bytes.empty()) return Fail(Errorf("{} is empty", label));
  if (!ValidUTF8(bytes)) return Fail(Errorf("{} must be valid UTF-8", label));
  return bytes;
}

// Rows of the objects of a JSON array, in the reply's order.
std::vector<std::vector<std::string>> rowsOf(const Json& list, const std::vector<std::string>& keys) {
  std::vector<std::vector<std::string>> rows;
  // A reply that is not an array gives the table no rows rather than an error.
  if (!list.is_array()) return rows;
  for (const Json& item : list) {
    // Elements that are not objects are dropped, so the table can have fewer rows than the array
    // has elements.
    if (!item.is_object()) continue;
    std::vector<std::string>& row = rows.emplace_back();
    // One cell for each key, in the order of the keys, so the row lines up with headers listed in
    // that same order.
    for (const auto& k : keys) row.push_back(strVal(item, k));
  }
  return rows;
}

// Headers and keys are paired by position alone: CREATED_AT is the fourth header and created_at
// the fourth key. A new column needs an entry at the same place in both vectors, which list and
// get share.
const std::vector<std::string> kSkillHeaders = {"ID", "NAME", "DESCRIPTION", "CREATED_AT"};
const std::vector<std::string> kSkillKeys = {"id", "name", "description", "created_at"};

// The skill body as text: the plain members as MarshalGo encodes them, then the
// configuration exactly as the user typed its numbers.
Result<std::string> skillBody(const OrderedJson& fields, const std::optional<std::string>& config) {
  std::string text = MarshalGo(fields);
  // Without --config the plain members are the whole body. An empty --config still has a value, so
  // it goes on to the JSON check.
  if (!config) return text;
  // The configuration stays text and never becomes a member of fields, because a number could
  // change on the way: 9007199254740993 held as a double turns into 9007199254740992.
  auto exact = CompactJSONExact(*config);
  if (!exact) return Fail(Wrap(exact.error(), "--config must be valid JSON"));
  return AppendRawMember(std::move(text), "config", *exact);
}

}  // namespace

// Counts the sources before reading any, so two of them fail without consuming stdin. An empty
// --content together with --content-stdin counts 1 + 1 = 2 and is refused, since Inline has a
// value even when it is empty. An empty --content-file path counts 0, the same as no flag. With no
// source at all the result has Given false, and the caller decides whether that is an error.
Result<SkillContent> resolveSkillContentFlag(const CommandEnv& env, const SkillContentSource& src) {
  int given = (src.Inline ? 1 : 0) + (src.FromStdin ? 1 : 0) + (src.File.empty() ? 0 : 1);
  if (given > 1) return Fail(NewError("--content, --content-stdin, and --content-file are mutually exclusive"));
  if (src.FromStdin) {
    // Stream buffer iterators take each byte as it is; formatted extraction with >> would skip
    // whitespace and lose line breaks.
    std::string bytes{std::istreambuf_iterator<char>(env.In()), std::istreambuf_iterator<char>()};
    if (env.In().bad()) return Fail(NewError("read stdin for --content-stdin: read failed"));
    auto text = contentBytes(std::move(bytes), "stdin content for --content-stdin");
    if (!text) return Fail(text.error());
    return SkillContent{std::move(*text), true};
  }
  if (!src.File.empty()) {
    auto data = readLocalFile(env, src.File);
    if (!data) return Fail(Wrap(data.error(), "read file for --content-file"));
    auto text = contentBytes(std::move(*data), "file content for --content-file");
    if (!text) return Fail(text.error());
    return SkillContent{std::move(*text), true};
  }
  // Inline text does not go through contentBytes, which would refuse an empty value; this is how
  // update can send empty content.
  if (src.Inline) return SkillContent{*src.Inline, true};
  return SkillContent{};
}

// An empty answer is a no, in keeping with the capital N of the prompt.
bool confirmedAnswer(std::string answer) {
  std::string a = ToLower(TrimSpace(answer));
  return a == "y" || a == "yes";
}

Error runSkillList(const CommandEnv& env, const SkillListOptions& opts) {
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  Json skills;
  if (Error err = scope->client().GetJSON(scope->ctx(), "/api/skills", &skills)) return Wrap(err, "list skills");
  // Only json is tested for; another output value falls through to the table.
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), skills);
  PrintTable(env.Out(), kSkillHeaders, rowsOf(skills, kSkillKeys));
  return {};
}

Error runSkillGet(const CommandEnv& env, const SkillGetOptions& opts) {
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  Json skill;
  if (Error err = scope->client().GetJSON(scope->ctx(), skillPath(opts.ID), &skill)) return Wrap(err, "get skill");
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), skill);
  // The single object is wrapped in an array so that rowsOf can serve it. The table has just the
  // four shared columns; the rest of the reply shows only as JSON.
  PrintTable(env.Out(), kSkillHeaders, rowsOf(Json::array({skill}), kSkillKeys));
  return {};
}

// Leaves an empty description or empty content out of the body, so an empty flag and a missing one
// have the same effect here, unlike in update.
Error runSkillCreate(const CommandEnv& env, const SkillCreateOptions& opts) {
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  // Tested after the scope is opened, so a scope error is reported ahead of a missing name.
  if (opts.Name.empty()) return NewError("--name is required");
  OrderedJson fields = {{"name", opts.Name}};
  if (!opts.Description.empty()) fields["description"] = opts.Description;
  auto content = resolveSkillContentFlag(env, opts.Content);
  if (!content) return content.error();
  if (content->Given && !content->Text.empty()) fields["content"] = content->Text;
  auto body = skillBody(fields, opts.Config);
  if (!body) return body.error();
  Json skill;
  // The body is sent as finished text; parsing it back into a JSON value here would undo the care
  // skillBody takes with the configuration's numbers.
  if (Error err = scope->client().SendJSONText(scope->ctx(), "POST", "/api/skills", *body, &skill)) {
    return Wrap(err, "create skill");
  }
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), skill);
  env.Out() << "Skill created: " << TerminalSafe(strVal(skill, "name")) << " (" << TerminalSafe(strVal(skill, "id")) << ")\n";
  return {};
}

// Sends only what was given. A --name with an empty value puts "name":"" in the body, while a
// --name left out adds no key.
Error runSkillUpdate(const CommandEnv& env, const SkillUpdateOptions& opts) {
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  // Starts as an explicit empty object, so that an update with only --config has {} to append the
  // raw member to.
  OrderedJson fields = OrderedJson::object();
  if (opts.Name) fields["name"] = *opts.Name;
  if (opts.Description) fields["description"] = *opts.Description;
  auto content = resolveSkillContentFlag(env, opts.Content);
  if (!content) return content.error();
  if (content->Given) fields["content"] = content->Text;
  // The configuration is not part of fields and needs its own test; without it an update with only
  // --config would be refused. The check follows the content step because content may be the only
  // field given.
  if (fields.empty() && !opts.Config) {
    return NewError("no fields to update; use --name, --description, --content, or --config");
  }
  auto body = skillBody(fields, opts.Config);
  if (!body) return body.error();
  Json skill;
  if (Error err = scope->client().SendJSONText(scope->ctx(), "PUT", skillPath(opts.ID), *body, &skill)) {
    return Wrap(err, "update skill");
  }
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), skill);
  env.Out() << "Skill updated: " << TerminalSafe(strVal(skill, "name")) << " (" << TerminalSafe(strVal(skill, "id")) << ")\n";
  return {};
}

// Asks before the scope is opened, so a declined delete sends no request. With --yes both the
// terminal check and the question are skipped.
Error runSkillDelete(const CommandEnv& env, const SkillDeleteOptions& opts) {
  if (!opts.Yes) {
    if (Error e = requireTerminalForConfirmation(env.io, "deleting a skill", "--yes")) return e;
    env.Out() << "Are you sure you want to delete skill " << opts.ID << "? This cannot be undone. [y/N] ";
    // The prompt ends without a line break, so it is flushed by hand to be visible before getline
    // waits.
    env.Out().flush();
    std::string answer;
    // At end of input the answer stays empty and so counts as a no.
    std::getline(env.In(), answer);
    if (!confirmedAnswer(answer)) {
      env.Out() << "Aborted.\n";
      // Declining is a normal outcome: the command returns no error.
      return {};
    }
  }
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  if (Error err = scope->client().DeleteJSON(scope->ctx(), skillPath(opts.ID))) return Wrap(err, "delete skill");
  env.Out() << "Skill deleted: " << opts.ID << "\n";
  return {};
}

Error runSkillSearch(const CommandEnv& env, const SkillSearchOptions& opts) {
  // Search passes the scope 60 seconds of its own; the other verbs here use the scope's default.
  auto scope = RequestScope::Open(env, std::chrono::seconds(60));
  if (!scope) return scope.error();
  // Trimming comes first so that a query of blanks counts as empty. The trimmed text is also what
  // gets escaped and sent.
  std::string query = TrimSpace(opts.Query);
  if (query.empty()) return NewError("query is required");
  Json results;
  if (Error err = scope->client().GetJSON(scope->ctx(), "/api/skills/search?q=" + net::QueryEscape(query), &results)) {
    return Wrap(err, "search skills");
  }
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), results);
  // The key names differ from the headers here, with INSTALLS filled from install_count, so their
  // order is all that pairs them.
  PrintTable(env.Out(), {"NAME", "URL", "SOURCE", "INSTALLS", "DESCRIPTION"},
             rowsOf(results, {"name", "url", "source", "install_count", "description"}));
  return {};
}

Error runSkillFilesList(const CommandEnv& env, const SkillFilesListOptions& opts) {
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  Json files;
  if (Error err = scope->client().GetJSON(scope->ctx(), skillPath(opts.SkillID) + "/files", &files)) {
    return Wrap(err, "list skill files");
  }
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), files);
  // The ID column holds the value that files delete takes as its second argument.
  PrintTable(env.Out(), {"ID", "PATH", "CREATED_AT", "UPDATED_AT"},
             rowsOf(files, {"id", "path", "created_at", "updated_at"}));
  return {};
}

// Stricter about content than create and update, which both accept none. The file's path travels
// in the body, not in the URL.
Error runSkillFilesUpsert(const CommandEnv& env, const SkillFileUpsertOptions& opts) {
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  if (opts.Path.empty()) return NewError("--path is required");
  auto content = resolveSkillContentFlag(env, opts.Content);
  if (!content) return content.error();
  // Given alone is not enough: an empty --content comes back with Given true and no text.
  if (!content->Given || content->Text.empty()) return NewError("--content is required");
  Json file;
  OrderedJson body = {{"path", opts.Path}, {"content", content->Text}};
  if (Error err = scope->client().PutJSON(scope->ctx(), skillPath(opts.SkillID) + "/files", body, &file)) {
    return Wrap(err, "upsert skill file");
  }
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), file);
  env.Out() << "Skill file upserted: " << strVal(file, "path") << " (" << strVal(file, "id") << ")\n";
  return {};
}

Error runSkillFilesDelete(const CommandEnv& env, const SkillFileDeleteOptions& opts) {
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  // The two ids are escaped one by one, so the slashes written here remain the only separators.
  std::string path = skillPath(opts.SkillID) + "/files/" + net::PathEscape(opts.FileID);
  if (Error err = scope->client().DeleteJSON(scope->ctx(), path)) return Wrap(err, "delete skill file");
  env.Out() << "Skill file deleted: " << opts.FileID << "\n";
  return {};
}

namespace {
using Args = std::vector<std::string>;
using cmdkit::Command;
}  // namespace

namespace {

// --content, --content-stdin and --content-file with the help texts of one command.
void bindContentFlags(cmdkit::FlagSet& f, SkillContentSource& content, const char* inlineHelp,
                      const char* noun) {
  // All three flags can be parsed together; their exclusion is enforced at run time by
  // resolveSkillContentFlag.
  f.String(&content.Inline, "content", "", inlineHelp);
  f.Bool(&content.FromStdin, "content-stdin", false,
         std::string("Read ") + noun + " from stdin. Mutually exclusive with --content and --content-file.");
  f.String(&content.File, "content-file", "",
           std::string("Read ") + noun +
               " from a UTF-8 file. Mutually exclusive with --content and --content-stdin.");
}

// Filled by position in braces, and all members have one type, so reordering them would swap help
// texts without a compile error. contentNoun goes into the middle of a sentence: "new content"
// gives "Read new content from stdin."
struct SkillFieldHelp {
  const char* name;
  const char* description;
  const char* content;
  const char* contentNoun;
  const char* config;
};

// The fields of create and update, which differ only in their help (and in whether a
// name or description left out counts as empty or as unchanged).
template <class NameField>
void bindSkillFieldFlags(cmdkit::FlagSet& f, NameField& name, NameField& description,
                         SkillContentSource& content, std::optional<std::string>& config,
                         std::string& output, const SkillFieldHelp& help) {
  // Name and description share one type parameter, so both must be plain strings, as in create, or
  // both optionals, as in update.
  f.String(&name, "name", "", help.name);
  f.String(&description, "description", "", help.description);
  bindContentFlags(f, content, help.content, help.contentNoun);
  f.String(&config, "config", "", help.config);
  f.OutputForm(&output, "json", kOutputHelp);
}

}  // namespace

// The flags keep raw pointers into the options and write to them during parsing, after this
// function has returned. The action's copy of the shared pointer keeps the struct alive until
// then, so it must stay in the capture. The other builders with flags rely on the same
// arrangement.
std::unique_ptr<Command> newSkillListCmd(cmdkit::RunFunc<SkillListOptions> runF) {
  auto o = std::make_shared<SkillListOptions>();
  auto c = leaf("list", "List skills in the workspace", -1, [o, runF](Command& c, const Args&) {
    return runF ? runF(*o) : runSkillList(commandEnv(c), *o);
  });
  // The default repeats the one in SkillListOptions; change both together.
  c->Flags().OutputForm(&o->Output, "table", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newSkillGetCmd(cmdkit::RunFunc<SkillGetOptions> runF) {
  auto o = std::make_shared<SkillGetOptions>();
  auto c = leaf("get <id>", "Get skill details (includes files)", 1,
                [o, runF](Command& c, const Args& args) {
                  // Copied before runF is tried, so a test's run sees the ID as well.
                  o->ID = args[0];
                  return runF ? runF(*o) : runSkillGet(commandEnv(c), *o);
                });
  c->Flags().OutputForm(&o->Output, "json", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newSkillCreateCmd(cmdkit::RunFunc<SkillCreateOptions> runF) {
  auto o = std::make_shared<SkillCreateOptions>();
  auto c = leaf("create", "Create a new skill", -1, [o, runF](Command& c, const Args&) {
    return runF ? runF(*o) : runSkillCreate(commandEnv(c), *o);
  });
  bindSkillFieldFlags(c->Flags(), o->Name, o->Description, o->Content, o->Config, o->Output,
                      {"Skill name (required)", "Skill description", "Skill content (SKILL.md body)",
                       "skill content", "Skill config as JSON string"});
  return c;
}

std::unique_ptr<Command> newSkillUpdateCmd(cmdkit::RunFunc<SkillUpdateOptions> runF) {
  auto o = std::make_shared<SkillUpdateOptions>();
  auto c = leaf("update <id>", "Update a skill", 1, [o, runF](Command& c, const Args& args) {
    o->ID = args[0];
    return runF ? runF(*o) : runSkillUpdate(commandEnv(c), *o);
  });
  bindSkillFieldFlags(c->Flags(), o->Name, o->Description, o->Content, o->Config, o->Output,
                      {"New name", "New description", "New content", "new content",
                       "New config as JSON string"});
  return c;
}

std::unique_ptr<Command> newSkillDeleteCmd(cmdkit::RunFunc<SkillDeleteOptions> runF) {
  auto o = std::make_shared<SkillDeleteOptions>();
  auto c = leaf("delete <id>", "Delete a skill", 1, [o, runF](Command& c, const Args& args) {
    o->ID = args[0];
    return runF ? runF(*o) : runSkillDelete(commandEnv(c), *o);
  });
  // The command has no output flag, since its run prints plain lines only.
  c->Flags().Bool(&o->Yes, "yes", false, "Skip confirmation prompt");
  return c;
}

std::unique_ptr<Command> newSkillSearchCmd(cmdkit::RunFunc<SkillSearchOptions> runF) {
  auto o = std::make_shared<SkillSearchOptions>();
  auto c = leaf("search <query>", "Search for installable skills", 1,
                [o, runF](Command& c, const Args& args) {
                  // Just one argument becomes the query, so several words need quotes in the
                  // shell.
                  o->Query = args[0];
                  return runF ? runF(*o) : runSkillSearch(commandEnv(c), *o);
                });
  c->Flags().OutputForm(&o->Output, "json", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newSkillFilesListCmd(cmdkit::RunFunc<SkillFilesListOptions> runF) {
  auto o = std::make_shared<SkillFilesListOptions>();
  auto list = leaf("list <skill-id>", "List files for a skill", 1,
                   [o, runF](Command& c, const Args& args) {
                     o->SkillID = args[0];
                     return runF ? runF(*o) : runSkillFilesList(commandEnv(c), *o);
                   });
  list->Flags().OutputForm(&o->Output, "table", kOutputHelp);
  return list;
}

std::unique_ptr<Command> newSkillFilesUpsertCmd(cmdkit::RunFunc<SkillFileUpsertOptions> runF) {
  auto o = std::make_shared<SkillFileUpsertOptions>();
  auto upsert = leaf("upsert <skill-id>", "Create or update a skill file", 1,
                     [o, runF](Command& c, const Args& args) {
                       o->SkillID = args[0];
                       return runF ? runF(*o) : runSkillFilesUpsert(commandEnv(c), *o);
                     });
  auto& f = upsert->Flags();
  // "Required" is help text only; runSkillFilesUpsert does the check.
  f.String(&o->Path, "path", "", "File path within the skill (required)");
  bindContentFlags(f, o->Content, "File content (required)", "file content");
  f.OutputForm(&o->Output, "json", kOutputHelp);
  return upsert;
}

std::unique_ptr<Command> newSkillFilesDeleteCmd(cmdkit::RunFunc<SkillFileDeleteOptions> runF) {
  auto o = std::make_shared<SkillFileDeleteOptions>();
  return leaf("delete <skill-id> <file-id>", "Delete a skill file", 2,
              [o, runF](Command& c, const Args& args) {
                // Both ids are strings, so swapping these two would compile and address the wrong
                // route.
                o->SkillID = args[0];
                o->FileID = args[1];
                return runF ? runF(*o) : runSkillFilesDelete(commandEnv(c), *o);
              });
}

// Builds its verbs without a runF, so they do their real runs; a test that wants its own run
// builds the single verb.
std::unique_ptr<Command> newSkillFilesCmd() {
  auto group = std::make_unique<Command>("files", "Work with skill files");
  group->AddCommand(newSkillFilesListCmd());
  group->AddCommand(newSkillFilesUpsertCmd());
  group->AddCommand(newSkillFilesDeleteCmd());
  return group;
}

}  // namespace tavix::cmd
