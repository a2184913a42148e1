// Turns the loose names people and agents give an assignee (a display name or part
// of one, "@name", a mention link copied from a comment, the 8-character id of a
// table, a full UUID) into an actor type ("member", "agent" or "squad") and id, using
// the workspace's member, agent and squad lists.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cli/api_client.h"
#include "cli/command_env.h"
#include "cli/id_resolver.h"

namespace tavix::cli {

// The actor kinds a caller accepts.
struct assigneeKinds {
  bool member = false;
  bool agent = false;
  bool squad = false;
  // "member", "member or agent", "member, agent, or squad"; "<none>".
  std::string describe() const;
};
inline constexpr assigneeKinds issueAssigneeKinds{true, true, true};
inline constexpr assigneeKinds memberOrAgentKinds{true, true, false};

struct assigneeMatch {
  std::string Type;
  std::string ID;
  std::string Name;
};

// What a resolution chose; `set` is false when no flag asked for an assignee.
struct assigneeChoice {
  std::string Type;
  std::string ID;
  bool set = false;
};

// A name flag and an id flag (--assignee/--assignee-id, --to/--to-id, ...); a value is
// present when its flag was given, even empty.
struct AssigneeFlags {
  std::string nameFlag;
  std::optional<std::string> name;
  std::string idFlag;
  std::optional<std::string> id;
};

std::string normalizeAssigneeLookupInput(std::string_view raw);
Error ambiguousAssigneeError(std::string_view search, const std::vector<assigneeMatch>& matches);

// Network failures are retried twice, after 100 ms and 250 ms (waited through `sleep`).
Error getAssigneeJSON(const Context& ctx, const APIClient& client, const std::string& path,
                      Json& out, const RetrySleep& sleep);

Result<assigneeChoice> resolveAssignee(const Context& ctx, const APIClient& client,
                                       std::string_view name, assigneeKinds kinds,
                                       const RetrySleep& sleep);
Result<assigneeChoice> resolveAssigneeByID(const Context& ctx, const APIClient& client,
                                           std::string_view id, assigneeKinds kinds,
                                           const RetrySleep& sleep);
// Neither flag: nothing chosen and no request; both: refused before any request.
Result<assigneeChoice> pickAssigneeFromFlags(const Context& ctx, const APIClient& client,
                                             const AssigneeFlags& flags, assigneeKinds kinds,
                                             const RetrySleep& sleep);

// "agent:Bot" and the like for an issue's assignee; empty when it has none.
std::string formatAssignee(const Json& issue, const actorDisplayLookup& lookup);

}  // namespace tavix::cli
