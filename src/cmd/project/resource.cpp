/*
 * Lists, attaches, edits and detaches the resources of a project, and builds the commands for it.
 * The central step is making the resource_ref object: --ref is tried first, as a whole JSON
 * payload or a checkout ref, and then the shortcut flags, laid over the stored ref when there is
 * one. The two builders answer with an error, a value, or an empty optional meaning that no flag
 * asked for a ref. Add builds its body before any request, while update must first fetch the
 * stored resource, since its type and old ref decide how the flags are read.
 */
#include "cmd/project/resource.h"

#include <limits>
#include <ostream>

#include "base/quote.h"
#include "base/strings.h"
#include "cli/errors.h"
#include "cli/exact_json.h"
#include "cli/id_resolver.h"
#include "cli/json_text.h"
#include "cli/output.h"
#include "cli/output_format.h"
#include "cmd/project/manage.h"
#include "cli/request_scope.h"
#include "cmd/verb.h"
#include "cmd/verb_env.h"
#include "net/url.h"

namespace tavix::cmd {
using namespace cli;

namespace {

// Unnamed-namespace twin of the helper in manage.cpp; the two do not clash when linked.
std::string cell(const Json& object, std::string_view key) {
  return fieldText(object, key, NumberText::FloatDefault);
}

// A resource without a resource_ref gives an empty cell instead of an error.
std::string refSummary(const Json& resource) {
  const Json* ref = FindKey(resource, "resource_ref");
  return ref ? summarizeResourceRef(*ref) : "";
}

// projectPath has already escaped the project id. For p1 this gives /api/projects/p1/resources;
// update and remove append a slash and the escaped resource id.
std::string resourcesPath(std::string_view projectID) {
  return projectPath(projectID) + "/resources";
}

// The existing value of `key` when it is a non-blank text, trimmed.
void copyText(const Json* existing, Json& ref, const char* key) {
  // A missing, non-text or blank value leaves the key out of `ref`, so the later hasText checks
  // treat it as not there.
  if (!existing || !existing->is_object()) return;
  auto it = existing->find(key);
  if (it == existing->end() || !it->is_string()) return;
  std::string v = TrimSpace(it->get<std::string>());
  if (!v.empty()) ref[key] = v;
}

// A flag whose empty value removes the key.
void setOrRemove(Json& ref, const char* key, const std::optional<std::string>& flag) {
  // Three cases: a flag not given keeps the copied value, a blank one removes it, and other text
  // replaces it. With "ref" copied as main, `--ref ""` drops the key and `--ref v2` sets it to v2.
  if (!flag) return;
  std::string v = TrimSpace(*flag);
  if (v.empty()) {
    ref.erase(key);
  } else {
    ref[key] = v;
  }
}

// A flag whose value must not be blank.
Error setRequired(Json& ref, const char* key, const std::optional<std::string>& flag,
                  const char* flagName) {
  // An absent flag is no error at this point, because the stored ref may supply the value; hasText
  // settles that once the merge is done.
  if (!flag) return {};
  std::string v = TrimSpace(*flag);
  if (v.empty()) return Errorf("--{} cannot be empty", flagName);
  ref[key] = v;
  return {};
}

// Needs no trimming, because copyText, setOrRemove and setRequired store trimmed text.
bool hasText(const Json& ref, const char* key) {
  auto it = ref.find(key);
  return it != ref.end() && it->is_string() && !it->get<std::string>().empty();
}

// Looks only among the resources of the project already resolved in `s`, so the project must be
// opened first.
Result<resolvedID> resolveResource(const ProjectScope& s, std::string_view ref) {
  auto resource = resolveProjectResourceID(s.ctx(), s.client(), s.project.ID, ref);
  if (!resource) return Fail(wrapResolve(resource.error(), "project resource"));
  return resource;
}

// Returns the whole answer, not just its array, because callers take pointers into it and must
// keep it alive while they use them.
Result<Json> listResources(const ProjectScope& s) {
  Json answer;
  if (Error err = s.client().GetJSON(s.ctx(), resourcesPath(s.project.ID), &answer)) {
    return Fail(Wrap(err, "list project resources"));
  }
  return answer;
}

}  // namespace

// Looks at the first non-blank character only. ` {bad` counts as a payload, and the parser then
// reports the error; `main`, `12` and `"x"` do not count, so for a github_repo they are checkout
// refs.
bool looksLikeJSONPayload(std::string_view text) {
  std::string t = TrimSpace(text);
  return !t.empty() && (t[0] == '{' || t[0] == '[');
}

// Decides what --ref means. For github_repo, `--ref v2` is a checkout ref merged with the stored
// url, while `--ref '{"url":"u"}'` is the complete new object. For other types the text has to
// parse as JSON, so `--ref main` on a local_directory ends in the "not valid JSON" error.
Result<std::optional<Json>> buildResourceRefFromRefFlag(const ResourceRefFlags& flags,
                                                        std::string_view type,
                                                        const Json* existing) {
  // The empty optional tells the caller to go on with the shortcut flags.
  if (!flags.Ref) return std::optional<Json>();
  std::string text = TrimSpace(*flags.Ref);
  if (!text.empty() && (type != "github_repo" || looksLikeJSONPayload(text))) {
    auto value = parseExactJSON(text);
    if (!value) return Fail(Wrap(value.error(), "--ref is not valid JSON"));
    // A payload is returned as parsed: neither the stored ref nor the shortcut flags are merged
    // into it.
    return std::optional<Json>(std::move(*value));
  }
  // A blank --ref also comes here for a github_repo, and the shortcut builder takes it as a
  // request to remove the "ref" key.
  if (type == "github_repo") return buildResourceRefFromFlags(flags, type, existing);
  // Reached only by a blank --ref on another type, since text for such a type was handed to the
  // parser above.
  return Fail(Errorf("--ref must be a JSON resource_ref payload for resource type {}", Quote(type)));
}

// Merges in a fixed order: copy the stored values, apply the flags, then check that the required
// keys are there. With {"url":"u1","ref":"main"} stored, `--default-branch-hint dev` and `--ref
// ""` give {"url":"u1","default_branch_hint":"dev"}. Checking before the merge would refuse an
// update that rightly leaves out --url.
Result<std::optional<Json>> buildResourceRefFromFlags(const ResourceRefFlags& flags,
                                                      std::string_view type, const Json* existing) {
  Json ref = Json::object();
  if (type == "github_repo") {
    // With none of its flags given there is nothing to build, and an update of only the label or
    // position must not send a resource_ref.
    if (!flags.URL && !flags.DefaultBranchHint && !flags.Ref) return std::optional<Json>();
    // Only these keys are carried over, so the rebuilt object holds no others. `existing` may be
    // null, in which case nothing is copied.
    for (const char* key : {"url", "default_branch_hint", "ref"}) copyText(existing, ref, key);
    if (Error err = setRequired(ref, "url", flags.URL, "url")) return Fail(err);
    setOrRemove(ref, "default_branch_hint", flags.DefaultBranchHint);
    setOrRemove(ref, "ref", flags.Ref);
    // Catches an add with only a branch hint, and an update of a resource whose stored ref has no
    // usable url.
    if (!hasText(ref, "url")) {
      return Fail(NewError("github_repo: --url is required (no existing url to merge with)"));
    }
    return std::optional<Json>(std::move(ref));
  }
  if (type == "local_directory") {
    if (!flags.LocalPath && !flags.DaemonID && !flags.RefLabel) return std::optional<Json>();
    // The "label" here sits inside resource_ref and is set by --ref-label. The resource's own
    // label is a separate key of the request body, set by --label.
    for (const char* key : {"local_path", "daemon_id", "label"}) copyText(existing, ref, key);
    if (Error err = setRequired(ref, "local_path", flags.LocalPath, "local-path")) return Fail(err);
    if (Error err = setRequired(ref, "daemon_id", flags.DaemonID, "daemon-id")) return Fail(err);
    setOrRemove(ref, "label", flags.RefLabel);
    if (!hasText(ref, "local_path")) {
      return Fail(NewError(
          "local_directory: --local-path is required (no existing local_path to merge with)"));
    }
    if (!hasText(ref, "daemon_id")) {
      return Fail(NewError(
          "local_directory: --daemon-id is required (no existing daemon_id to merge with)"));
    }
    return std::optional<Json>(std::move(ref));
  }
  // flags.Ref is not in this test because both callers run buildResourceRefFromRefFlag first,
  // which has dealt with it for such a type.
  if (flags.URL || flags.DefaultBranchHint || flags.LocalPath || flags.DaemonID || flags.RefLabel) {
    return Fail(Errorf("no built-in shortcut for resource type {}; pass the full payload via --ref "
                       "'<json>'",
                       Quote(type)));
  }
  return std::optional<Json>();
}

// Prints the array itself for JSON, or null when the answer holds none. For a table, entries that
// are not objects are skipped.
Error runProjectResourceList(const CommandEnv& env, const ProjectResourceListOptions& opts) {
  if (Error err = validateOutputFormat(opts.Output)) return err;
  auto s = openProjectScope(env, opts.ProjectID);
  if (!s) return s.error();
  auto answer = listResources(*s);
  if (!answer) return answer.error();
  const Json* resources = arrayField(*answer, "resources");
  if (outputIs(opts.Output, "json")) {
    return PrintJSON(env.Out(), resources ? *resources : Json(nullptr));
  }
  std::vector<std::vector<std::string>> rows;
  if (resources) {
    for (const Json& r : *resources) {
      if (!r.is_object()) continue;
      rows.push_back({cli::shortID(cell(r, "id"), opts.FullID), cell(r, "resource_type"), refSummary(r),
                      cell(r, "label")});
    }
  }
  PrintTable(env.Out(), {"ID", "TYPE", "REF", "LABEL"}, rows);
  return {};
}

// The body is completed before the project is opened, so mistakes in the flags are reported
// without a request. The type is trimmed first, since the branches below compare it exactly.
Error runProjectResourceAdd(const CommandEnv& env, const ProjectResourceAddOptions& opts) {
  std::string type = TrimSpace(opts.Type);
  if (type.empty()) return NewError("--type is required");
  OrderedJson body = OrderedJson::object();
  body["resource_type"] = type;
  // A new resource has no stored ref to merge with, hence the null; the required keys must all
  // come from the flags.
  auto fromRef = buildResourceRefFromRefFlag(opts.Ref, type, nullptr);
  if (!fromRef) return fromRef.error();
  std::optional<Json> ref = std::move(*fromRef);
  if (!ref) {
    if (type == "github_repo") {
      auto built = buildResourceRefFromFlags(opts.Ref, type, nullptr);
      if (!built) return built.error();
      // Empty when none of the repository flags was given, which gets a message of its own. With
      // only --default-branch-hint, the builder itself has already returned the missing-url error.
      if (!*built) {
        return NewError("github_repo requires --url (or pass a JSON payload via --ref)");
      }
      ref = std::move(*built);
    } else if (type == "local_directory") {
      // Absent and blank values are folded into "", so one message naming both flags covers any
      // lack. The shared builder would report them one at a time.
      std::string path = TrimSpace(opts.Ref.LocalPath.value_or(""));
      std::string daemon = TrimSpace(opts.Ref.DaemonID.value_or(""));
      if (path.empty() || daemon.empty()) {
        return NewError("local_directory requires --local-path and --daemon-id (or pass a JSON "
                        "payload via --ref)");
      }
      Json r = {{"local_path", path}, {"daemon_id", daemon}};
      if (std::string label = TrimSpace(opts.Ref.RefLabel.value_or("")); !label.empty()) {
        r["label"] = label;
      }
      ref = std::move(r);
    } else {
      return Errorf("type {} has no built-in CLI shortcut; pass the payload via --ref '<json>'",
                    Quote(type));
    }
  }
  // Keys are written in the order resource_type, resource_ref, label. An empty label is left out,
  // as there is no earlier one to clear.
  body["resource_ref"] = OrderedJson(*ref);
  if (!opts.Label.empty()) body["label"] = opts.Label;
  if (Error err = validateOutputFormat(opts.Output)) return err;

  auto s = openProjectScope(env, opts.ProjectID);
  if (!s) return s.error();
  Json answer;
  // The body is sent as text made by MarshalExact, the counterpart of the parseExactJSON that read
  // a --ref payload. The update below sends its body the same way.
  if (Error err = s->client().SendJSONText(s->ctx(), "POST", resourcesPath(s->project.ID),
                                                 MarshalExact(body), &answer)) {
    return Wrap(err, "add project resource");
  }
  if (!outputIs(opts.Output, "table")) return PrintJSON(env.Out(), answer);
  PrintTable(env.Out(), {"ID", "TYPE", "REF"},
             {{cell(answer, "id"), cell(answer, "resource_type"), refSummary(answer)}});
  return {};
}

// Two lookups come before the PUT: the resource argument is resolved to its full id, then the
// project's resources are listed to find that id's type and stored ref. A --url edit can then keep
// the stored branch hint.
Error runProjectResourceUpdate(const CommandEnv& env, const ProjectResourceUpdateOptions& opts) {
  if (Error err = validateOutputFormat(opts.Output)) return err;
  auto s = openProjectScope(env, opts.ProjectID);
  if (!s) return s.error();
  auto resource = resolveResource(*s, opts.ResourceID);
  if (!resource) return resource.error();
  // `existing` will point into this result, so it has to stay in scope until the new ref is built.
  auto listing = listResources(*s);
  if (!listing) return listing.error();
  std::string type;
  const Json* existing = nullptr;
  if (const Json* all = arrayField(*listing, "resources")) {
    for (const Json& r : *all) {
      if (!r.is_object() || cell(r, "id") != resource->ID) continue;
      // The type comes from the server because update has no --type flag, and it decides which
      // shortcuts are accepted.
      type = cell(r, "resource_type");
      // Only an object can be merged. Otherwise `existing` stays null, and the flags must supply
      // the required keys as they do in add.
      if (auto it = r.find("resource_ref"); it != r.end() && it->is_object()) existing = &*it;
      break;
    }
  }
  OrderedJson body = OrderedJson::object();
  auto fromRef = buildResourceRefFromRefFlag(opts.Ref, type, existing);
  if (!fromRef) return fromRef.error();
  std::optional<Json> ref = std::move(*fromRef);
  if (!ref) {
    auto built = buildResourceRefFromFlags(opts.Ref, type, existing);
    if (!built) return built.error();
    // May still be empty here, when no ref flag was given; resource_ref is then left out of the
    // body.
    ref = std::move(*built);
  }
  if (ref) body["resource_ref"] = OrderedJson(*ref);
  // --clear-label wins over --label and sends a JSON null, while `--label ""` on its own sends an
  // empty string.
  if (opts.ClearLabel) {
    body["label"] = nullptr;
  } else if (opts.Label) {
    body["label"] = *opts.Label;
  }
  // Tests that a position is present, not that it is non-zero, so `--position 0` is sent.
  if (opts.Position) body["position"] = *opts.Position;
  // A body without keys would change nothing, so it is refused before the PUT. A ref, a label, a
  // cleared label or a position is enough to pass.
  if (body.empty()) {
    return NewError(
        "nothing to update — pass --ref / --url / --local-path / --label / --position / --clear-label");
  }
  Json answer;
  std::string path = resourcesPath(s->project.ID) + "/" + net::PathEscape(resource->ID);
  if (Error err = s->client().SendJSONText(s->ctx(), "PUT", path, MarshalExact(body),
                                                 &answer)) {
    return Wrap(err, "update project resource");
  }
  if (!outputIs(opts.Output, "table")) return PrintJSON(env.Out(), answer);
  PrintTable(env.Out(), {"ID", "TYPE", "REF", "LABEL"},
             {{cell(answer, "id"), cell(answer, "resource_type"), refSummary(answer),
               cell(answer, "label")}});
  return {};
}

// Both arguments are resolved before the DELETE, so an unknown resource is reported and nothing is
// removed. The confirmation uses the names found while resolving, since the request returns no
// record.
Error runProjectResourceRemove(const CommandEnv& env, const ProjectResourceRemoveOptions& opts) {
  if (Error err = validateOutputFormat(opts.Output)) return err;
  auto s = openProjectScope(env, opts.ProjectID);
  if (!s) return s.error();
  auto resource = resolveResource(*s, opts.ResourceID);
  if (!resource) return resource.error();
  std::string path = resourcesPath(s->project.ID) + "/" + net::PathEscape(resource->ID);
  if (Error err = s->client().DeleteJSON(s->ctx(), path)) {
    return Wrap(err, "remove project resource");
  }
  env.Err() << "Resource " << TerminalSafe(resource->Display) << " removed from project " << TerminalSafe(s->project.Display)
            << ".\n";
  return {};
}

namespace {
using Args = std::vector<std::string>;
using cmdkit::Command;

// The shortcut and payload flags of add and update, each present when given.
void bindRefFlags(cmdkit::FlagSet& f, ResourceRefFlags& r, const char* url,
                  const char* branch, const char* localPath, const char* daemonID,
                  const char* refLabel, const char* ref) {
  // The flags keep pointers into `r`, so it must outlive the flag set; both callers pass the Ref
  // of a record that their handler holds. The help texts are six neighbouring parameters of one
  // type, so a swapped pair would compile.
  f.String(&r.URL, "url", "", url);
  f.String(&r.DefaultBranchHint, "default-branch-hint", "", branch);
  f.String(&r.LocalPath, "local-path", "", localPath);
  f.String(&r.DaemonID, "daemon-id", "", daemonID);
  f.String(&r.RefLabel, "ref-label", "", refLabel);
  f.String(&r.Ref, "ref", "", ref);
}

}  // namespace

// As in manage.cpp, the handler's shared_ptr keeps the record that the flags write to, and a given
// runF receives that record instead of the real run.
std::unique_ptr<Command> newProjectResourceListCmd(cmdkit::RunFunc<ProjectResourceListOptions> runF) {
  auto o = std::make_shared<ProjectResourceListOptions>();
  auto c = leaf("list <project-id>", "List resources attached to a project", 1,
                [o, runF](Command& c, const Args& args) {
                  o->ProjectID = args[0];
                  return runF ? runF(*o) : runProjectResourceList(commandEnv(c), *o);
                });
  c->Flags().OutputForm(&o->Output, "table", kOutputHelp);
  c->Flags().Bool(&o->FullID, "full-id", false, "Show full UUIDs in table output");
  return c;
}

std::unique_ptr<Command> newProjectResourceAddCmd(cmdkit::RunFunc<ProjectResourceAddOptions> runF) {
  auto o = std::make_shared<ProjectResourceAddOptions>();
  auto c = leaf("add <project-id>",
                "Attach a resource to a project (e.g. --type github_repo --url <url>)", 1,
                [o, runF](Command& c, const Args& args) {
                  o->ProjectID = args[0];
                  return runF ? runF(*o) : runProjectResourceAdd(commandEnv(c), *o);
                });
  auto& f = c->Flags();
  // The default lets `add <project-id> --url <url>` work without --type; a type given as blank is
  // refused by runProjectResourceAdd.
  f.String(&o->Type, "type", "github_repo",
           "Resource type (e.g. github_repo, local_directory — see docs)");
  bindRefFlags(
      f, o->Ref, "Shortcut: the repo URL (only used when --type github_repo)",
      "Shortcut: optional default branch hint (only used when --type github_repo)",
      "Shortcut: absolute path to the working directory (only used when --type local_directory)",
      "Shortcut: id of the daemon that owns the local path (only used when --type "
      "local_directory)",
      "Shortcut: optional label embedded in resource_ref (only used when --type local_directory)",
      "Generic JSON resource_ref payload, or a github_repo checkout ref when used with --url");
  f.String(&o->Label, "label", "", "Optional human-readable label");
  f.OutputForm(&o->Output, "json", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newProjectResourceUpdateCmd(
    cmdkit::RunFunc<ProjectResourceUpdateOptions> runF) {
  auto o = std::make_shared<ProjectResourceUpdateOptions>();
  // The flag writes a 64-bit value here because the record's Position is an int. The handler
  // captures this pointer too, since the flag set holds only its raw address.
  auto position = std::make_shared<std::optional<int64_t>>();
  auto c = leaf("update <project-id> <resource-id>",
                "Edit an attached resource (ref payload, label, or position)", 2,
                [o, position, runF](Command& c, const Args& args) -> Error {
                  o->ProjectID = args[0];
                  o->ResourceID = args[1];
                  // With no --position the record's field stays unset, so the request has no
                  // position key.
                  if (*position) {
                    // Tested before the cast: 2147483647 is accepted and 2147483648 refused. As
                    // this happens in the handler, neither runF nor the real run sees a value out
                    // of range.
                    long long p = **position;
                    // A display position is a 32-bit number on the server.
                    if (p < std::numeric_limits<int>::min() || p > std::numeric_limits<int>::max()) {
                      return Errorf("invalid argument \"{}\" for \"--position\" flag: value out of range", p);
                    }
                    o->Position = static_cast<int>(p);
                  }
                  return runF ? runF(*o) : runProjectResourceUpdate(commandEnv(c), *o);
                });
  auto& f = c->Flags();
  bindRefFlags(f, o->Ref, "Shortcut: new repo URL (github_repo)",
               "Shortcut: new default branch hint (github_repo)",
               "Shortcut: new absolute local path (local_directory)",
               "Shortcut: new daemon id (local_directory)",
               "Shortcut: new label embedded in resource_ref (local_directory)",
               "Generic JSON resource_ref payload, or a github_repo checkout ref");
  f.String(&o->Label, "label", "", "New human-readable label; pass an empty string to clear");
  f.Bool(&o->ClearLabel, "clear-label", false, "Clear the human-readable label");
  f.Int(position.get(), "position", 0, "New display position");
  f.OutputForm(&o->Output, "json", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newProjectResourceRemoveCmd(
    cmdkit::RunFunc<ProjectResourceRemoveOptions> runF) {
  auto o = std::make_shared<ProjectResourceRemoveOptions>();
  auto c = leaf("remove <project-id> <resource-id>", "Detach a resource from a project", 2,
                [o, runF](Command& c, const Args& args) {
                  // Project first, then resource, matching the usage line; both are strings, so a
                  // swap would not be caught by the compiler.
                  o->ProjectID = args[0];
                  o->ResourceID = args[1];
                  return runF ? runF(*o) : runProjectResourceRemove(commandEnv(c), *o);
                });
  c->Flags().OutputForm(&o->Output, "table", kOutputHelp);
  return c;
}

// Builds each verb without a runF, so the group runs the real functions; a test that wants its own
// runF has to call the single verb's builder.
std::unique_ptr<Command> newProjectResourceCmd() {
  auto group = std::make_unique<Command>("resource", "Manage resources attached to a project");
  group->AddCommand(newProjectResourceListCmd());
  group->AddCommand(newProjectResourceAddCmd());
  group->AddCommand(newProjectResourceUpdateCmd());
  group->AddCommand(newProjectResourceRemoveCmd());
  return group;
}

}  // namespace tavix::cmd
