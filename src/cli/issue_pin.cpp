/*
 * Sends the requests that add, remove and list an issue's sidebar pins. Pinning and unpinning
 * first resolve the typed reference and build the request from the resolved ID; listing names no
 * issue and opens a plain request scope. Status lines go to the error stream, which leaves
 * standard output to the JSON or the table.
 */
#include "cli/issue_pin.h"

#include <ostream>
#include <vector>

#include "cli/errors.h"
#include "cli/id_resolver.h"
#include "cli/json_text.h"
#include "cli/output.h"
#include "cli/request_scope.h"
#include "net/url.h"

namespace tavix::cli {

// A failed fetch gives empty fields and no error, so one unreadable issue doesn't end the whole
// listing.
issuePinInfo issuePinDisplay(const Context& ctx, const APIClient& client, const std::string& issueID) {
  if (issueID.empty()) return {};
  Json issue;
  if (client.GetJSON(ctx, issuePath(issueID), &issue)) return {};
  return {issueDisplayKey(issue), fieldText(issue, "title"), fieldText(issue, "status")};
}

Error runIssuePin(const CommandEnv& env, const IssuePinOptions& opts) {
  auto scope = openIssueScope(env, opts.IssueRef);
  if (!scope) return scope.error();
  Json answer;
  OrderedJson body = {{"item_type", "issue"}, {"item_id", scope->issue.ID}};
  if (Error err = scope->client().PostJSON(scope->ctx(), "/api/pins", body, &answer)) {
    // A conflict means the pin exists already, so repeating the command succeeds; nothing is
    // printed as JSON then.
    if (const auto* http = As<HTTPError>(err); http && http->StatusCode == 409) {
      env.Err() << "Issue " << scope->issue.Display << " is already pinned.\n";
      return {};
    }
    return Wrap(err, "pin issue");
  }
  env.Err() << "Pinned issue " << scope->issue.Display << ".\n";
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), answer);
  return {};
}

Error runIssueUnpin(const CommandEnv& env, const IssuePinOptions& opts) {
  auto scope = openIssueScope(env, opts.IssueRef);
  if (!scope) return scope.error();
  if (Error err = scope->client().DeleteJSON(scope->ctx(), "/api/pins/issue/" + net::PathEscape(scope->issue.ID))) {
    return Wrap(err, "unpin issue");
  }
  env.Err() << "Unpinned issue " << scope->issue.Display << ".\n";
  return {};
}

Error runIssuePins(const CommandEnv& env, const IssuePinOptions& opts) {
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  Json pins;
  if (Error err = scope->client().GetJSON(scope->ctx(), "/api/pins", &pins)) return Wrap(err, "list pins");
  // Starts as an array so that JSON output is [] and not null when no issue pin is found.
  Json kept = Json::array();
  if (pins.is_array()) {
    for (const Json& p : pins) {
      if (p.is_object() && fieldText(p, "item_type") == "issue") kept.push_back(p);
    }
  }
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), kept);
  std::vector<std::vector<std::string>> rows;
  for (const Json& p : kept) {
    std::string id = fieldText(p, "item_id");
    // One request per pin, made for the table alone; JSON output has returned before this.
    issuePinInfo info = issuePinDisplay(scope->ctx(), scope->client(), id);
    std::string key = info.Key.empty() ? id : info.Key;
    // In an ISO 8601 timestamp 16 bytes reach the minute: 10 for the date, the T, 5 for hh:mm.
    std::string pinnedAt = firstBytes(fieldText(p, "created_at"), 16);
    if (opts.FullID) {
      rows.push_back({key, id, info.Title, info.Status, pinnedAt});
    } else {
      rows.push_back({key, info.Title, info.Status, pinnedAt});
    }
  }
  if (opts.FullID) {
    PrintTable(env.Out(), {"IDENTIFIER", "ID", "TITLE", "STATUS", "PINNED_AT"}, rows);
  } else {
    PrintTable(env.Out(), {"IDENTIFIER", "TITLE", "STATUS", "PINNED_AT"}, rows);
  }
  return {};
}

}  // namespace tavix::cli
