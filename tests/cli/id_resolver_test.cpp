/*
 * Checks how an id typed by a user becomes a full id with a name to display, or an error with the
 * right text. The shape checks and the resource summary are plain functions, called on tables of
 * inputs. The rest runs against the fake server of IssueKit: a test sets its routes, makes a
 * client, calls a resolver, then reads the recorded requests to see what was asked and what was
 * not. In the tables with an error column, an empty wanted value selects the error branch.
 */
#include "cli/id_resolver.h"

#include <gmock/gmock.h>

#include "base/log.h"
#include "cli/errors.h"
#include "cli/issue_kit.h"

namespace tavix::cli {
namespace {

using ::testing::HasSubstr;
using testing::IssueKit;
using testing::kIssueUUID;
using testsupport::FakeServer;
using testsupport::Reply;

TEST(IDResolverTest, PrefixNormalisation) {
  struct Case {
    const char* input;
    const char* want;  // empty: an error containing `error`
    const char* error;
  };
  // Dashes and outer blanks go before the characters are counted: "AB-CD" leaves four and passes,
  // "a-b-c" leaves three and is refused. The message still quotes the input with its dashes.
  const Case cases[] = {
      {"abcd", "abcd", ""},
      {"AB-CD", "abcd", ""},
      {"  0a1B2c  ", "0a1b2c", ""},
      {"ab", "", "expected a full UUID or at least 4 hex characters, got \"ab\""},
      {"a-b-c", "", "expected a full UUID or at least 4 hex characters, got \"a-b-c\""},
      {"abcg", "", "expected a UUID prefix containing only hex characters, got \"abcg\""},
      {"abcé", "", "only hex characters"},
      {"   ", "", "id is required"},
  };
  for (const Case& c : cases) {
    auto got = normalizeUUIDPrefix(c.input);
    if (*c.want) {
      ASSERT_TRUE(got) << c.input << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.input;
    } else {
      ASSERT_FALSE(got) << c.input;
      EXPECT_THAT(got.error().Message(), HasSubstr(c.error)) << c.input;
    }
  }
}

TEST(IDResolverTest, IssueKeyShape) {
  // The number may follow a plus sign or a blank, but has to come out above zero, so "PEL-0" and
  // "PEL--1" fall in the second list. So does "MY-TEAM-9", whose key has a dash of its own.
  for (const char* key : {"PEL-123", "pel-7", "A1-5", "PEL-+5", "PEL- 5"}) {
    EXPECT_TRUE(looksLikeIssueIdentifier(key)) << key;
  }
  for (const char* text : {"PEL-0", "PEL-", "-5", "PE L-5", "MY-TEAM-9", "PEL-x", "PEL--1", "", "PEL"}) {
    EXPECT_FALSE(looksLikeIssueIdentifier(text)) << text;
  }
}

// GoogleTest builds a new fixture for each test, so routes and recorded requests start afresh. The
// routes present beforehand are the two IssueKit sets for PEL-1, by key and by UUID.
class ResolverServerTest : public IssueKit {};

TEST_F(ResolverServerTest, ProjectPrefixes) {
  // Two ids share "abcd"; the second has an empty title, so its id has to serve as the display
  // name. The bare string must be passed over without failing the whole listing.
  server.On("GET", "/api/projects",
            Reply::JSON(200, {{"projects",
                               {{{"id", "abcd1111-0000-0000-0000-000000000001"}, {"title", "Alpha"}},
                                {{"id", "abcd2222-0000-0000-0000-000000000002"}, {"title", ""}},
                                "not an object",
                                {{"id", "ffff0000-0000-0000-0000-000000000003"}, {"title", "Zed"}}}}}));
  auto c = client();
  struct Case {
    const char* input;
    const char* id;       // empty: an error equal to `error`
    const char* display;
    const char* error;
  };
  // "ABCD-2" is read as "abcd2", which fits the second id alone, while " abcd" fits two and is
  // refused with both listed. Messages are compared whole here, so even the quoted leading blank
  // counts.
  const Case cases[] = {
      {"abcd1", "abcd1111-0000-0000-0000-000000000001", "Alpha", ""},
      {"ABCD-2", "abcd2222-0000-0000-0000-000000000002", "abcd2222-0000-0000-0000-000000000002", ""},
      {"ffff", "ffff0000-0000-0000-0000-000000000003", "Zed", ""},
      {" abcd", "", "",
       "ambiguous project id prefix \" abcd\"; matches:\n"
       "  abcd1111-0000-0000-0000-000000000001\n"
       "  abcd2222-0000-0000-0000-000000000002\n"
       "Use more characters or run the list command with --full-id"},
      {"beef", "", "",
       "no project found matching id prefix \"beef\"; run the list command with --full-id to copy "
       "the full UUID"},
      {"xyz1", "", "",
       "resolve project: expected a UUID prefix containing only hex characters, got \"xyz1\""},
      {" ", "", "", "project id is required"},
  };
  for (const Case& tc : cases) {
    auto got = resolveProjectID(Context::Background(), *c, tc.input);
    if (*tc.id) {
      ASSERT_TRUE(got) << tc.input << ": " << got.error().Message();
      EXPECT_EQ(got->ID, tc.id) << tc.input;
      EXPECT_EQ(got->Display, tc.display) << tc.input;
    } else {
      ASSERT_FALSE(got) << tc.input;
      EXPECT_EQ(got.error().Message(), tc.error) << tc.input;
    }
  }
  // The query carries the workspace; a full UUID, in any case, needs no request at all.
  auto listed = requests("GET", "/api/projects");
  // Stops the test if nothing was recorded, since listed[0] would then read past the end.
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed[0].target, "/api/projects?workspace_id=ws-1");
  // Taken after the prefix lookups, which did send requests; an equal count after the next call
  // shows that the full UUID went nowhere near the server.
  std::size_t before = server.Requests().size();
  auto full = resolveProjectID(Context::Background(), *c, "ABCD1111-0000-0000-0000-000000000001");
  ASSERT_TRUE(full);
  // A full UUID comes back in the case it was typed, not lower-cased as a prefix is.
  EXPECT_EQ(full->ID, "ABCD1111-0000-0000-0000-000000000001");
  EXPECT_EQ(server.Requests().size(), before);
}

TEST_F(ResolverServerTest, WorkspaceLessPrefixFailsBeforeAnyRequest) {
  auto c = client("");
  // The prefix is well formed; what stops the lookup is the client's empty workspace.
  auto got = resolveIDByPrefix(Context::Background(), *c, "label", "abcd", fetchLabelCandidates);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "resolve label: workspace_id is required to resolve label id prefixes");
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(ResolverServerTest, IssueReferences) {
  server.On("GET", "/api/issues/pel-7", Reply::JSON(200, {{"id", "u-7"}}));  // no identifier
  server.On("GET", "/api/issues/PEL-404", Reply::JSON(404, {{"error", "issue not found"}}));
  auto c = client();
  auto sink = std::make_shared<StringLogSink>();
  // The default logger is shared by the whole process, so the earlier one is kept and put back
  // once the loop is through. Meanwhile the sink collects what the resolver logs.
  Logger saved = DefaultLogger();
  SetDefaultLogger(Logger(std::make_shared<TerminalHandler>(sink, TerminalHandlerOptions{})));
  struct Case {
    const char* input;
    const char* id;
    const char* display;
    const char* error;
  };
  // Unlike a project's, a full issue UUID is looked up: its display name "PEL-1" stands only in
  // the server's record. "pel-7" gets a record without an identifier, so its id is shown instead.
  // Eight hex digits such as "deadbeef" earn a message of their own, apart from the one for
  // "hello".
  const Case cases[] = {
      {" PEL-1 ", kIssueUUID, "PEL-1", ""},
      {kIssueUUID, kIssueUUID, "PEL-1", ""},
      {"pel-7", "u-7", "u-7", ""},
      {"deadbeef", "", "",
       "issue ref \"deadbeef\" looks like a short UUID prefix; short prefixes are no longer "
       "supported for issues. Use the issue key (e.g. PEL-123) shown by `tavix issue list`, or "
       "pass the full UUID (run a list command with --full-id to copy it)"},
      {"hello", "", "",
       "issue ref \"hello\" is not a recognized issue reference; use the issue key (e.g. PEL-123) "
       "shown by `tavix issue list`, or pass the full UUID"},
      {"PEL-0", "", "", "is not a recognized issue reference"},
      {"  ", "", "", "issue id is required"},
  };
  for (const Case& tc : cases) {
    auto got = resolveIssueRef(Context::Background(), *c, tc.input);
    if (*tc.id) {
      ASSERT_TRUE(got) << tc.input << ": " << got.error().Message();
      EXPECT_EQ(got->ID, tc.id);
      EXPECT_EQ(got->Display, tc.display);
    } else {
      ASSERT_FALSE(got) << tc.input;
      EXPECT_THAT(got.error().Message(), HasSubstr(tc.error)) << tc.input;
    }
  }
  SetDefaultLogger(saved);
  auto lines = sink->Lines();
  // Three rows resolve, but only the record for "pel-7" lacks an identifier, hence one line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("WRN issue response missing identifier issue_id=u-7"));
  // Refusals make no request; a missing issue keeps the server's status for the exit code.
  EXPECT_TRUE(requests("GET", "/api/issues/deadbeef").empty());
  auto missing = resolveIssueRef(Context::Background(), *c, "PEL-404");
  ASSERT_FALSE(missing);
  EXPECT_EQ(ExitCodeFor(missing.error()), ExitNotFound);
}

TEST_F(ResolverServerTest, AutopilotPagesStopOnShortOrStalePages) {
  // Builds one page of `count` entries whose ids run on from `from` in hex: page(0, 50, ...) gives
  // 00000000 to 00000031. An id has 36 characters and its terminator, which fits in the 40 bytes.
  auto page = [](int from, int count, bool hasMore, int total) {
    Json list = Json::array();
    for (int i = 0; i < count; ++i) {
      char id[40];
      std::snprintf(id, sizeof id, "%08x-0000-0000-0000-000000000000", from + i);
      list.push_back({{"id", id}, {"title", "A"}});
    }
    return Reply::JSON(200, {{"autopilots", list}, {"has_more", hasMore}, {"total", total}});
  };
  // A full page, the same page again (nothing new), then a page that would never be read.
  server.OnSequence("GET", "/api/autopilots", {page(0, 50, true, 0), page(0, 50, true, 0), page(50, 1, false, 0)});
  auto c = client();
  auto got = fetchAutopilotCandidates(Context::Background(), *c);
  ASSERT_TRUE(got) << got.error().Message();
  // A hundred entries were delivered, but the repeated fifty are not added again. The total of 0
  // in the first page did not end the listing either, or there would be one request below.
  EXPECT_EQ(got->size(), 50u);
  auto sent = requests("GET", "/api/autopilots");
  ASSERT_EQ(sent.size(), 2u);
  // The first request leaves the offset out; the second starts one full page on, at 50.
  EXPECT_EQ(sent[0].target, "/api/autopilots?limit=50&workspace_id=ws-1");
  EXPECT_EQ(sent[1].target, "/api/autopilots?limit=50&offset=50&workspace_id=ws-1");

  // A short page ends the listing even when the server says there is more.
  FakeServer other;
  // Three entries are fewer than the limit of 50, so the second page stays unread although
  // has_more is true and the total says 100.
  other.OnSequence("GET", "/api/autopilots", {page(0, 3, true, 100), page(3, 3, true, 100)});
  auto c2 = NewAPIClient(other.URL(), "ws-1", "t", home.env);
  ASSERT_TRUE(fetchAutopilotCandidates(Context::Background(), *c2));
  EXPECT_EQ(other.RequestsTo("GET", "/api/autopilots").size(), 1u);
}

TEST_F(ResolverServerTest, TaskRunsTriggersResourcesAndChannels) {
  auto c = client();
  // A prefix can be searched only among the runs of one issue, so a blank issue is refused. The
  // full UUID below needs no issue, and neither call sends a request.
  auto noIssue = resolveTaskRunID(Context::Background(), *c, " ", "abcd");
  ASSERT_FALSE(noIssue);
  EXPECT_THAT(noIssue.error().Message(), HasSubstr("short task run prefixes require --issue"));
  auto full = resolveTaskRunID(Context::Background(), *c, "", kIssueUUID);
  ASSERT_TRUE(full);
  EXPECT_TRUE(server.Requests().empty());

  // The runs arrive as a bare array, whereas triggers and resources sit in a named member of an
  // object.
  server.On("GET", std::string("/api/issues/") + kIssueUUID + "/task-runs",
            Reply::JSON(200, Json::array({{{"id", "abcd0000-0000-0000-0000-000000000001"}}})));
  auto run = resolveTaskRunID(Context::Background(), *c, kIssueUUID, "abcd");
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->ID, "abcd0000-0000-0000-0000-000000000001");

  server.On("GET", "/api/autopilots/ap/1",
            Reply::JSON(200, {{"triggers", {{{"id", "beef0000-0000-0000-0000-000000000001"},
                                             {"kind", "cron"}}}}}));
  auto trig = resolveAutopilotTriggerID(Context::Background(), *c, "ap/1", "BEEF");
  ASSERT_TRUE(trig) << trig.error().Message();
  // The outer id stays one path segment.
  EXPECT_EQ(requests("GET", "/api/autopilots/ap/1").at(0).target, "/api/autopilots/ap%2F1");

  server.On("GET", "/api/projects/p1/resources",
            Reply::JSON(200, {{"resources", {{{"id", "cafe0000-0000-0000-0000-000000000001"},
                                              {"resource_type", "repo"}}}}}));
  auto res = resolveProjectResourceID(Context::Background(), *c, "p1", "cafe");
  ASSERT_TRUE(res) << res.error().Message();
  // The record has no other name to show, so its type is displayed.
  EXPECT_EQ(res->Display, "repo");

  // A slug the server does not know falls back to prefixes, and is not hexadecimal.
  server.On("GET", "/api/channels/general", Reply::JSON(200, {{"id", "c-1"}, {"slug", "general"}}));
  auto slug = resolveChannelRef(Context::Background(), *c, "general");
  ASSERT_TRUE(slug);
  EXPECT_EQ(slug->ID, "c-1");
  auto unknown = resolveChannelRef(Context::Background(), *c, "random");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(),
            "resolve channel: expected a UUID prefix containing only hex characters, got \"random\"");
}

TEST(IDResolverTest, ResourceRefSummary) {
  struct Case {
    Json ref;
    const char* want;
  };
  // A url wins, with the trimmed ref after " @ " unless that is blank; an empty url gives way to
  // local_path. An object with none of these is shown as compact JSON, and a value that is no
  // object as nothing.
  const Case cases[] = {
      {{{"url", "https://git/x"}, {"ref", " main "}}, "https://git/x @ main"},
      {{{"url", "https://git/x"}, {"ref", "  "}}, "https://git/x"},
      {{{"url", ""}, {"local_path", "/src/x"}}, "/src/x"},
      {{{"kind", "other"}, {"n", 2}}, R"({"kind":"other","n":2})"},
      {"just text", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(summarizeResourceRef(c.ref), c.want) << c.ref.dump();
}

TEST_F(ResolverServerTest, ActorNamesAreFetchedOncePerKind) {
  server.On("GET", "/api/workspaces/ws-1/members",
            Reply::JSON(200, Json::array({{{"user_id", "u1"}, {"name", "Alice"}}, {{"user_id", ""}, {"name", "Nobody"}}})));
  // With no agent list to be had, the lookups below fall back to the bare id, just as for the
  // unknown member "u2".
  server.On("GET", "/api/agents", Reply::Status(500));
  auto c = client();
  auto lookup = loadActorDisplayLookup(Context::Background(), *c);
  EXPECT_EQ(lookup.actor("member", "u1"), "member:Alice");
  EXPECT_EQ(lookup.actor("member", "u2"), "member:u2");
  EXPECT_EQ(lookup.actor("agent", "a1"), "agent:a1");
  EXPECT_EQ(lookup.agent("a1"), "a1");
  EXPECT_EQ(lookup.actor("system", "s1"), "system:s1");
  EXPECT_EQ(lookup.actor("", "s1"), "");
  EXPECT_EQ(requests("GET", "/api/workspaces/ws-1/members").size(), 1u);
  EXPECT_EQ(requests("GET", "/api/agents").size(), 1u);  // the failure is not retried
  // No lookup above names a squad, and loading the lookup did not fetch that list in advance.
  EXPECT_TRUE(requests("GET", "/api/squads").empty());
}

}  // namespace
}  // namespace tavix::cli
