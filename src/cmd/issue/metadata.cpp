/*
 * Reads and changes the key/value metadata of an issue, and turns command-line text into typed
 * JSON values and back into table cells. Text enters through parseMetadataValue, which serves both
 * the set verb and the --metadata filter builder, so both infer types alike. Runs that take a key
 * check it before opening the issue scope, so a missing flag costs no request. Server answers
 * carry the map under "metadata", and the printing helpers accept its absence.
 */
#include "cmd/issue/metadata.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <ostream>

#include "base/quote.h"
#include "cli/errors.h"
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

// Go's strconv.ParseFloat(s, 64) accepts what JSON does and more (NaN, Inf, hex
// floats, "5.", ".5"); only what JSON also accepts may travel in a request body.
bool isJSONNumber(std::string_view s) {
  auto v = ParseJSON(s);
  // The parse rejects `.5` and `NaN`, and `"3"` in quotes fails as a string. JSON allows blanks
  // around a value, so ` 3` would parse; the search for whitespace refuses it.
  return v && v->is_number() && s.find_first_of(" \t\r\n") == std::string_view::npos;
}

std::string metadataPath(const std::string& issueID) {
  return issuePath(issueID) + "/metadata";
}

// Gives null for an answer that is not an object, lacks the field, or holds something else there.
// The pointer leads into `answer`, which has to outlive it.
const Json* metadataOf(const Json& answer) {
  if (!answer.is_object()) return nullptr;
  auto it = answer.find("metadata");
  return it != answer.end() && it->is_object() ? &*it : nullptr;
}

Error printMap(const CommandEnv& env, const std::string& output, const Json& answer) {
  const Json* md = metadataOf(answer);
  if (outputIs(output, "json")) return PrintJSON(env.Out(), md ? *md : Json(nullptr));
  printMetadataTable(env.Out(), md);
  return {};
}

// The cast gives null for a failure that is not an HTTPError, so such an error matches no status.
bool isStatus(const Error& err, int status) {
  auto* h = As<HTTPError>(err);
  return h && h->StatusCode == status;
}

}  // namespace

// Null, arrays and objects come out as "unknown"; parseMetadataValue never produces them, but a
// server answer may hold them.
std::string metadataValueType(const Json& value) {
  if (value.is_boolean()) return "bool";
  if (value.is_number()) return "number";
  if (value.is_string()) return "string";
  return "unknown";
}

// With no forced kind this cannot fail: `3` becomes a number, `true` a bool, `"42"` with its
// quotes the string 42, and `waiting`, which is not JSON, stays text. `null` and `[1]` do parse
// but are not scalars, so they too are kept as literal text. A forced kind is strict and returns
// an error on a mismatch.
Result<Json> parseMetadataValue(std::string_view raw, std::string_view forcedKind) {
  if (forcedKind.empty()) {
    auto v = ParseJSON(raw);
    if (v && (v->is_boolean() || v->is_number() || v->is_string())) return *v;
    return Json(std::string(raw));
  }
  if (forcedKind == "bool") {
    // The match is exact, so `TRUE` and `1` are refused.
    if (raw == "true") return Json(true);
    if (raw == "false") return Json(false);
    return Fail(Errorf("value {} is not a valid bool (expected true or false)", Quote(raw)));
  }
  if (forcedKind == "number") {
    if (!isJSONNumber(raw)) return Fail(Errorf("value {} is not a valid number", Quote(raw)));
    // The dereference is sound because isJSONNumber has just parsed the same text.
    return *ParseJSON(raw);
  }
  if (forcedKind == "string") return Json(std::string(raw));
  return Fail(Errorf("unknown --type {} (expected string, number, or bool)", Quote(forcedKind)));
}

// Builds one JSON object from all the pairs: `a=3.10` and `b=x` give {"a":3.1,"b":"x"}. No pairs
// give an empty string and not `{}`, so a caller can tell that there is no filter.
Result<std::string> buildMetadataFilterQueryParam(const std::vector<std::string>& pairs) {
  if (pairs.empty()) return std::string();
  Json filter = Json::object();
  for (const std::string& pair : pairs) {
    // Only the first equals sign splits, so `a=b=c` is key `a` with value `b=c`. `=x` is refused
    // for its empty key, while `k=` passes with an empty string as value.
    std::size_t eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) {
      return Fail(Errorf("--metadata {} must be in key=value form", Quote(pair)));
    }
    std::string key = pair.substr(0, eq);
    // The object holds one value per key, so without this test a repeated key would silently
    // replace the earlier one.
    if (filter.contains(key)) {
      return Fail(
          Errorf("--metadata key {} given more than once; combine into a single filter", Quote(key)));
    }
    // An empty kind makes parseMetadataValue infer the type, a path that never fails, so the
    // result is dereferenced without a test.
    auto value = parseMetadataValue(std::string_view(pair).substr(eq + 1), "");
    Json v = *value;
    // Filter numbers travel the way a 64-bit float is written: 3.10 as 3.1, 1e3 as 1000.
    if (v.is_number()) v = Json(v.get<double>());
    filter[key] = std::move(v);
  }
  return MarshalGo(filter);
}

// Strings appear without quotes, so the string 42 and the number 42 look alike here; the TYPE
// column beside them tells them apart.
std::string formatMetadataValue(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) {
    long long whole = 0;
    // Numbers that wholeNumber accepts are printed as integers, without a fraction.
    if (wholeNumber(value, whole)) return std::to_string(whole);
    double d = value.get<double>();
    char buf[512];
    // Fixed form with no precision gives the shortest digits that read back as the same double,
    // and no exponent: 1e-7 prints as 0.0000001. The buffer has room to spare, as even 5e-324
    // needs only 326 characters.
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    if (res.ec == std::errc()) return std::string(buf, res.ptr);
    return FormatFloat(d);
  }
  // What is left is null, an array or an object, shown as JSON text.
  return MarshalGo(value);
}

void printMetadataTable(std::ostream& out, const Json* metadata) {
  std::vector<std::vector<std::string>> rows;
  if (metadata && metadata->is_object()) {
    for (const auto& [key, value] : metadata->items()) {
      rows.push_back({key, formatMetadataValue(value), metadataValueType(value)});
    }
  }
  PrintTable(out, {"KEY", "VALUE", "TYPE"}, rows);
}

Error runIssueMetadataList(const CommandEnv& env, const IssueMetadataOptions& opts) {
  auto scope = openIssueScope(env, opts.IssueRef);
  if (!scope) return scope.error();
  const std::string& issueID = scope->issue.ID;
  Json answer;
  if (Error err = scope->client().GetJSON(scope->ctx(), metadataPath(issueID), &answer)) {
    // Only a 404 is taken as an empty map; other failures are reported. The issue was resolved
    // just before, and get, by contrast, treats a 404 as an error like the rest.
    if (!isStatus(err, 404)) return Wrap(err, "list metadata");
    // No metadata endpoint for this issue yet: nothing stored.
    if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), Json::object());
    printMetadataTable(env.Out(), nullptr);
    return {};
  }
  return printMap(env, opts.Output, answer);
}

// Fetches the whole map and picks the key locally, so an absent key gives the "not found" error
// below and not an HTTP failure.
Error runIssueMetadataGet(const CommandEnv& env, const IssueMetadataOptions& opts) {
  if (opts.Key.empty()) return NewError("--key is required");
  auto scope = openIssueScope(env, opts.IssueRef);
  if (!scope) return scope.error();
  const std::string& issueID = scope->issue.ID;
  Json answer;
  if (Error err = scope->client().GetJSON(scope->ctx(), metadataPath(issueID), &answer)) {
    return Wrap(err, "get metadata");
  }
  const Json* md = metadataOf(answer);
  if (!md || !md->contains(opts.Key)) return Errorf("key {} not found on issue", Quote(opts.Key));
  const Json& value = md->at(opts.Key);
  if (outputIs(opts.Output, "table")) {
    PrintTable(env.Out(), {"KEY", "VALUE", "TYPE"},
               {{opts.Key, formatMetadataValue(value), metadataValueType(value)}});
    return {};
  }
  // Prints the bare value without its key, so a string keeps its JSON quotes.
  return PrintJSON(env.Out(), value);
}

Error runIssueMetadataSet(const CommandEnv& env, const IssueMetadataOptions& opts) {
  if (opts.Key.empty()) return NewError("--key is required");
  // Tests presence, not emptiness: an empty value that was given goes on and, with no --type, is
  // stored as an empty string.
  if (!opts.Value) return NewError("--value is required");
  // Parsed before the scope opens, so a value that does not fit --type is refused without a
  // request.
  auto typed = parseMetadataValue(*opts.Value, opts.Type);
  if (!typed) return typed.error();
  auto scope = openIssueScope(env, opts.IssueRef);
  if (!scope) return scope.error();
  const std::string& issueID = scope->issue.ID;
  OrderedJson body = {{"value", OrderedJson(*typed)}};
  Json answer;
  // The key is escaped to stay one path segment whatever characters it holds.
  std::string path = metadataPath(issueID) + "/" + net::PathEscape(opts.Key);
  if (Error err = scope->client().PutJSON(scope->ctx(), path, body, &answer)) {
    return Wrap(err, "set metadata");
  }
  return printMap(env, opts.Output, answer);
}

// The DELETE's answer is not used; a second read supplies the remaining keys to print.
Error runIssueMetadataDelete(const CommandEnv& env, const IssueMetadataOptions& opts) {
  if (opts.Key.empty()) return NewError("--key is required");
  auto scope = openIssueScope(env, opts.IssueRef);
  if (!scope) return scope.error();
  const std::string& issueID = scope->issue.ID;
  std::string path = metadataPath(issueID) + "/" + net::PathEscape(opts.Key);
  if (Error err = scope->client().DeleteJSONResponse(scope->ctx(), path)) {
    return Wrap(err, "delete metadata");
  }
  Json answer;
  // True means that the re-read failed. Its error is dropped and the command succeeds, because the
  // deletion itself went through.
  if (scope->client().GetJSON(scope->ctx(), metadataPath(issueID), &answer)) {
    // The key is gone; only the re-read failed.
    if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), Json{{"deleted", true}});
    env.Out() << "Key deleted.\n";
    return {};
  }
  return printMap(env, opts.Output, answer);
}

namespace {
using Args = std::vector<std::string>;
using cmdkit::Command;
}  // namespace

namespace {

using MetadataRun = Error (*)(const cli::CommandEnv&, const IssueMetadataOptions&);
constexpr const char* kKeyHelp = "Metadata key (required)";

// A metadata verb with its --output; the record is the caller's, to bind the rest.
std::unique_ptr<Command> metadataLeaf(const char* use, const char* shortDesc, MetadataRun run,
                                      const char* output,
                                      const std::shared_ptr<IssueMetadataOptions>& o,
                                      cmdkit::RunFunc<IssueMetadataOptions> runF) {
  // The callback shares the record with the flags that the caller binds after this function
  // returns, so both must use the same `o`.
  auto c = leaf(use, shortDesc, 1, [o, run, runF](Command& c, const Args& args) {
    o->IssueRef = args[0];
    return runF ? runF(*o) : run(commandEnv(c), *o);
  });
  c->Flags().OutputForm(&o->Output, output, kOutputHelp);
  return c;
}

}  // namespace

std::unique_ptr<Command> newIssueMetadataListCmd(cmdkit::RunFunc<IssueMetadataOptions> runF) {
  auto o = std::make_shared<IssueMetadataOptions>();
  return metadataLeaf("list <issue-id>", "List all metadata keys on an issue",
                      runIssueMetadataList, "table", o, runF);
}

// Defaults to json where the other three verbs default to table, so a plain call prints just the
// value.
std::unique_ptr<Command> newIssueMetadataGetCmd(cmdkit::RunFunc<IssueMetadataOptions> runF) {
  auto o = std::make_shared<IssueMetadataOptions>();
  auto get = metadataLeaf("get <issue-id>", "Get a single metadata key value", runIssueMetadataGet,
                          "json", o, runF);
  get->Flags().String(&o->Key, "key", "", kKeyHelp);
  return get;
}

std::unique_ptr<Command> newIssueMetadataSetCmd(cmdkit::RunFunc<IssueMetadataOptions> runF) {
  auto o = std::make_shared<IssueMetadataOptions>();
  auto set = metadataLeaf("set <issue-id>", "Set a single metadata key value", runIssueMetadataSet,
                          "table", o, runF);
  // This text describes the inference in parseMetadataValue and has to change along with it. In
  // the last example the shell removes the single quotes, and the double quotes that remain make
  // the value parse as a string.
  set->longDesc =
      "Set a single metadata key value. The value is JSON-parsed by default:\n"
      "  --value true / --value false  → bool\n"
      "  --value 3 / --value 3.14      → number\n"
      "  --value waiting               → string\n"
      "Use --type to force a specific type. Quote like '\"42\"' (JSON-escaped) to force\n"
      "a string when the bare value would otherwise sniff as a number or bool.";
  set->Flags().String(&o->Key, "key", "", kKeyHelp);
  set->Flags().String(&o->Value, "value", "", "Metadata value (required)");
  set->Flags().String(&o->Type, "type", "",
                      "Force value type: string, number, or bool (default: auto-infer via JSON "
                      "parsing)");
  return set;
}

std::unique_ptr<Command> newIssueMetadataDeleteCmd(cmdkit::RunFunc<IssueMetadataOptions> runF) {
  auto o = std::make_shared<IssueMetadataOptions>();
  auto del = metadataLeaf("delete <issue-id>", "Delete a single metadata key",
                          runIssueMetadataDelete, "table", o, runF);
  del->Flags().String(&o->Key, "key", "", kKeyHelp);
  return del;
}

// Each verb owns a separate option record, so a --key given to one cannot show up in another.
std::unique_ptr<Command> newIssueMetadataCmd() {
  auto group = std::make_unique<Command>("metadata", "Manage per-issue metadata (KV)");
  group->AddCommand(newIssueMetadataListCmd());
  group->AddCommand(newIssueMetadataGetCmd());
  group->AddCommand(newIssueMetadataSetCmd());
  group->AddCommand(newIssueMetadataDeleteCmd());
  return group;
}

}  // namespace tavix::cmd
