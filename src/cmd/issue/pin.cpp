/*
 * Pins and unpins one issue for the current user and lists the pinned ones, through the server's
 * /api/pins endpoints. Pin and unpin first turn the typed reference into an issue ID with
 * openIssueScope; the listing takes no reference, opens a plain RequestScope and looks up each
 * pinned issue for its table row. Confirmation lines go to env.Err(), so env.Out() carries only
 * the JSON or the table.
 */
#include "cmd/issue/pin.h"

#include <ostream>
#include <vector>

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


issuePinInfo issuePinDisplay(const Context& ctx, const APIClient& client, const std::string& issueID) {
  if (issueID.empty()) return {};
  Json issue;
  // The error stops here, so one issue that cannot be fetched costs runIssuePins a blank title and
  // status, not the whole listing.
  if (client.GetJSON(ctx, issuePath(issueID), &issue)) return {};
  return {issueDisplayKey(issue), fieldText(issue, "title"), fieldText(issue, "status")};
}

Error runIssuePin(const CommandEnv& env, const IssuePinOptions& opts) {
  auto scope = openIssueScope(env, opts.IssueRef);
  if (!scope) return scope.error();
  Json answer;
  OrderedJson body = {{"item_type", "issue"}, {"item_id", scope->issue.ID}};
  if (Error err = scope->client().PostJSON(scope->ctx(), "/api/pins", body, &answer)) {
    // A 409 counts as success, since the pin already exists. This path returns before PrintJSON,
    // so standard output stays empty even with JSON output.
    if (const auto* http = As<HTTPError>(err); http && http->StatusCode == 409) {
      env.Err() << "Issue " << TerminalSafe(scope->issue.Display) << " is already pinned.\n";
      return {};
    }
    return Wrap(err, "pin issue");
  }
  env.Err() << "Pinned issue " << TerminalSafe(scope->issue.Display) << ".\n";
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), answer);
  return {};
}

Error runIssueUnpin(const CommandEnv& env, const IssuePinOptions& opts) {
  auto scope = openIssueScope(env, opts.IssueRef);
  if (!scope) return scope.error();
  if (Error err = scope->client().DeleteJSON(scope->ctx(), "/api/pins/issue/" + net::PathEscape(scope->issue.ID))) {
    return Wrap(err, "unpin issue");
  }
  env.Err() << "Unpinned issue " << TerminalSafe(scope->issue.Display) << ".\n";
  return {};
}

Error runIssuePins(const CommandEnv& env, const IssuePinOptions& opts) {
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  Json pins;
  if (Error err = scope->client().GetJSON(scope->ctx(), "/api/pins", &pins)) return Wrap(err, "list pins");
  Json kept = Json::array();
  // An answer that is not an array leaves `kept` empty, which prints as an empty JSON array or a
  // table without rows.
  if (pins.is_array()) {
    for (const Json& p : pins) {
      if (p.is_object() && fieldText(p, "item_type") == "issue") kept.push_back(p);
    }
  }
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), kept);
  std::vector<std::vector<std::string>> rows;
  // Each row costs one more GET, made in turn, so 20 pins take 21 requests. JSON output has
  // already returned and skips them.
  for (const Json& p : kept) {
    std::string id = fieldText(p, "item_id");
    issuePinInfo info = issuePinDisplay(scope->ctx(), scope->client(), id);
    std::string key = info.Key.empty() ? id : info.Key;
    // Sixteen bytes keep an ISO 8601 timestamp down to the minute and drop its seconds and zone.
    std::string pinnedAt = firstBytes(fieldText(p, "created_at"), 16);
    if (opts.FullID) {
      rows.push_back({key, id, info.Title, info.Status, pinnedAt});
    } else {
      rows.push_back({key, info.Title, info.Status, pinnedAt});
    }
  }
  // The headers must match the cells pushed above in number and order; a new column has to be
  // added in both branches of both places.
  if (opts.FullID) {
    PrintTable(env.Out(), {"IDENTIFIER", "ID", "TITLE", "STATUS", "PINNED_AT"}, rows);
  } else {
    PrintTable(env.Out(), {"IDENTIFIER", "TITLE", "STATUS", "PINNED_AT"}, rows);
  }
  return {};
}

namespace {
using Args = std::vector<std::string>;
using cmdkit::Command;
}  // namespace

std::unique_ptr<Command> newIssuePinCmd(cmdkit::RunFunc<IssuePinOptions> runF) {
  // The flags write into this object through raw pointers while the lambda reads it, so the
  // lambda's copy of the shared pointer keeps it alive after this function returns.
  auto o = std::make_shared<IssuePinOptions>();
  auto pin = leaf("pin <id>", "Pin an issue to the sidebar for the current user", 1,
                  [o, runF](Command& c, const Args& args) {
                    o->IssueRef = args[0];
                    return runF ? runF(*o) : runIssuePin(commandEnv(c), *o);
                  });
  pin->Flags().OutputForm(&o->Output, "json", kOutputHelp);
  return pin;
}

std::unique_ptr<Command> newIssueUnpinCmd(cmdkit::RunFunc<IssuePinOptions> runF) {
  auto o = std::make_shared<IssuePinOptions>();
  return leaf("unpin <id>", "Unpin an issue from the sidebar for the current user", 1,
              [o, runF](Command& c, const Args& args) {
                o->IssueRef = args[0];
                return runF ? runF(*o) : runIssueUnpin(commandEnv(c), *o);
              });
}

std::unique_ptr<Command> newIssuePinsCmd(cmdkit::RunFunc<IssuePinOptions> runF) {
  auto o = std::make_shared<IssuePinOptions>();
  auto pins = leaf("pins", "List the issues the current user has pinned", -1,
                   [o, runF](Command& c, const Args&) {
                     return runF ? runF(*o) : runIssuePins(commandEnv(c), *o);
                   });
  pins->Flags().OutputForm(&o->Output, "table", kOutputHelp);
  pins->Flags().Bool(&o->FullID, "full-id", false,
                     "Show the full issue UUID alongside the identifier");
  return pins;
}

}  // namespace tavix::cmd
