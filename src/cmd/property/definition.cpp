/*
 * Implements the property definition verbs against /api/properties, from flag parsing to printed
 * output. A command builder binds flags to a shared options object, and its callback passes that
 * object to the injected runF or to the matching run function. The run functions check their
 * input, open a RequestScope, send the request through its client and print the decoded reply as
 * JSON or as a table. Get, update and archive first fetch the full list to turn an id or name into
 * a definition; the latter two then patch by its id.
 */
#include "cmd/property/definition.h"

#include <ostream>

#include "base/quote.h"
#include "base/strings.h"
#include "cli/output.h"
#include "cli/output_format.h"
#include "cli/request_scope.h"
#include "cmd/verb.h"
#include "cmd/verb_env.h"
#include "net/url.h"

namespace tavix::cmd {
using namespace cli;

namespace {

// Sent for an option typed without a color suffix, so --option Minor goes out with #6b7280.
constexpr const char* kDefaultOptionColor = "#6b7280";

// Missing or null options succeed and leave OptionsSent as it was, while an empty array sets it.
// That lets to_json write null in the first case and [] in the second. On an error, out may
// already hold the earlier options, so the caller decodes into a temporary.
Error decodeOptions(const Json& config, propertyConfigDTO& out) {
  const Json* options = FindKey(config, "options");
  if (!options || options->is_null()) return {};
  if (!options->is_array()) {
    return NewError("json: cannot unmarshal options: not an array");
  }
  out.OptionsSent = true;
  for (const Json& o : *options) {
    propertyOptionDTO opt;
    // A null element is kept as a default-constructed option, so the list keeps its length and
    // order; any other non-object fails the whole decode.
    if (!o.is_null()) {
      if (!o.is_object()) return NewError("json: cannot unmarshal option: not an object");
      if (Error err = ReadField(o, "id", opt.ID)) return err;
      if (Error err = ReadField(o, "name", opt.Name)) return err;
      if (Error err = ReadField(o, "color", opt.Color)) return err;
    }
    out.Options.push_back(std::move(opt));
  }
  return {};
}

struct propertyListReply {
  std::vector<propertyDTO> Properties;
};

// Expects the wrapper object, so a bare array is an error. A missing or null list counts as no
// properties, and one bad entry fails the whole reply.
Error FromJSON(const Json& j, propertyListReply& out) {
  if (!j.is_object()) return NewError("json: cannot unmarshal properties reply: not an object");
  const Json* list = FindKey(j, "properties");
  if (!list || list->is_null()) return {};
  if (!list->is_array()) return NewError("json: cannot unmarshal properties: not an array");
  for (const Json& e : *list) {
    propertyDTO p;
    if (Error err = FromJSON(e, p)) return err;
    out.Properties.push_back(std::move(p));
  }
  return {};
}

Result<std::vector<propertyDTO>> getPropertyList(const Context& ctx, const APIClient& client,
                                                 bool includeArchived) {
  propertyListReply reply;
  std::string path = includeArchived ? "/api/properties?include_archived=true" : "/api/properties";
  if (Error err = client.GetJSON(ctx, path, &reply)) return Fail(Wrap(err, "list properties"));
  // A member of a local is not moved implicitly on return; without std::move the whole vector
  // would be copied.
  return std::move(reply.Properties);
}

// The client, the full list and the definition `ref` names.
struct namedProperty {
  // Kept together with the definition so that a caller can send its follow-up request with the
  // same context and client.
  RequestScope scope;
  propertyDTO def;
};

// Costs one list request before the caller's own. The steps depend on each other, and the first
// failure is returned as it is. The resolved definition is a copy, so it outlives the fetched
// list, which is destroyed on return.
Result<namedProperty> openNamedProperty(const CommandEnv& env, std::string_view ref) {
  auto scope = RequestScope::Open(env);
  if (!scope) return Fail(scope.error());
  auto defs = fetchProperties(scope->ctx(), scope->client());
  if (!defs) return Fail(defs.error());
  auto def = resolvePropertyRef(*defs, ref);
  if (!def) return Fail(def.error());
  return namedProperty{std::move(*scope), std::move(*def)};
}

Error printOne(const CommandEnv& env, const std::string& output, const propertyDTO& def,
               const char* verb) {
  // JSON output returns before the sentence is written, so a program reading it gets the
  // definition alone.
  if (outputIs(output, "json")) return PrintJSON(env.Out(), OrderedJson(def));
  env.Out() << "Property " << Quote(def.Name) << " " << verb << ".\n";
  printPropertyTable(env.Out(), {def});
  return {};
}

}  // namespace

// Decodes into a local and assigns it only at the end, so a failure halfway leaves out untouched.
// A JSON null succeeds and also leaves out as it was.
Error FromJSON(const Json& j, propertyDTO& out) {
  if (j.is_null()) return {};
  if (!j.is_object()) return NewError("json: cannot unmarshal property: not an object");
  propertyDTO p;
  if (Error err = ReadField(j, "id", p.ID)) return err;
  if (Error err = ReadField(j, "name", p.Name)) return err;
  if (Error err = ReadField(j, "type", p.Type)) return err;
  if (Error err = ReadField(j, "description", p.Description)) return err;
  if (Error err = ReadField(j, "icon", p.Icon)) return err;
  if (const Json* config = FindKey(j, "config"); config && !config->is_null()) {
    if (!config->is_object()) return NewError("json: cannot unmarshal config: not an object");
    if (Error err = decodeOptions(*config, p.Config)) return err;
  }
  if (Error err = ReadField(j, "position", p.Position)) return err;
  if (Error err = ReadField(j, "archived", p.Archived)) return err;
  if (Error err = ReadField(j, "usage_count", p.UsageCount)) return err;
  if (Error err = ReadField(j, "created_at", p.CreatedAt)) return err;
  if (Error err = ReadField(j, "updated_at", p.UpdatedAt)) return err;
  out = std::move(p);
  return {};
}

void to_json(OrderedJson& j, const propertyOptionDTO& o) {
  j = OrderedJson{{"id", o.ID}, {"name", o.Name}, {"color", o.Color}};
}

void to_json(OrderedJson& j, const propertyDTO& p) {
  // Starts as null and becomes an array only if the server sent one, so the printed config keeps
  // the difference between null and [].
  OrderedJson options = nullptr;
  if (p.Config.OptionsSent) {
    options = OrderedJson::array();
    for (const auto& o : p.Config.Options) options.push_back(OrderedJson(o));
  }
  j = OrderedJson::object();
  j["id"] = p.ID;
  j["name"] = p.Name;
  j["type"] = p.Type;
  j["description"] = p.Description;
  j["icon"] = p.Icon;
  j["config"] = OrderedJson{{"options", options}};
  j["position"] = p.Position;
  j["archived"] = p.Archived;
  j["usage_count"] = p.UsageCount;
  j["created_at"] = p.CreatedAt;
  j["updated_at"] = p.UpdatedAt;
}

std::string propertyPath(std::string_view propertyID) {
  return "/api/properties/" + net::PathEscape(propertyID);
}

// Archived definitions are included so that they can be found by reference too; otherwise
// "unarchive Severity" would end in a not found error.
Result<std::vector<propertyDTO>> fetchProperties(const Context& ctx, const APIClient& client) {
  return getPropertyList(ctx, client, true);
}

// Ids are compared exactly over the whole list before names are tried, so an id wins over another
// definition that has the same text as its name. The name pass trims the reference and ignores
// case: " severity " finds "Severity". If several names match, the first in list order is
// returned.
Result<propertyDTO> resolvePropertyRef(const std::vector<propertyDTO>& defs, std::string_view ref) {
  for (const auto& d : defs) {
    if (d.ID == ref) return d;
  }
  std::string want = ToLower(TrimSpace(ref));
  for (const auto& d : defs) {
    if (ToLower(d.Name) == want) return d;
  }
  // The names come from the list passed in, so with fetchProperties the suggestions include
  // archived definitions.
  std::vector<std::string> names;
  for (const auto& d : defs) names.push_back(d.Name);
  return Fail(Errorf("property {} not found; available: {}", Quote(ref), JoinStrings(names, ", ")));
}

// Turns each flag value into an object with name and color, in the order given, plus an id when an
// existing option has that name. For "Critical:#ef4444" the separator is at 8, so the name is the
// first 8 characters and the color is the text from 9, "#ef4444". The color text is not checked.
OrderedJson parseOptionFlags(const std::vector<std::string>& values,
                             const std::vector<propertyOptionDTO>& existing) {
  OrderedJson out = OrderedJson::array();
  for (const std::string& v : values) {
    std::string name = v, color = kDefaultOptionColor;
    // The last ":#" splits the text, so "a:#b:#fff" gives the name "a:#b" and the color "#fff".
    // With at > 0, a text that begins with its only separator, such as ":#fff", stays whole as the
    // name and gets the default color.
    if (std::size_t at = v.rfind(":#"); at != std::string::npos && at > 0) {
      name = v.substr(0, at);
      color = v.substr(at + 1);
    }
    name = TrimSpace(name);
    OrderedJson opt = OrderedJson::object();
    opt["name"] = name;
    opt["color"] = color;
    // Only the id is taken over. If "Major" exists, --option major sends its id with the name
    // "major" and the default color, not the stored one. An option without a match goes out with
    // no id.
    for (const auto& e : existing) {
      if (ToLower(e.Name) == ToLower(name)) {
        opt["id"] = e.ID;
        break;
      }
    }
    out.push_back(std::move(opt));
  }
  return out;
}

void printPropertyTable(std::ostream& out, const std::vector<propertyDTO>& defs) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& d : defs) {
    std::vector<std::string> names;
    for (const auto& o : d.Config.Options) names.push_back(o.Name);
    // The cells have to stay in the order of the headers below. ARCHIVED is left blank for an
    // active property, so archived ones stand out.
    rows.push_back({d.ID, d.Icon, d.Name, d.Type, JoinStrings(names, ", "),
                    std::to_string(d.UsageCount), d.Archived ? "yes" : ""});
  }
  PrintTable(out, {"ID", "ICON", "NAME", "TYPE", "OPTIONS", "USED", "ARCHIVED"}, rows);
}

Error runPropertyList(const CommandEnv& env, const PropertyListOptions& opts) {
  // Checked before the scope is opened, so a bad --output fails without a request.
  if (Error err = validateOutputFormat(opts.Output)) return err;
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  // Calls getPropertyList directly, because here the flag decides about archived definitions,
  // while fetchProperties includes them regardless.
  auto defs = getPropertyList(scope->ctx(), scope->client(), opts.IncludeArchived);
  if (!defs) return defs.error();
  if (outputIs(opts.Output, "json")) {
    // Created as an array so that an empty result prints [] and not null. The output is the bare
    // list, without the server's "properties" wrapper.
    OrderedJson list = OrderedJson::array();
    for (const auto& d : *defs) list.push_back(OrderedJson(d));
    return PrintJSON(env.Out(), list);
  }
  printPropertyTable(env.Out(), *defs);
  return {};
}

Error runPropertyGet(const CommandEnv& env, const PropertyGetOptions& opts) {
  if (Error err = validateOutputFormat(opts.Output)) return err;
  // The definition is picked out of the fetched list, so there is no second request and archived
  // ones can be shown as well.
  auto named = openNamedProperty(env, opts.Ref);
  if (!named) return named.error();
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), OrderedJson(named->def));
  printPropertyTable(env.Out(), {named->def});
  return {};
}

Error runPropertyCreate(const CommandEnv& env, const PropertyCreateOptions& opts) {
  // Only presence is checked here; the type is sent as typed, so an unknown one is left to the
  // server to judge.
  if (opts.Name.empty()) return NewError("--name is required");
  if (opts.Type.empty()) return NewError("--type is required");
  if (Error err = validateOutputFormat(opts.Output)) return err;
  OrderedJson body = OrderedJson::object();
  body["name"] = opts.Name;
  body["type"] = opts.Type;
  body["description"] = opts.Description;
  body["icon"] = opts.Icon;
  // Config is left out entirely when no --option was given. A new property has no stored options,
  // so the empty second argument means that no ids are sent.
  if (!opts.Options.empty()) body["config"] = {{"options", parseOptionFlags(opts.Options, {})}};
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  propertyDTO created;
  if (Error err = scope->client().PostJSON(scope->ctx(), "/api/properties", body, &created)) {
    return Wrap(err, "create property");
  }
  return printOne(env, opts.Output, created, "created");
}

Error runPropertyUpdate(const CommandEnv& env, const PropertyUpdateOptions& opts) {
  if (Error err = validateOutputFormat(opts.Output)) return err;
  auto named = openNamedProperty(env, opts.Ref);
  if (!named) return named.error();
  OrderedJson body = OrderedJson::object();
  // A set optional means the flag was given, even as "". So --icon "" sends an empty icon, while
  // an omitted flag keeps its key out of the request.
  if (opts.Name) body["name"] = *opts.Name;
  if (opts.Description) body["description"] = *opts.Description;
  if (opts.Icon) body["icon"] = *opts.Icon;
  if (opts.Options) {
    // The list sent is the complete new one. Passing the stored options lets entries with a known
    // name keep their ids; without the ids the server could not tell a kept option from a new one
    // by id.
    body["config"] = {{"options", parseOptionFlags(*opts.Options, named->def.Config.Options)}};
  }
  // Tested after the lookup, so an unknown reference is reported before the lack of changes.
  if (body.empty()) return NewError("nothing to update; pass --name, --description, --icon, or --option");
  propertyDTO updated;
  // Uses the resolved id, since the reference typed by the user may be a name.
  if (Error err = named->scope.client().PatchJSON(named->scope.ctx(), propertyPath(named->def.ID),
                                                  body, &updated)) {
    return Wrap(err, "update property");
  }
  return printOne(env, opts.Output, updated, "updated");
}

// Both directions send the same request and differ only in the boolean. The current state is not
// compared first, so archiving an archived property still sends the patch.
Error runPropertyArchive(const CommandEnv& env, const PropertyArchiveOptions& opts, bool archived) {
  if (Error err = validateOutputFormat(opts.Output)) return err;
  auto named = openNamedProperty(env, opts.Ref);
  if (!named) return named.error();
  propertyDTO changed;
  OrderedJson body = {{"archived", archived}};
  if (Error err = named->scope.client().PatchJSON(named->scope.ctx(), propertyPath(named->def.ID),
                                                  body, &changed)) {
    return Wrap(err, archived ? "archive property" : "unarchive property");
  }
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), OrderedJson(changed));
  // Uses the name from the reply, not the typed reference, and prints no table, unlike create and
  // update.
  env.Out() << "Property " << Quote(changed.Name) << (archived ? " archived.\n" : " restored.\n");
  return {};
}

namespace {
using Args = std::vector<std::string>;
using cmdkit::Command;
}  // namespace

// The flags write through pointers into *o, and the callback holds a shared_ptr to it, so the
// options outlive this function for as long as the callback exists. A non-empty runF replaces the
// run and receives the parsed options; commandEnv is then not called.
std::unique_ptr<Command> newPropertyListCmd(cmdkit::RunFunc<PropertyListOptions> runF) {
  auto o = std::make_shared<PropertyListOptions>();
  auto c = leaf("list", "List property definitions", 0, [o, runF](Command& c, const Args&) {
    return runF ? runF(*o) : runPropertyList(commandEnv(c), *o);
  });
  c->Flags().OutputForm(&o->Output, "table", kOutputHelp);
  c->Flags().Bool(&o->IncludeArchived, "include-archived", false, "Include archived properties");
  return c;
}

std::unique_ptr<Command> newPropertyGetCmd(cmdkit::RunFunc<PropertyGetOptions> runF) {
  auto o = std::make_shared<PropertyGetOptions>();
  auto c = leaf("get <id-or-name>", "Show one property definition", 1,
                [o, runF](Command& c, const Args& args) {
                  // The reference is a positional argument, not a flag, so it has to be copied in
                  // before either run sees the options.
                  o->Ref = args[0];
                  return runF ? runF(*o) : runPropertyGet(commandEnv(c), *o);
                });
  c->Flags().OutputForm(&o->Output, "json", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newPropertyCreateCmd(cmdkit::RunFunc<PropertyCreateOptions> runF) {
  auto o = std::make_shared<PropertyCreateOptions>();
  auto c = leaf("create", "Create a property definition (workspace owner/admin only)", 0,
                [o, runF](Command& c, const Args&) {
                  return runF ? runF(*o) : runPropertyCreate(commandEnv(c), *o);
                });
  c->longDesc =
      "Create a property definition. Types: text, number, select, multi_select,\n"
      "date, checkbox, url. Select types take repeatable --option flags:\n"
      "  tavix property create --name Severity --type select \\\n"
      "      --option \"Critical:#ef4444\" --option \"Major:#f59e0b\" --option \"Minor:#6b7280\"\n"
      "The \":#rrggbb\" color suffix is optional.";
  auto& f = c->Flags();
  f.OutputForm(&o->Output, "table", kOutputHelp);
  f.String(&o->Name, "name", "", "Property name (required)");
  f.String(&o->Type, "type", "",
           "Property type: text, number, select, multi_select, date, checkbox, url (required)");
  f.String(&o->Description, "description", "", "Property description");
  f.String(&o->Icon, "icon", "",
           "Property icon key from the Web picker (for example, flag, tag, or shield)");
  f.StringArray(&o->Options, "option", {},
                "Select option as \"Name\" or \"Name:#rrggbb\" (repeatable; select types only)");
  return c;
}

std::unique_ptr<Command> newPropertyUpdateCmd(cmdkit::RunFunc<PropertyUpdateOptions> runF) {
  auto o = std::make_shared<PropertyUpdateOptions>();
  // The flag needs a plain vector to write into, while o->Options is an optional that must stay
  // unset when --option was not given. The callback captures this vector as well, which keeps the
  // flag's target alive.
  auto options = std::make_shared<std::vector<std::string>>();
  auto c = leaf("update <id-or-name>",
                "Update a property definition (owner/admin only; type is immutable)", 1,
                [o, options, runF](Command& c, const Args& args) {
                  o->Ref = args[0];
                  // Copied before runF is considered, so an injected run sees the same options as
                  // the real one.
                  if (c.Changed("option")) o->Options = *options;
                  return runF ? runF(*o) : runPropertyUpdate(commandEnv(c), *o);
                });
  c->longDesc =
      "Update a property definition. --option flags REPLACE the full option list;\n"
      "existing options are matched by name so their ids (and issue values) survive.";
  auto& f = c->Flags();
  f.OutputForm(&o->Output, "table", kOutputHelp);
  f.String(&o->Name, "name", "", "New property name");
  f.String(&o->Description, "description", "", "New property description");
  f.String(&o->Icon, "icon", "",
           "New property icon key from the Web picker; pass an empty value to clear");
  f.StringArray(options.get(), "option", {},
                "Replacement option list as \"Name\" or \"Name:#rrggbb\" (repeatable)");
  return c;
}

std::unique_ptr<Command> newPropertyArchiveCmd(bool archived,
                                               cmdkit::RunFunc<PropertyArchiveOptions> runF) {
  auto o = std::make_shared<PropertyArchiveOptions>();
  auto c = archived
               ? leaf("archive <id-or-name>",
                      "Archive a property definition (hidden from pickers; values preserved)", 1,
                      nullptr)
               : leaf("unarchive <id-or-name>", "Restore an archived property definition", 1,
                      nullptr);
  // Set after the branch so that both verbs share one callback; leaf received nullptr for it
  // above. The direction is captured here and is not part of the options, so runF does not receive
  // it.
  c->run = [o, runF, archived](Command& c, const Args& args) {
    o->Ref = args[0];
    return runF ? runF(*o) : runPropertyArchive(commandEnv(c), *o, archived);
  };
  c->Flags().OutputForm(&o->Output, "table", kOutputHelp);
  return c;
}

}  // namespace tavix::cmd
