/*
 * Turns what a user types to name a record into the server's id plus a text to show for it. For
 * most kinds resolveIDByPrefix does the work: a full UUID passes straight through, while anything
 * shorter is normalized and compared with the ids that a candidate source fetches from the server.
 * Issues take only a key or a full UUID and channels try a direct fetch first, so both learn the
 * id from the server's answer. The last part works the other way, from an actor's id to its name,
 * with name lists that are loaded at first use and then kept.
 */
#include "cli/id_resolver.h"

#include <algorithm>
#include <set>

#include "base/log.h"
#include "base/quote.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "cli/json_text.h"
#include "cli/path_segment.h"
#include "net/url.h"

namespace tavix::cli {
namespace {

// Serves both as the limit sent and as the measure of a full page: a page with fewer elements ends
// the walk in fetchAutopilotCandidates, so the two uses must stay the same number.
constexpr int kAutopilotPageSize = 50;

// Takes both cases because isFullUUID tests the text as typed, before any lowering.
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Plain ranges keep the answer independent of the locale and well defined for bytes above 127,
// where std::isalnum with a negative char is not.
bool isASCIIAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// "." and ".." escaped too, so a typed reference never climbs to another route.
std::string seg(std::string_view s) { return pathSegment(s); }

// The elements of the array under `key` (or of the answer itself when `key` is empty)
// that are JSON objects.
std::vector<const Json*> objectsOf(const Json& answer, std::string_view key) {
  const Json* list = key.empty() ? (answer.is_array() ? &answer : nullptr) : arrayField(answer, key);
  // The pointers refer into `answer`, so they hold only while the caller keeps it alive and
  // unchanged.
  std::vector<const Json*> out;
  if (!list) return out;
  for (const Json& item : *list) {
    if (item.is_object()) out.push_back(&item);
  }
  return out;
}

// Fails before any request is made; `what` serves only to name the kind in the message.
Result<std::string> workspaceOf(const APIClient& client, std::string_view what) {
  if (client.WorkspaceID.empty()) {
    return Fail(Errorf("workspace_id is required to resolve {} id prefixes", what));
  }
  return client.WorkspaceID;
}

// GET a workspace-wide list and turn its records into candidates.
Result<std::vector<idCandidate>> listCandidates(
    const Context& ctx, const APIClient& client, std::string_view what, std::string_view path,
    std::string_view key, const std::function<idCandidate(const Json&)>& make) {
  auto ws = workspaceOf(client, what);
  if (!ws) return Fail(ws.error());
  Json answer;
  std::string full = std::string(path) + "?workspace_id=" + net::QueryEscape(*ws);
  if (Error err = client.GetJSON(ctx, full, &answer)) return Fail(err);
  std::vector<idCandidate> out;
  // `make` builds candidates with strings of their own, since the records vanish with `answer` on
  // return.
  for (const Json* rec : objectsOf(answer, key)) out.push_back(make(*rec));
  return out;
}

// The text of field `a`, or that of `b` when `a` gives an empty one.
std::string firstField(const Json& rec, std::string_view a, std::string_view b) {
  std::string v = fieldText(rec, a);
  return v.empty() ? fieldText(rec, b) : v;
}

}  // namespace

// Checks the 8-4-4-4-12 layout only: 32 hex digits and dashes at 8, 13, 18 and 23 make 36
// characters. Version and variant digits are not looked at. The same 32 digits without dashes are
// not full by this test and take the prefix route.
bool isFullUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !isHex(s[i])) return false;
  }
  return true;
}

// Falls back to the id, with a warning in the log, when the answer has no identifier. With neither
// field the result is empty and nothing is logged.
std::string issueDisplayKey(const Json& issue) {
  std::string key = fieldText(issue, "identifier");
  if (!key.empty()) return key;
  std::string id = fieldText(issue, "id");
  if (!id.empty()) DefaultLogger().Warn("issue response missing identifier", {{"issue_id", id}});
  return id;
}

idCandidate issueCandidate(const Json& issue) {
  return {fieldText(issue, "id"), issueDisplayKey(issue), fieldText(issue, "title")};
}

// Brings a typed prefix into the form compactUUID gives the candidates' ids: " 3F2A-9B01 " becomes
// "3f2a9b01". The minimum length counts hex digits only, as the dashes are gone by then, and it is
// tested before the alphabet, so a short text with other letters gets the message about length.
// There is no upper limit; a text longer than an id simply matches none.
Result<std::string> normalizeUUIDPrefix(std::string_view input) {
  std::string trimmed = TrimSpace(input);
  if (trimmed.empty()) return Fail(NewError("id is required"));
  std::string norm = ToLower(ReplaceAll(trimmed, "-", ""));
  if (norm.size() < kMinUUIDPrefix) {
    return Fail(Errorf("expected a full UUID or at least {} hex characters, got {}", kMinUUIDPrefix,
                       Quote(input)));
  }
  // Capitals need no case here, since `norm` is already lower case.
  for (char c : norm) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return Fail(
          Errorf("expected a UUID prefix containing only hex characters, got {}", Quote(input)));
    }
  }
  return norm;
}

// Must trim, drop dashes and lower exactly as normalizeUUIDPrefix does, or prefixes would stop
// matching. Unlike that function it rejects nothing.
std::string compactUUID(std::string_view id) {
  return ToLower(ReplaceAll(TrimSpace(id), "-", ""));
}

Error ambiguousIDPrefixError(std::string_view kind, std::string_view input,
                             std::vector<idCandidate> matches) {
  // Sorted by id so that the message does not depend on the order of the server's list.
  std::sort(matches.begin(), matches.end(),
            [](const idCandidate& a, const idCandidate& b) { return a.ID < b.ID; });
  std::vector<std::string> lines;
  for (const auto& m : matches) lines.push_back("  " + m.ID);
  return Errorf("ambiguous {} id prefix {}; matches:\n{}\nUse more characters or run the list "
                "command with --full-id",
                kind, Quote(input), JoinStrings(lines, "\n"));
}

// Adds "resolve <kind>: " once: an error already starting with it is returned unchanged, as is an
// empty one, so a caller may wrap a result that was wrapped further down.
Error wrapResolve(Error err, std::string_view kind) {
  const std::string label = "resolve " + std::string(kind);
  if (!err || HasPrefix(err.Message(), label + ": ")) return err;
  return Wrap(std::move(err), label);
}

Result<resolvedID> resolveIDByPrefix(const Context& ctx, const APIClient& client,
                                     std::string_view kind, std::string_view input,
                                     const CandidateSource& source) {
  std::string trimmed = TrimSpace(input);
  if (trimmed.empty()) return Fail(Errorf("{} id is required", kind));
  // Accepted without asking the server, so a UUID that names nothing is not noticed here, and the
  // text to show is the UUID itself.
  if (isFullUUID(trimmed)) return resolvedID{trimmed, trimmed};
  auto prefix = normalizeUUIDPrefix(trimmed);
  if (!prefix) return Fail(Wrapf(prefix.error(), "resolve {}", kind));
  auto candidates = source(ctx, client);
  if (!candidates) return Fail(Wrapf(candidates.error(), "resolve {}", kind));
  std::vector<idCandidate> matches;
  for (const auto& c : *candidates) {
    // Both sides are compact, so a prefix may run across a dash: "3f2a9b01c" matches an id that
    // begins "3f2a9b01-c".
    if (!c.ID.empty() && HasPrefix(compactUUID(c.ID), *prefix)) matches.push_back(c);
  }
  if (matches.size() == 1) {
    const auto& m = matches.front();
    return resolvedID{m.ID, m.Display.empty() ? m.ID : m.Display};
  }
  // Candidates are counted, not distinct ids: a source that lists one record twice makes its
  // prefix ambiguous. fetchAutopilotCandidates drops repeats between pages for this reason among
  // others.
  if (matches.size() > 1) return Fail(ambiguousIDPrefixError(kind, input, std::move(matches)));
  return Fail(Errorf("no {} found matching id prefix {}; run the list command with --full-id to "
                     "copy the full UUID",
                     kind, Quote(input)));
}

// `out` is written only on success; zero and negative numbers fail.
bool parsePositiveInt(std::string_view s, long long& out) {
  auto n = Atoi(TrimSpace(s));
  if (!n || *n <= 0) return false;
  out = *n;
  return true;
}

bool looksLikeIssueIdentifier(std::string_view s) {
  if (s.empty()) return false;
  // The last dash splits the key from the number. "PEL-123" gives "PEL" and 123 and passes;
  // "a-b-12" leaves "a-b" on the left, whose dash is not alphanumeric, and fails, as does "PEL-0"
  // for its number. A full UUID fails too because of its earlier dashes, so callers test for that
  // separately.
  std::size_t dash = s.rfind('-');
  if (dash == std::string_view::npos || dash == 0 || dash == s.size() - 1) return false;
  for (std::size_t i = 0; i < dash; ++i) {
    if (!isASCIIAlnum(s[i])) return false;
  }
  long long n = 0;
  return parsePositiveInt(s.substr(dash + 1), n);
}

// The id comes from the answer, not from `ref`, so a key such as PEL-123 ends up as the issue's
// own id, and a reference unknown to the server fails here.
Result<resolvedID> fetchIssueRef(const Context& ctx, const APIClient& client,
                                 std::string_view ref) {
  Json issue;
  if (Error err = client.GetJSON(ctx, issuePath(ref), &issue)) return Fail(err);
  std::string id = fieldText(issue, "id");
  std::string key = issueDisplayKey(issue);
  return resolvedID{id, key.empty() ? id : key};
}

std::string issuePath(std::string_view id) { return "/api/issues/" + seg(id); }

Result<resolvedID> resolveIssueRef(const Context& ctx, const APIClient& client,
                                   std::string_view input) {
  std::string trimmed = TrimSpace(input);
  if (trimmed.empty()) return Fail(NewError("issue id is required"));
  // The key test comes before the prefix test because a text can pass both: "3f2a9b01-12" is
  // alphanumeric, a dash and a number, and so is fetched as a key.
  if (looksLikeIssueIdentifier(trimmed) || isFullUUID(trimmed)) {
    return fetchIssueRef(ctx, client, trimmed);
  }
  // Used only as a test to pick the more helpful message; the normalized text is dropped. A UUID
  // typed without its dashes lands here too.
  if (normalizeUUIDPrefix(trimmed)) {
    return Fail(Errorf(
        "issue ref {} looks like a short UUID prefix; short prefixes are no longer supported for "
        "issues. Use the issue key (e.g. PEL-123) shown by `tavix issue list`, or pass the full "
        "UUID (run a list command with --full-id to copy it)",
        Quote(input)));
  }
  return Fail(Errorf("issue ref {} is not a recognized issue reference; use the issue key (e.g. "
                     "PEL-123) shown by `tavix issue list`, or pass the full UUID",
                     Quote(input)));
}

// ---- candidate sources ----

Result<std::vector<idCandidate>> fetchProjectCandidates(const Context& ctx,
                                                        const APIClient& client) {
  return listCandidates(ctx, client, "project", "/api/projects", "projects", [](const Json& r) {
    return idCandidate{fieldText(r, "id"), fieldText(r, "title"), fieldText(r, "status")};
  });
}

Result<std::vector<idCandidate>> fetchLabelCandidates(const Context& ctx, const APIClient& client) {
  return listCandidates(ctx, client, "label", "/api/labels", "labels", [](const Json& r) {
    return idCandidate{fieldText(r, "id"), fieldText(r, "name"), fieldText(r, "color")};
  });
}

Result<std::vector<idCandidate>> fetchChannelCandidates(const Context& ctx,
                                                        const APIClient& client) {
  return listCandidates(ctx, client, "channel", "/api/channels", "channels", [](const Json& r) {
    // The slug is preferred for display because it is also what resolveChannelRef accepts as typed
    // text.
    return idCandidate{fieldText(r, "id"), firstField(r, "slug", "name"),
                       fieldText(r, "access_mode")};
  });
}

// Walks the list page by page, as a prefix can be judged unique only against all the records. An
// error on any page fails the whole call instead of returning the part already read.
Result<std::vector<idCandidate>> fetchAutopilotCandidates(const Context& ctx,
                                                          const APIClient& client) {
  auto ws = workspaceOf(client, "autopilot");
  if (!ws) return Fail(ws.error());
  std::vector<idCandidate> out;
  std::set<std::string> seen;
  long long offset = 0;
  for (;;) {
    std::string path = "/api/autopilots?limit=" + std::to_string(kAutopilotPageSize);
    if (offset > 0) path += "&offset=" + std::to_string(offset);
    path += "&workspace_id=" + net::QueryEscape(*ws);
    Json page;
    if (Error err = client.GetJSON(ctx, path, &page)) return Fail(err);
    const Json* records = arrayField(page, "autopilots");
    // Counts every element, even those objectsOf skips, because the offset has to move past
    // everything the server sent.
    std::size_t count = records ? records->size() : 0;
    bool fresh = false;
    for (const Json* rec : objectsOf(page, "autopilots")) {
      std::string id = fieldText(*rec, "id");
      // A record can show up again when the list shifts between two requests; the second copy is
      // dropped. Records without an id are kept but do not count as fresh.
      if (!id.empty() && !seen.insert(id).second) continue;
      if (!id.empty()) fresh = true;
      out.push_back({id, fieldText(*rec, "title"), fieldText(*rec, "status")});
    }
    offset += static_cast<long long>(count);
    // With 120 records the pages hold 50, 50 and 20, and the short third one ends the loop. The
    // test on `fresh` stops a walk that brings nothing new, such as when the server ignores the
    // offset and repeats its first page forever.
    if (count == 0 || !fresh || count < static_cast<std::size_t>(kAutopilotPageSize)) break;
    // Zero stands for "not told", and the walk then goes on until a page is short, empty or stale.
    long long total = 0;
    if (const Json* t = FindKey(page, "total"); t && t->is_number()) wholeNumber(*t, total);
    bool hasMore = false;
    if (const Json* h = FindKey(page, "has_more"); h && h->is_boolean()) hasMore = h->get<bool>();
    // Either sign of more is enough, so has_more being false does not stop the walk while `offset`
    // is below `total`. With a total of 100 and no has_more, the second full page brings `offset`
    // to 100 and saves a third request.
    if (!(hasMore || total <= 0 || offset < total)) break;
  }
  return out;
}

Result<std::vector<idCandidate>> fetchTaskRunCandidatesForIssue(const Context& ctx,
                                                                const APIClient& client,
                                                                std::string_view issueID) {
  Json answer;
  if (Error err = client.GetJSON(ctx, issuePath(issueID) + "/task-runs", &answer)) {
    return Fail(err);
  }
  std::vector<idCandidate> out;
  // The empty key means the answer itself is the array.
  for (const Json* rec : objectsOf(answer, "")) {
    std::string id = fieldText(*rec, "id");
    out.push_back({id, id, ""});
  }
  return out;
}

// Picks the first of url, local_path and the whole object as compact JSON that gives a text; a
// field that is empty or not a string is passed over. A url "u" with the ref " main " reads "u @
// main".
std::string summarizeResourceRef(const Json& ref) {
  if (!ref.is_object()) return "";
  if (const Json* url = FindKey(ref, "url"); url && url->is_string() && !url->get<std::string>().empty()) {
    std::string out = url->get<std::string>();
    if (const Json* r = FindKey(ref, "ref"); r && r->is_string()) {
      std::string trimmed = TrimSpace(r->get<std::string>());
      if (!trimmed.empty()) out += " @ " + trimmed;
    }
    return out;
  }
  if (const Json* p = FindKey(ref, "local_path");
      p && p->is_string() && !p->get<std::string>().empty()) {
    return p->get<std::string>();
  }
  return MarshalGo(ref);
}

// ---- resolvers bound to an outer id ----

Result<resolvedID> resolveTaskRunID(const Context& ctx, const APIClient& client,
                                    std::string_view issueID, std::string_view input) {
  std::string trimmed = TrimSpace(input);
  // Tested before the issue is asked for, since a full UUID needs no list to search; only a prefix
  // does.
  if (isFullUUID(trimmed)) return resolvedID{trimmed, trimmed};
  std::string issue = TrimSpace(issueID);
  if (issue.empty()) {
    return Fail(NewError("short task run prefixes require --issue <issue-id>; pass a full task UUID "
                         "or run `tavix issue runs <issue-id> --full-id`"));
  }
  return resolveIDByPrefix(ctx, client, "task run", input,
                           [issue](const Context& c, const APIClient& cl) {
                             return fetchTaskRunCandidatesForIssue(c, cl, issue);
                           });
}

Result<resolvedID> resolveAutopilotTriggerID(const Context& ctx, const APIClient& client,
                                             std::string_view autopilotID,
                                             std::string_view input) {
  std::string trimmed = TrimSpace(input);
  if (isFullUUID(trimmed)) return resolvedID{trimmed, trimmed};
  // The id goes into the path as given, neither trimmed nor resolved from a prefix, so callers
  // pass one that is ready to use.
  std::string autopilot(autopilotID);
  return resolveIDByPrefix(
      ctx, client, "autopilot trigger", input,
      [autopilot](const Context& c, const APIClient& cl) -> Result<std::vector<idCandidate>> {
        Json answer;
        if (Error err = cl.GetJSON(c, "/api/autopilots/" + seg(autopilot), &answer)) {
          return Fail(err);
        }
        std::vector<idCandidate> out;
        // The triggers come inside the autopilot's own answer, so one request fetches them all.
        for (const Json* rec : objectsOf(answer, "triggers")) {
          std::string id = fieldText(*rec, "id");
          out.push_back({id, id, firstField(*rec, "label", "kind")});
        }
        return out;
      });
}

Result<resolvedID> resolveProjectResourceID(const Context& ctx, const APIClient& client,
                                            std::string_view projectID, std::string_view input) {
  std::string project(projectID);
  return resolveIDByPrefix(
      ctx, client, "project resource", input,
      [project](const Context& c, const APIClient& cl) -> Result<std::vector<idCandidate>> {
        Json answer;
        if (Error err = cl.GetJSON(c, "/api/projects/" + seg(project) + "/resources", &answer)) {
          return Fail(err);
        }
        std::vector<idCandidate> out;
        for (const Json* rec : objectsOf(answer, "resources")) {
          // A resource without a reference stays a candidate, with an empty summary, and can still
          // be matched by its id.
          const Json* ref = FindKey(*rec, "resource_ref");
          out.push_back({fieldText(*rec, "id"), firstField(*rec, "label", "resource_type"),
                         ref ? summarizeResourceRef(*ref) : ""});
        }
        return out;
      });
}

Result<resolvedID> resolveProjectID(const Context& ctx, const APIClient& client,
                                    std::string_view input) {
  // A prefix needs the client's workspace, which fetchProjectCandidates demands; a full UUID
  // resolves without it.
  return resolveIDByPrefix(ctx, client, "project", input, fetchProjectCandidates);
}

Result<resolvedID> resolveLabelID(const Context& ctx, const APIClient& client,
                                  std::string_view input) {
  return resolveIDByPrefix(ctx, client, "label", input, fetchLabelCandidates);
}

// Takes a slug as well as an id and reads the id from the answer, so the result is the same for
// both.
Result<resolvedID> fetchChannelRef(const Context& ctx, const APIClient& client,
                                   std::string_view ref) {
  Json channel;
  if (Error err = client.GetJSON(ctx, "/api/channels/" + seg(ref), &channel)) return Fail(err);
  std::string id = fieldText(channel, "id");
  std::string display = firstField(channel, "slug", "name");
  return resolvedID{id, display.empty() ? id : display};
}

Result<resolvedID> resolveChannelRef(const Context& ctx, const APIClient& client,
                                     std::string_view input) {
  std::string trimmed = TrimSpace(input);
  if (trimmed.empty()) return Fail(NewError("channel id is required"));
  // An error for a full UUID is final: it is already the whole id, and a search by prefix could
  // add nothing.
  if (isFullUUID(trimmed)) return fetchChannelRef(ctx, client, trimmed);
  // Tried before the prefix search, so a channel whose slug is "beef1234" wins over one whose id
  // begins that way. Any failure here leads on to the search, and the user then sees the error of
  // that search.
  if (auto bySlug = fetchChannelRef(ctx, client, trimmed)) return bySlug;
  return resolveIDByPrefix(ctx, client, "channel", trimmed, fetchChannelCandidates);
}

// ---- actor names ----

namespace {

void loadNames(const Context& ctx, const APIClient& client, const std::string& path,
               std::string_view key, std::map<std::string, std::string>& into) {
  Json answer;
  // Names are only for display, so a failed request is dropped: the map stays as it was and the
  // actor is shown by its id.
  if (client.GetJSON(ctx, path, &answer)) return;
  for (const Json* rec : objectsOf(answer, "")) {
    std::string id = fieldText(*rec, key);
    // An empty name is stored as it is; the readers treat it like a missing one.
    if (!id.empty()) into[id] = fieldText(*rec, "name");
  }
}

}  // namespace

void actorDisplayLookup::loadMembers() const {
  auto& s = *state_;
  if (s.membersLoaded) return;
  // Set before the request, so a failed load or a missing workspace is not tried again for each
  // row of a list. The method can be const because the flag and the map live behind state_.
  s.membersLoaded = true;
  s.members.clear();
  if (client_->WorkspaceID.empty()) return;
  loadNames(ctx_, *client_, "/api/workspaces/" + seg(client_->WorkspaceID) + "/members", "user_id",
            s.members);
}

void actorDisplayLookup::loadAgents() const {
  auto& s = *state_;
  if (s.agentsLoaded) return;
  s.agentsLoaded = true;
  s.agents.clear();
  if (client_->WorkspaceID.empty()) return;
  loadNames(ctx_, *client_, "/api/agents?workspace_id=" + net::QueryEscape(client_->WorkspaceID),
            "id", s.agents);
}

// Works like the other two loaders, but its path names no workspace; one must still be set or the
// list stays empty.
void actorDisplayLookup::loadSquads() const {
  auto& s = *state_;
  if (s.squadsLoaded) return;
  s.squadsLoaded = true;
  s.squads.clear();
  if (client_->WorkspaceID.empty()) return;
  loadNames(ctx_, *client_, "/api/squads", "id", s.squads);
}

// Gives "type:name", such as "agent:Builder", and loads only the list that the type calls for. An
// unknown type loads nothing and, like an id without a name, comes out as "type:id". If either
// part is empty, so is the result.
std::string actorDisplayLookup::actor(std::string_view type, std::string_view id) const {
  if (type.empty() || id.empty()) return "";
  const std::map<std::string, std::string>* names = nullptr;
  if (type == "member") {
    loadMembers();
    names = &state_->members;
  } else if (type == "agent") {
    loadAgents();
    names = &state_->agents;
  } else if (type == "squad") {
    loadSquads();
    names = &state_->squads;
  }
  if (names) {
    auto it = names->find(std::string(id));
    if (it != names->end() && !it->second.empty()) return std::string(type) + ":" + it->second;
  }
  return std::string(type) + ":" + std::string(id);
}

// The bare name without the "agent:" that actor() puts before it, or the id when no name is known.
std::string actorDisplayLookup::agent(std::string_view id) const {
  if (id.empty()) return "";
  loadAgents();
  auto it = state_->agents.find(std::string(id));
  if (it != state_->agents.end() && !it->second.empty()) return it->second;
  return std::string(id);
}

actorDisplayLookup loadActorDisplayLookup(const Context& ctx, const APIClient& client) {
  return actorDisplayLookup(ctx, client);
}

}  // namespace tavix::cli
