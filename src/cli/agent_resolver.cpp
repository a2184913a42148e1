/*
 * Settles the cheap cases first, so that only a usable query costs a request: a full UUID goes
 * straight back, then blank input and a missing workspace are refused. One GET then fetches the
 * workspace's agents, whose names are sorted into exact and partial matches. A single candidate
 * yields its id, while none or several become an error.
 */
#include "cli/agent_resolver.h"

#include <vector>

#include "base/quote.h"
#include "base/strings.h"
#include "cli/id_resolver.h"
#include "cli/json_text.h"
#include "net/url.h"

namespace tavix::cli {
namespace {

struct match {
  std::string ID;
  std::string Name;
};

}  // namespace

Result<std::string> resolveAgent(const Context& ctx, const APIClient& client,
                                 std::string_view nameOrID) {
  if (isFullUUID(nameOrID)) return std::string(nameOrID);
  if (TrimSpace(nameOrID).empty()) return Fail(NewError("agent name or ID is required"));
  if (client.WorkspaceID.empty()) {
    return Fail(NewError(
        "workspace ID is required to resolve agents; use --workspace-id or set TAVIX_WORKSPACE_ID"));
  }
  Json answer;
  if (Error err = client.GetJSON(
          ctx, "/api/agents?workspace_id=" + net::QueryEscape(client.WorkspaceID), &answer)) {
    return Fail(Wrap(err, "fetch agents"));
  }
  std::string needle = ToLower(nameOrID);
  std::vector<match> exact, partial;
  // An answer that is not a list leaves both vectors empty and so ends as "no agent found", not as
  // a decoding error.
  if (answer.is_array()) {
    for (const Json& a : answer) {
      if (!a.is_object()) continue;
      match m{fieldText(a, "id", NumberText::FloatDefault), fieldText(a, "name", NumberText::FloatDefault)};
      std::string lowered = ToLower(m.Name);
      if (lowered == needle) {
        exact.push_back(m);
      } else if (lowered.find(needle) != std::string::npos) {
        partial.push_back(m);
      }
    }
  }
  // Partial matches count only when there is no exact one: "dev" picks "Dev" although "Devops"
  // contains it too, but two agents both named "Dev" stay ambiguous.
  const std::vector<match>& matches = exact.empty() ? partial : exact;
  if (matches.size() == 1) return matches.front().ID;
  if (matches.empty()) return Fail(Errorf("no agent found matching {}", Quote(nameOrID)));
  std::vector<std::string> lines;
  for (const auto& m : matches) lines.push_back("  " + Quote(m.Name) + " (" + firstRunes(m.ID, 8) + ")");
  return Fail(Errorf("ambiguous agent {}; matches:\n{}", Quote(nameOrID), JoinStrings(lines, "\n")));
}

}  // namespace tavix::cli
