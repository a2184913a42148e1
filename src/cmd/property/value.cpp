/*
 * Lists, sets and removes one issue's custom property values. Each run checks its options first,
 * then openPropertyValues finds the issue and fetches the definitions, and set and unset look the
 * property up in that list. A set encodes the typed text by the definition's type, sends it by PUT
 * and builds its rows from the reply; a list builds the same rows from the issue record. Both join
 * definitions and values by definition id, so a stored value is shown only if its definition was
 * fetched.
 */
#include "cmd/property/value.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ostream>

#include "base/quote.h"
#include "base/strings.h"
#include "cli/exact_json.h"
#include "cli/id_resolver.h"
#include "cmd/issue/metadata.h"
#include "cli/output.h"
#include "cli/output_format.h"
#include "cli/request_scope.h"
#include "cmd/verb.h"
#include "cmd/verb_env.h"
#include "net/url.h"

namespace tavix::cmd {
using namespace cli;

namespace {

// What Go's strconv.ParseFloat(text, 64) accepts: an optional sign, then "inf",
// "infinity" or "nan" in any case, or a decimal or hexadecimal (with a p exponent)
// number, leading zeros and a bare "5." or ".5" included; a value beyond the range of
// a float64 is refused.
bool parsesAsFloat64(std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  std::string lower = ToLower(s);
  if (lower == "inf" || lower == "infinity") return true;
  // A signed nan is refused: for "-nan" the sign is already cut from `s`, so the sizes are 3 and
  // 4.
  if (lower == "nan") return s.size() == text.size();
  if (s.empty()) return false;
  bool hex = lower.starts_with("0x");
  // strtod takes more than is wanted here, such as leading spaces or "nan(1)", so other characters
  // are turned away first. Misplaced signs, as in "+-5", pass this loop and fail at the end check
  // below.
  for (char c : lower.substr(hex ? 2 : 0)) {
    bool ok = (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' ||
              (hex ? ((c >= 'a' && c <= 'f') || c == 'p') : c == 'e');
    if (!ok) return false;
  }
  // strtod would read "0x10" as 16, but the hexadecimal form needs its p exponent here, as in
  // "0x1p4".
  if (hex && lower.find('p') == std::string::npos) return false;
  std::string copy(text);
  // strtod sets errno on a range error but never clears it, so an old ERANGE would otherwise be
  // taken for this call's.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(copy.c_str(), &end);
  // The whole text must be used up: "1e" stops after the 1 and is refused.
  if (end != copy.c_str() + copy.size()) return false;
  // Only overflow is refused: "1e999" gives infinity with ERANGE, while "1e-999" comes out as zero
  // or nearly so and is accepted.
  return !(errno == ERANGE && std::isinf(v));
}

// Matches the id exactly and gives null when no option has it. The pointer leads into `def`, so it
// must not outlive it.
const propertyOptionDTO* optionByID(const propertyDTO& def, std::string_view id) {
  for (const auto& o : def.Config.Options) {
    if (o.ID == id) return &o;
  }
  return nullptr;
}

std::string optionNames(const propertyDTO& def) {
  std::vector<std::string> names;
  for (const auto& o : def.Config.Options) names.push_back(o.Name);
  return JoinStrings(names, ", ");
}

// Id and name are tested in the same pass, so the first option in list order that matches either
// way wins. The id must match exactly, the name without regard to case; the error lists the names
// that would have worked.
Result<std::string> findOption(const propertyDTO& def, std::string_view ref) {
  std::string want = TrimSpace(ref);
  for (const auto& o : def.Config.Options) {
    if (o.ID == want || EqualFold(o.Name, want)) return o.ID;
  }
  return Fail(Errorf("option {} not found on property {}; valid options: {}", Quote(want),
                     Quote(def.Name), optionNames(def)));
}

// The client, the issue, and the full definition list.
struct propertyValueScope {
  RequestScope scope;
  resolvedID issue;
  std::vector<propertyDTO> defs;
};

// The issue comes first, so a bad reference fails before the definitions are requested. Its scope
// supplies the context and client for that fetch, and is moved into the result only afterwards,
// for the caller's own requests.
Result<propertyValueScope> openPropertyValues(const CommandEnv& env, std::string_view issueRef) {
  auto issue = openIssueScope(env, issueRef);
  if (!issue) return Fail(issue.error());
  auto defs = fetchProperties(issue->ctx(), issue->client());
  if (!defs) return Fail(defs.error());
  return propertyValueScope{std::move(issue->scope), std::move(issue->issue), std::move(*defs)};
}

// Uses the resolved ids, not what the user typed, so a property given by name still reaches the
// right path.
std::string valuePath(const propertyValueScope& s, const propertyDTO& def) {
  return issuePath(s.issue.ID) + "/properties/" + net::PathEscape(def.ID);
}

Error printRows(const CommandEnv& env, const std::string& output,
                const std::vector<issuePropertyValueRow>& rows) {
  if (!outputIs(output, "json")) {
    printIssuePropertyRows(env.Out(), rows);
    return {};
  }
  // Starts as an array, so an issue with no values prints an empty list and not null.
  OrderedJson list = OrderedJson::array();
  for (const auto& r : rows) list.push_back(OrderedJson(r));
  return PrintJSON(env.Out(), list);
}

// The bag of an issue record, or of a set reply: a missing or null key is empty.
Result<Json> bagOf(const Json& record) {
  const Json* bag = FindKey(record, "properties");
  if (!bag || bag->is_null()) return Json::object();
  // Another shape is an error, so that a malformed record is not shown as an issue without values.
  if (!bag->is_object()) {
    return Fail(NewError("json: cannot unmarshal properties: not an object"));
  }
  return *bag;
}

}  // namespace

void to_json(OrderedJson& j, const issuePropertyValueRow& r) {
  j = OrderedJson::object();
  j["property_id"] = r.PropertyID;
  j["name"] = r.Name;
  j["type"] = r.Type;
  // The value goes out in its stored form, such as an option id, next to the readable `display`
  // text.
  j["value"] = OrderedJson(r.Value);
  j["display"] = r.Display;
  if (r.Archived) j["archived"] = true;
}

// Reads the whole issue record and takes the bag out of it. A failed request and a malformed bag
// both carry the "get issue" prefix.
Result<Json> fetchIssuePropertyBag(const Context& ctx, const APIClient& client,
                                   std::string_view issueID) {
  Json issue;
  if (Error err = client.GetJSON(ctx, issuePath(issueID), &issue)) {
    return Fail(Wrap(err, "get issue"));
  }
  auto bag = bagOf(issue);
  if (!bag) return Fail(Wrap(bag.error(), "get issue"));
  return bag;
}

Result<Json> encodeIssuePropertyValue(std::string_view text, const propertyDTO& def) {
  if (def.Type == "number") {
    // Two checks give two errors: "abc" stops here, while "inf" and "0x1p4" pass as floats and are
    // refused below for having no JSON form.
    if (!parsesAsFloat64(text)) return Fail(Errorf("value {} is not a valid number", Quote(text)));
    // Sent as typed; what the float parse takes but JSON has no number for cannot be
    // written into a body.
    if (!isJSONNumberText(text)) {
      return Fail(Wrap(Errorf("json: invalid number literal {}", Quote(text)), "set property"));
    }
    return exactNumber(text);
  }
  if (def.Type == "checkbox") {
    // Compared exactly, with no trimming or case folding: "True" and "1" are errors.
    if (text == "true") return Json(true);
    if (text == "false") return Json(false);
    return Fail(Errorf("value {} is not a valid bool (expected true or false)", Quote(text)));
  }
  if (def.Type == "select") {
    auto id = findOption(def, text);
    if (!id) return Fail(id.error());
    return Json(*id);
  }
  if (def.Type == "multi_select") {
    Json ids = Json::array();
    for (const std::string& piece : Split(text, ",")) {
      // Blank pieces are skipped, so "iOS,,Android" gives two ids. Repeats are kept: "iOS,iOS"
      // sends the same id twice.
      if (TrimSpace(piece).empty()) continue;
      auto id = findOption(def, piece);
      // One unknown name fails the whole value, so a partial selection is never sent.
      if (!id) return Fail(id.error());
      ids.push_back(*id);
    }
    // Reached with "" or ",": an empty selection is refused here, not sent as an empty array.
    if (ids.empty()) {
      return Fail(Errorf("--value must list at least one option; valid options: {}", optionNames(def)));
    }
    return ids;
  }
  // Every other type, date and url among them, is sent as a plain string with no check of its
  // form.
  return Json(std::string(text));
}

std::string formatIssuePropertyValue(const Json& value, const propertyDTO& def) {
  // Each case tests the type and the JSON shape together. A stored value that doesn't fit its
  // type, such as a string under a checkbox, falls through to the general formatter at the end.
  if (def.Type == "checkbox" && value.is_boolean()) return value.get<bool>() ? "✓" : "✗";
  if (def.Type == "multi_select" && value.is_array()) {
    std::vector<std::string> names;
    for (const Json& e : value) {
      if (!e.is_string()) continue;
      const auto* o = optionByID(def, e.get<std::string>());
      // An id that the definition doesn't list is shown as it is, so the value stays visible.
      names.push_back(o ? o->Name : e.get<std::string>());
    }
    return JoinStrings(names, ", ");
  }
  if (def.Type == "select" && value.is_string()) {
    const auto* o = optionByID(def, value.get<std::string>());
    return o ? o->Name : value.get<std::string>();
  }
  return formatMetadataValue(value);
}

std::vector<issuePropertyValueRow> buildIssuePropertyRows(const std::vector<propertyDTO>& defs,
                                                          const Json& bag) {
  std::vector<issuePropertyValueRow> rows;
  if (!bag.is_object()) return rows;
  // Goes through the definitions, not the bag, so a bag key without a definition gets no row. A
  // key holding null still gets one.
  for (const auto& d : defs) {
    auto it = bag.find(d.ID);
    if (it == bag.end()) continue;
    // Filled by position: the order must follow the fields of issuePropertyValueRow.
    rows.push_back({d.ID, d.Name, d.Type, *it, formatIssuePropertyValue(*it, d), d.Archived});
  }
  return rows;
}

void printIssuePropertyRows(std::ostream& out, const std::vector<issuePropertyValueRow>& rows) {
  std::vector<std::vector<std::string>> cells;
  for (const auto& r : rows) cells.push_back({r.Name, r.Display, r.Type});
  PrintTable(out, {"NAME", "VALUE", "TYPE"}, cells);
}

Error runIssuePropertyList(const CommandEnv& env, const IssuePropertyListOptions& opts) {
  // Checked before the first request, so a mistyped format costs no network call.
  if (Error err = validateOutputFormat(opts.Output)) return err;
  auto s = openPropertyValues(env, opts.IssueRef);
  if (!s) return s.error();
  auto bag = fetchIssuePropertyBag(s->scope.ctx(), s->scope.client(), s->issue.ID);
  if (!bag) return bag.error();
  return printRows(env, opts.Output, buildIssuePropertyRows(s->defs, *bag));
}

Error runIssuePropertySet(const CommandEnv& env, const IssuePropertySetOptions& opts) {
  if (opts.Name.empty()) return NewError("--name is required");
  // Tests whether the flag was given, not whether it is empty, so `--value ""` can set a text
  // property to an empty string.
  if (!opts.ValueGiven) return NewError("--value is required");
  if (Error err = validateOutputFormat(opts.Output)) return err;
  auto s = openPropertyValues(env, opts.IssueRef);
  if (!s) return s.error();
  auto def = resolvePropertyRef(s->defs, opts.Name);
  if (!def) return def.error();
  // Encoding needs the definition's type and options, so it follows the lookup; a bad value fails
  // here, before anything is written.
  auto value = encodeIssuePropertyValue(opts.Value, *def);
  if (!value) return value.error();
  Json reply;
  // Keeps a number's digits as typed: 3.50 goes out as {"value":3.50}, not 3.5.
  std::string body = MarshalExact(OrderedJson{{"value", OrderedJson(*value)}});
  if (Error err = s->scope.client().SendJSONText(s->scope.ctx(), "PUT", valuePath(*s, *def), body,
                                                 &reply)) {
    return Wrap(err, "set property");
  }
  // The reply already holds the issue's values, so no second read is made; the rows cover all that
  // it returns, not just the one set.
  auto bag = bagOf(reply);
  if (!bag) return Wrap(bag.error(), "set property");
  return printRows(env, opts.Output, buildIssuePropertyRows(s->defs, *bag));
}

Error runIssuePropertyUnset(const CommandEnv& env, const IssuePropertyUnsetOptions& opts) {
  if (opts.Name.empty()) return NewError("--name is required");
  if (Error err = validateOutputFormat(opts.Output)) return err;
  auto s = openPropertyValues(env, opts.IssueRef);
  if (!s) return s.error();
  auto def = resolvePropertyRef(s->defs, opts.Name);
  if (!def) return def.error();
  // Sent without first looking whether the issue has a value for this property.
  if (Error err = s->scope.client().DeleteJSONResponse(s->scope.ctx(), valuePath(*s, *def))) {
    return Wrap(err, "unset property");
  }
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), Json{{"deleted", true}});
  // Prints the definition's own name, even when an id or another casing was typed.
  env.Out() << "Property " << Quote(def->Name) << " unset.\n";
  return {};
}

namespace {
using Args = std::vector<std::string>;
using cmdkit::Command;
}  // namespace

std::unique_ptr<Command> newIssuePropertyListCmd(cmdkit::RunFunc<IssuePropertyListOptions> runF) {
  // The flags write into this object through raw pointers, and the run reads it after this
  // function has returned; the copy of `o` held by the lambda keeps it alive until then.
  auto o = std::make_shared<IssuePropertyListOptions>();
  auto c = leaf("list <issue-id>", "List custom property values set on an issue", 1,
                [o, runF](Command& c, const Args& args) {
                  o->IssueRef = args[0];
                  return runF ? runF(*o) : runIssuePropertyList(commandEnv(c), *o);
                });
  c->Flags().OutputForm(&o->Output, "table", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newIssuePropertySetCmd(cmdkit::RunFunc<IssuePropertySetOptions> runF) {
  auto o = std::make_shared<IssuePropertySetOptions>();
  auto c = leaf("set <issue-id>", "Set a custom property value on an issue", 1,
                [o, runF](Command& c, const Args& args) {
                  o->IssueRef = args[0];
                  // The value alone can't tell `--value ""` from no flag, as both leave it empty.
                  // Recorded before the branch, so `runF` sees it too.
                  o->ValueGiven = c.Changed("value");
                  return runF ? runF(*o) : runIssuePropertySet(commandEnv(c), *o);
                });
  // The forms listed here mirror the type cases in encodeIssuePropertyValue; a change to one needs
  // a change to the other.
  c->longDesc =
      "Set a custom property value. The property is addressed by --name\n"
      "(case-insensitive) or UUID. Value forms by type:\n"
      "  select        --value Staging            (option name or id)\n"
      "  multi_select  --value \"iOS,Android\"      (comma-separated option names or ids)\n"
      "  checkbox      --value true|false\n"
      "  number        --value 3.5\n"
      "  date          --value 2026-07-13\n"
      "  text / url    --value \"any string\"";
  c->Flags().OutputForm(&o->Output, "table", kOutputHelp);
  c->Flags().String(&o->Name, "name", "", "Property name or UUID (required)");
  c->Flags().String(&o->Value, "value", "", "Property value (required; see --help for per-type forms)");
  return c;
}

std::unique_ptr<Command> newIssuePropertyUnsetCmd(cmdkit::RunFunc<IssuePropertyUnsetOptions> runF) {
  auto o = std::make_shared<IssuePropertyUnsetOptions>();
  auto c = leaf("unset <issue-id>", "Remove a custom property value from an issue", 1,
                [o, runF](Command& c, const Args& args) {
                  o->IssueRef = args[0];
                  return runF ? runF(*o) : runIssuePropertyUnset(commandEnv(c), *o);
                });
  c->Flags().OutputForm(&o->Output, "table", kOutputHelp);
  c->Flags().String(&o->Name, "name", "", "Property name or UUID (required)");
  return c;
}

// The verbs are built without a `runF`, so they run against the real environment.
std::unique_ptr<cmdkit::Command> newIssuePropertyCmd() {
  auto group = std::make_unique<Command>("property", "Manage custom property values on an issue");
  group->AddCommand(newIssuePropertyListCmd());
  group->AddCommand(newIssuePropertySetCmd());
  group->AddCommand(newIssuePropertyUnsetCmd());
  return group;
}

}  // namespace tavix::cmd
