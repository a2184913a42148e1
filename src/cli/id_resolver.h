// Turns references to server objects as people and agents type them (an issue key
// such as PEL-123, a full UUID, a short hexadecimal prefix from an 8-character table
// column, a channel slug) into the server's UUID and a short display text, and actor
// ids back into readable names for tables. Plain functions over the REST client;
// nothing is kept between commands.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cli/api_client.h"

namespace tavix::cli {

// One object a short prefix may designate.
struct idCandidate {
  std::string ID;
  std::string Display;  // title, name or slug
  std::string Detail;   // status, colour, ...; may be empty
};

// The outcome of a resolution.
struct resolvedID {
  std::string ID;
  std::string Display;
};

// Lists the objects of one kind; built bound to an outer id where the kind needs one.
using CandidateSource =
    std::function<Result<std::vector<idCandidate>>(const Context& ctx, const APIClient& client)>;

inline constexpr std::size_t kMinUUIDPrefix = 4;

// The hyphenated 36-character form, hex digits of either case.
bool isFullUUID(std::string_view s);

// The issue's `identifier`, else its `id` (logging a warning when only the id is there).
std::string issueDisplayKey(const Json& issue);
idCandidate issueCandidate(const Json& issue);

// Trimmed, without "-", lower-cased; at least 4 hex digits.
Result<std::string> normalizeUUIDPrefix(std::string_view input);
std::string compactUUID(std::string_view id);
// "resolve <kind>: " in front of a resolver's failure, unless the resolver has put it
// there already (a prefix lookup names its kind itself): one label, not two.
Error wrapResolve(Error err, std::string_view kind);

// A full UUID as it is (no request); else the single candidate whose compact id
// starts with the prefix.
Result<resolvedID> resolveIDByPrefix(const Context& ctx, const APIClient& client,
                                     std::string_view kind, std::string_view input,
                                     const CandidateSource& source);
Error ambiguousIDPrefixError(std::string_view kind, std::string_view input,
                             std::vector<idCandidate> matches);

// The REST path of one issue, its id escaped as a path segment.
std::string issuePath(std::string_view id);

// An issue key or a full UUID, fetched to learn the other; anything else is refused
// without a request.
Result<resolvedID> resolveIssueRef(const Context& ctx, const APIClient& client,
                                   std::string_view input);
Result<resolvedID> fetchIssueRef(const Context& ctx, const APIClient& client,
                                 std::string_view ref);
bool looksLikeIssueIdentifier(std::string_view s);
// A decimal integer above 0, blanks around it and a leading "+" allowed.
bool parsePositiveInt(std::string_view s, long long& out);

Result<resolvedID> resolveTaskRunID(const Context& ctx, const APIClient& client,
                                    std::string_view issueID, std::string_view input);
Result<resolvedID> resolveAutopilotTriggerID(const Context& ctx, const APIClient& client,
                                             std::string_view autopilotID,
                                             std::string_view input);
Result<resolvedID> resolveProjectResourceID(const Context& ctx, const APIClient& client,
                                            std::string_view projectID, std::string_view input);
Result<resolvedID> resolveProjectID(const Context& ctx, const APIClient& client,
                                    std::string_view input);
Result<resolvedID> resolveLabelID(const Context& ctx, const APIClient& client,
                                  std::string_view input);
Result<resolvedID> resolveChannelRef(const Context& ctx, const APIClient& client,
                                     std::string_view input);
Result<resolvedID> fetchChannelRef(const Context& ctx, const APIClient& client,
                                   std::string_view ref);

// Workspace-wide sources; each needs the client's workspace id.
Result<std::vector<idCandidate>> fetchProjectCandidates(const Context& ctx, const APIClient& client);
Result<std::vector<idCandidate>> fetchLabelCandidates(const Context& ctx, const APIClient& client);
Result<std::vector<idCandidate>> fetchChannelCandidates(const Context& ctx, const APIClient& client);
Result<std::vector<idCandidate>> fetchAutopilotCandidates(const Context& ctx,
                                                          const APIClient& client);
Result<std::vector<idCandidate>> fetchTaskRunCandidatesForIssue(const Context& ctx,
                                                                const APIClient& client,
                                                                std::string_view issueID);

// One line for a project resource's `resource_ref`: "url @ ref", the URL, a local
// path, or the object as compact JSON; empty for anything that is not an object.
std::string summarizeResourceRef(const Json& ref);

// Names of members, agents and squads for table cells, each list fetched at most
// once. Copies share one state; a failed load leaves its map empty for good.
struct actorDisplayLookupState {
  std::map<std::string, std::string> members, agents, squads;
  bool membersLoaded = false, agentsLoaded = false, squadsLoaded = false;
};

class actorDisplayLookup {
 public:
  actorDisplayLookup(Context ctx, const APIClient& client)
      : ctx_(std::move(ctx)), client_(&client),
        state_(std::make_shared<actorDisplayLookupState>()) {}

  // "member:Alice", "agent:Bot", "squad:Core"; "<type>:<id>" when the name is unknown;
  // empty for an empty type or id.
  std::string actor(std::string_view type, std::string_view id) const;
  // The agent's name, else the id.
  std::string agent(std::string_view id) const;

  void loadMembers() const;
  void loadAgents() const;
  void loadSquads() const;

 private:
  Context ctx_;
  const APIClient* client_;
  std::shared_ptr<actorDisplayLookupState> state_;
};

actorDisplayLookup loadActorDisplayLookup(const Context& ctx, const APIClient& client);

}  // namespace tavix::cli
