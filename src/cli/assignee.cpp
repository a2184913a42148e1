/*
 * Turns what a user typed for an assignee into an actor type and id. pickAssigneeFromFlags chooses
 * between a lookup by name and one by id; both check their input first, load the accepted kinds
 * through fetchActors, and then search the lists in memory. Each list request goes through
 * getAssigneeJSON, which retries network failures. A failed list keeps its error beside the
 * others, and a lookup reports a load failure only when every list it asked for failed.
 */
#include "cli/assignee.h"

#include <re2/re2.h>

#include "base/quote.h"
#include "base/strings.h"
#include "cli/errors.h"
#include "cli/json_text.h"
#include "net/url.h"
#include "util/mention.h"

namespace tavix::cli {
namespace {

constexpr std::string_view kFullWidthAt = "\xEF\xBC\xA0";  // U+FF20

Error noWorkspace() {
  return NewError(
      "workspace ID is required to resolve assignees; use --workspace-id or set TAVIX_WORKSPACE_ID");
}

// One entry per kind, wanted or not. `fetched` means the kind was asked for and stays true when
// the request failed; `err` then holds the failure.
struct actorList {
  std::string type;
  std::vector<assigneeMatch> actors;
  Error err;
  bool fetched = false;
};

// The lists of the accepted kinds, in the order members, agents, squads.
std::vector<actorList> fetchActors(const Context& ctx, const APIClient& client, assigneeKinds kinds,
                                   bool skipArchivedSquads, const RetrySleep& sleep) {
  struct ListRequest {
    bool want;
    const char* type;
    std::string path;
    const char* idKey;
    const char* failure;
  };
  const std::string ws = net::PathEscape(client.WorkspaceID);
  const ListRequest requests[] = {
      {kinds.member, "member", "/api/workspaces/" + ws + "/members", "user_id", "fetch members"},
      {kinds.agent, "agent", "/api/agents?workspace_id=" + net::QueryEscape(client.WorkspaceID),
       "id", "fetch agents"},
      {kinds.squad, "squad", "/api/squads", "id", "fetch squads"},
  };
  std::vector<actorList> out;
  for (const ListRequest& s : requests) {
    actorList list{s.type, {}, {}, s.want};
    if (s.want) {
      Json answer;
      list.err = Wrap(getAssigneeJSON(ctx, client, s.path, answer, sleep), s.failure);
      if (!list.err && answer.is_array()) {
        for (const Json& rec : answer) {
          if (!rec.is_object()) continue;
          // resolveAssignee leaves archived squads out, so they neither match nor make a name
          // ambiguous; resolveAssigneeByID still finds them.
          if (skipArchivedSquads && list.type == "squad" && !fieldText(rec, "archived_at").empty()) {
            continue;
          }
          list.actors.push_back({s.type, fieldText(rec, s.idKey), fieldText(rec, "name")});
        }
      }
    }
    out.push_back(std::move(list));
  }
  return out;
}

// False when no kind was asked for, so that case ends in the callers' "no ... found" error rather
// than in a load failure.
bool allFetchesFailed(const std::vector<actorList>& lists) {
  bool any = false;
  for (const auto& l : lists) {
    if (!l.fetched) continue;
    any = true;
    if (!l.err) return false;
  }
  return any;
}

}  // namespace

std::string assigneeKinds::describe() const {
  std::vector<std::string> words;
  if (member) words.push_back("member");
  if (agent) words.push_back("agent");
  if (squad) words.push_back("squad");
  switch (words.size()) {
    case 0:
      return "<none>";
    case 1:
      return words[0];
    case 2:
      return words[0] + " or " + words[1];
    default:
      return words[0] + ", " + words[1] + ", or " + words[2];
  }
}

std::string normalizeAssigneeLookupInput(std::string_view raw) {
  std::string text = TrimSpace(raw);
  re2::StringPiece groups[4];
  // The link must span the whole text: a mention inside a longer phrase is treated as a plain
  // name. A link of another kind also falls through to the stripping of "@" below.
  if (util::MentionRe().Match(text, 0, text.size(), re2::RE2::UNANCHORED, groups, 4) &&
      groups[0].size() == text.size()) {
    std::string kind(groups[2].data(), groups[2].size());
    if (kind == "member" || kind == "agent" || kind == "squad") {
      return std::string(groups[3].data(), groups[3].size());
    }
  }
  std::string_view rest = text;
  // Strips a whole run of leading signs, ASCII and full-width mixed. Space is trimmed only after
  // the run, so "@@ Bob" gives "Bob" but "@ @Bob" gives "@Bob".
  for (;;) {
    if (HasPrefix(rest, "@")) {
      rest.remove_prefix(1);
    } else if (HasPrefix(rest, kFullWidthAt)) {
      rest.remove_prefix(kFullWidthAt.size());
    } else {
      break;
    }
  }
  return TrimSpace(rest);
}

Error ambiguousAssigneeError(std::string_view search, const std::vector<assigneeMatch>& matches) {
  std::vector<std::string> lines;
  for (const auto& m : matches) {
    // Eight characters is also the id prefix length resolveAssignee accepts, so the short form of
    // a longer id can be typed back to pick one match.
    lines.push_back("  " + m.Type + " " + Quote(m.Name) + " (" + firstRunes(m.ID, 8) + ")");
  }
  return Errorf("ambiguous assignee {}; matches:\n{}", Quote(search), JoinStrings(lines, "\n"));
}

Error getAssigneeJSON(const Context& ctx, const APIClient& client, const std::string& path,
                      Json& out, const RetrySleep& sleep) {
  static constexpr Duration kWaits[] = {std::chrono::milliseconds(100),
                                        std::chrono::milliseconds(250)};
  for (int attempt = 0;; ++attempt) {
    Error err = client.GetJSON(ctx, path, &out);
    // Only network errors are retried. The third failure (attempt 2) returns here, before kWaits,
    // which has two entries, is indexed again.
    if (!err || !As<NetworkError>(err) || attempt == 2) return err;
    bool ended = sleep ? sleep(ctx, kWaits[attempt]) : assigneeResolveRetrySleep(ctx, kWaits[attempt]);
    if (ended) return ctx.Err() ? ctx.Err() : err;
  }
}

Result<assigneeChoice> resolveAssignee(const Context& ctx, const APIClient& client,
                                       std::string_view name, assigneeKinds kinds,
                                       const RetrySleep& sleep) {
  if (client.WorkspaceID.empty()) return Fail(noWorkspace());
  std::string search = normalizeAssigneeLookupInput(name);
  // An empty text is contained in every name and would match all actors, so input such as "@"
  // stops here, before any request.
  if (search.empty()) {
    return Fail(Errorf("no {} found matching {}", kinds.describe(), Quote(name)));
  }
  std::string lower = ToLower(search);
  auto lists = fetchActors(ctx, client, kinds, true, sleep);
  if (allFetchesFailed(lists)) {
    std::vector<std::string> causes;
    for (const auto& l : lists) {
      if (l.err) causes.push_back(l.err.Message());
    }
    return Fail(Errorf("failed to resolve assignee: {}", JoinStrings(causes, "; ")));
  }
  // An actor goes into at most one bucket, the best it fits: id, then whole name, then part of a
  // name. Searching "ann" among "Ann" and "Joanna" puts the first in `exact` and the second in
  // `partial`.
  std::vector<assigneeMatch> byID, exact, partial;
  for (const auto& l : lists) {
    for (const auto& a : l.actors) {
      // The short form needs exactly the first 8 characters of a longer id: "1a2b3c4d" finds
      // "1a2b3c4d-...", but "1a2b3c" does not.
      bool idHit = (!a.ID.empty() && EqualFold(a.ID, search)) ||
                   (RuneCount(a.ID) > 8 && EqualFold(firstRunes(a.ID, 8), search));
      if (idHit) {
        byID.push_back(a);
      } else if (EqualFold(a.Name, search)) {
        exact.push_back(a);
      } else if (Contains(ToLower(a.Name), lower)) {
        partial.push_back(a);
      }
    }
  }
  // The first bucket with anything in it decides, so "Ann" wins over "Joanna" above. Two hits in
  // that bucket are an error, even when they are of different kinds.
  for (const auto* bucket : {&byID, &exact, &partial}) {
    if (bucket->empty()) continue;
    if (bucket->size() > 1) return Fail(ambiguousAssigneeError(search, *bucket));
    return assigneeChoice{bucket->front().Type, bucket->front().ID, true};
  }
  return Fail(Errorf("no {} found matching {}", kinds.describe(), Quote(search)));
}

Result<assigneeChoice> resolveAssigneeByID(const Context& ctx, const APIClient& client,
                                           std::string_view id, assigneeKinds kinds,
                                           const RetrySleep& sleep) {
  if (client.WorkspaceID.empty()) return Fail(noWorkspace());
  std::string trimmed = TrimSpace(id);
  if (!isFullUUID(trimmed)) return Fail(Errorf("expected a canonical UUID, got {}", Quote(id)));
  auto lists = fetchActors(ctx, client, kinds, false, sleep);
  if (allFetchesFailed(lists)) {
    std::vector<std::string> causes;
    for (const auto& l : lists) {
      // With memberOrAgentKinds and both requests failing, the third cause reads "squads not
      // searched".
      causes.push_back(l.fetched ? l.err.Message() : l.type + "s not searched");
    }
    return Fail(Errorf("failed to resolve assignee: {}", JoinStrings(causes, "; ")));
  }
  for (const auto& l : lists) {
    for (const auto& a : l.actors) {
      if (EqualFold(a.ID, trimmed)) return assigneeChoice{a.Type, a.ID, true};
    }
  }
  return Fail(Errorf("no {} found with ID {}", kinds.describe(), Quote(trimmed)));
}

Result<assigneeChoice> pickAssigneeFromFlags(const Context& ctx, const APIClient& client,
                                             const AssigneeFlags& flags, assigneeKinds kinds,
                                             const RetrySleep& sleep) {
  // Presence decides, not content: an empty name still goes to resolveAssignee and fails there
  // instead of leaving the assignee unset.
  if (flags.name && flags.id) {
    return Fail(Errorf("--{} and --{} are mutually exclusive", flags.nameFlag, flags.idFlag));
  }
  if (flags.id) return resolveAssigneeByID(ctx, client, *flags.id, kinds, sleep);
  if (flags.name) return resolveAssignee(ctx, client, *flags.name, kinds, sleep);
  return assigneeChoice{};
}

std::string formatAssignee(const Json& issue, const actorDisplayLookup& lookup) {
  std::string type = fieldText(issue, "assignee_type");
  std::string id = fieldText(issue, "assignee_id");
  if (type.empty() || id.empty()) return "";
  return lookup.actor(type, id);
}

}  // namespace tavix::cli
