/*
 * Runs one knowledge search from flags to printed result. The verb built at the end binds its
 * flags to an options struct and starts the run, which checks the options, posts the query under a
 * deadline and prints the answer as JSON or as a table. For the table, small helpers choose the
 * scope, source and summary text of each result and cut it to a fixed width.
 */
#include "cmd/knowledge/search.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "cli/json_text.h"
#include "cli/output.h"
#include "cli/output_format.h"
#include "cli/request_scope.h"
#include "cmd/deadline_scope.h"

#include "cmd/verb.h"
#include "cmd/verb_env.h"

namespace tavix::cmd {
using namespace cli;

namespace {

std::string trimmedCell(const Json& object, std::string_view key) {
  return TrimSpace(fieldText(object, key, NumberText::FloatDefault));
}

// Lets callers read fields without a null check. The fallback is static because a reference is
// returned; otherwise the result points into the given object and lives only as long as it does.
const Json& objectOr(const Json& object, std::string_view key) {
  static const Json empty = Json::object();
  const Json* v = FindKey(object, key);
  return v && v->is_object() ? *v : empty;
}

}  // namespace

// Collapsing white space also removes line breaks that would split a table row. With limit 80, a
// text of 100 code points becomes its first 77 plus the dots; with limit 3 or less there is no
// room for dots, so "abcd" at 3 becomes "abc".
std::string truncateTableValue(std::string_view text, std::size_t limit) {
  std::string s = JoinStrings(Fields(text), " ");
  if (RuneCount(s) <= limit) return s;
  if (limit > 3) return firstRunes(s, limit - 3) + "...";
  return firstRunes(s, limit);
}

// A non-blank applicability wins, and the domain labels are consulted only without one.
std::string knowledgeSearchScope(const Json& item) {
  if (std::string a = trimmedCell(item, "applicability"); !a.empty()) return truncateTableValue(a, 80);
  if (const Json* labels = FindKey(item, "domain_labels"); labels && labels->is_array()) {
    std::vector<std::string> parts;
    for (const Json& l : *labels) {
      std::string t = TrimSpace(jsonText(l, NumberText::FloatDefault));
      if (!t.empty()) parts.push_back(t);
    }
    // Once the labels are an array the answer is decided here, so an array with no usable label
    // gives an empty cell and not "-".
    return truncateTableValue(JoinStrings(parts, ","), 80);
  }
  return "-";
}

// Prefers the title, then type and shortened ID joined by a colon, then the type alone. An ID
// without a type says too little and gives "-".
std::string knowledgeSearchSource(const Json& source) {
  if (std::string t = trimmedCell(source, "primary_source_title"); !t.empty()) {
    return truncateTableValue(t, 80);
  }
  std::string type = trimmedCell(source, "primary_source_type");
  std::string id = trimmedCell(source, "primary_source_id");
  if (type.empty()) return "-";
  if (id.empty()) return type;
  return type + ":" + cli::shortID(id, false);
}

// The order of the keys is the order of preference: the first non-blank one is shown and the rest
// are ignored.
std::string knowledgeSearchSummary(const Json& item) {
  for (const char* key : {"problem_pattern", "recommended_practice", "trigger_conditions",
                          "diagnostic_steps"}) {
    if (std::string v = trimmedCell(item, key); !v.empty()) return truncateTableValue(v, 120);
  }
  return "-";
}

Error runKnowledgeSearch(const CommandEnv& env, const KnowledgeSearchOptions& opts) {
  // Both option checks come before the scope is opened, so a bad limit or format fails without a
  // request.
  if (opts.Limit < 1) return NewError("--limit must be greater than 0");
  if (Error err = validateOutputFormat(opts.Output)) return err;
  auto scope = DeadlineScope::Open(env, std::chrono::seconds(15));
  if (!scope) return scope.error();
  OrderedJson body = {{"query", opts.Query}, {"limit", opts.Limit}};
  if (std::string issue = TrimSpace(opts.Issue); !issue.empty()) body["issue_id"] = issue;
  std::string path = "/api/knowledge/search";
  if (!scope->client().WorkspaceID.empty()) {
    path += "?" + formQuery({{"workspace_id", scope->client().WorkspaceID}});
  }
  Json answer;
  if (Error err = scope->client().PostJSON(scope->ctx(), path, body, &answer)) {
    return Wrap(err, "search knowledge");
  }
  // JSON output is the whole answer, not just its results array.
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), answer);
  std::vector<std::vector<std::string>> rows;
  if (const Json* results = arrayField(answer, "results")) {
    for (const Json& r : *results) {
      if (!r.is_object()) continue;
      const Json& item = objectOr(r, "item");
      const Json* score = FindKey(r, "final_score");
      // A missing or non-numeric score is shown as 0.00 and the row is kept.
      double s = score && score->is_number() ? score->get<double>() : 0;
      // The eight cells must stay in the order of the headers passed to PrintTable.
      rows.push_back({fieldText(item, "id", NumberText::FloatDefault),
                      fieldText(item, "title", NumberText::FloatDefault), fmt::format("{:.2f}", s),
                      fieldText(item, "confidence_status", NumberText::FloatDefault),
                      fieldText(item, "lifecycle_status", NumberText::FloatDefault),
                      knowledgeSearchScope(item), knowledgeSearchSource(objectOr(r, "source_summary")),
                      knowledgeSearchSummary(item)});
    }
  }
  PrintTable(env.Out(), {"ID", "TITLE", "SCORE", "CONFIDENCE", "STATUS", "SCOPE", "SOURCE", "SUMMARY"},
             rows);
  return {};
}

std::unique_ptr<cmdkit::Command> newKnowledgeSearchCmd(
    cmdkit::RunFunc<KnowledgeSearchOptions> runF) {
  // The flags write through pointers into this object after the function has returned. The
  // handler's captured shared_ptr keeps it alive for as long as the command holds the handler.
  auto o = std::make_shared<KnowledgeSearchOptions>();
  auto c = leaf("search <query>", "Search reviewed workspace knowledge", 1,
                [o, runF](cmdkit::Command& c, const std::vector<std::string>& args) -> Error {
                  o->Query = args[0];
                  return runF ? runF(*o) : runKnowledgeSearch(commandEnv(c), *o);
                });
  c->Flags().String(&o->Issue, "issue", "", "Issue ID or identifier used to add task context");
  c->Flags().Int(&o->Limit, "limit", 5, "Maximum number of knowledge items to return");
  c->Flags().OutputForm(&o->Output, "table", kOutputHelp);
  return c;
}

}  // namespace tavix::cmd
