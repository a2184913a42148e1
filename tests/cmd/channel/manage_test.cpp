/*
 * Runs the channel list, create, update, archive and member functions directly and checks the
 * request each sends, the exact text it prints and how its failures are reported. The fixture
 * registers the normal answers, and check() drives a table of cases through them, one request per
 * case. The failure tests replace the routes, or the environment's client factory, before running
 * the same functions. Together they fix the order of a run: flag checks first, then the client and
 * its request, then output, which stays empty on failure.
 */
#include "cmd/channel/manage.h"

#include <gmock/gmock.h>

#include "cli/channel_kit.h"

namespace tavix::cli {
namespace {

using namespace tavix::cmd;

using ::testing::StartsWith;
using testing::ChannelKit;
using testing::kChannelUUID;
using testing::RequestCase;
using testsupport::Reply;

class ChannelManageTest : public ChannelKit {
 protected:
  ChannelManageTest() {
    // The entries probe how the table treats odd data. The plain string is skipped, a null
    // is_archived shows as blank, and is_member given as the text "true" is blank as well, since
    // only a real boolean true earns a tick.
    server.On("GET", "/api/channels", Reply::JSON(200, {{"channels", Json::array({
        Json{{"id", kChannelUUID}, {"name", "General"}, {"access_mode", "open"}, {"is_member", true},
             {"has_unread", false}, {"is_archived", nullptr}},
        Json("not an object"),
        Json{{"id", "short"}, {"name", "Ops"}, {"access_mode", "invite"}, {"is_member", "true"},
             {"has_unread", true}, {"is_archived", true}}})}}));
    server.On("", "/api/channels/*", Reply::JSON(200, {{"ok", true}, {"n", 1000000}}));
    // The JOINED column keeps at most 10 bytes: "2024-05-01T09:30:00Z" becomes "2024-05-01" and
    // "2024" stays whole. The full-width digits take 3 bytes each, so 10 bytes would end inside
    // the fourth; the cut moves back to 9 bytes and leaves three digits.
    server.On("GET", std::string("/api/channels/") + kChannelUUID + "/members",
              Reply::JSON(200, {{"members", Json::array({
                  Json{{"user_id", "u-0123456789"}, {"user_name", "Ann"}, {"role", "owner"},
                       {"joined_at", "2024-05-01T09:30:00Z"}},
                  Json{{"user_id", "u-2"}, {"user_name", "Bo"}, {"role", "member"}, {"joined_at", "2024"}},
                  // A time text in another script: the date cut never splits a character.
                  Json{{"user_id", "u-3"}, {"user_name", "Cy"}, {"role", "member"}, {"joined_at", "２０２４年5月"}}})}}));
    server.On("POST", "/api/channels", Reply::JSON(201, {{"id", kChannelUUID}, {"slug", "ops"}}));
  }

  // Runs the cases in order against the shared server. A failed ASSERT leaves only this function,
  // so the remaining cases are skipped but the calling test goes on.
  void check(const std::vector<RequestCase>& cases) {
    for (const RequestCase& c : cases) {
      SCOPED_TRACE(c.name);
      // Requests pile up over the whole test, so the count is taken before each run to show that
      // the case sent exactly one.
      std::size_t before = server.Requests().size();
      CommandEnv e = taskEnv(workspace);
      Error failure = c.run(e);
      ASSERT_FALSE(failure) << failure.Message();
      auto all = server.Requests();
      ASSERT_EQ(all.size(), before + 1);
      EXPECT_EQ(all.back().method + " " + all.back().target, c.request);
      EXPECT_EQ(all.back().body, c.body);
      EXPECT_EQ(out.str(), c.out);
      EXPECT_EQ(err.str(), c.err);
    }
  }

  // check() reads this for each case; ws-1 is the workspace_id that the expected list requests
  // carry.
  std::string workspace = "ws-1";
};

const std::string kCh = kChannelUUID;
// Keys are printed sorted, so "n" comes before "ok" although the server's answer was written the
// other way round. The number must appear in full, not as 1e+06.
const std::string kOK = "{\n  \"n\": 1000000,\n  \"ok\": true\n}\n";

TEST_F(ChannelManageTest, RequestsAndOutput) {
  // Ids are cut to 8 characters unless full ids are asked for: "u-0123456789" shows as "u-012345",
  // and "short" stays as it is. In bodies, an empty name, description or access mode is left out,
  // but an empty slug is sent because it clears the slug. Create and member add pass on whatever
  // access mode or role they get and leave the judgement to the server. Archive and unarchive post
  // an empty object, not an empty body.
  check({
      {"list table", [](const CommandEnv& e) { return runChannelList(e, {}); }, "GET /api/channels?workspace_id=ws-1", "",
       "ID        NAME     ACCESS  MEMBER  UNREAD  ARCHIVED\n"
       "cccccccc  General  open    ✓               \n"
       "short     Ops      invite          ✓       ✓\n"},
      {"list full ids, archived", [](const CommandEnv& e) { return runChannelList(e, {"table", true, true}); },
       "GET /api/channels?archived=true&workspace_id=ws-1", "",
       "ID                                    NAME     ACCESS  MEMBER  UNREAD  ARCHIVED\n"
       "cccccccc-1111-2222-3333-444444444444  General  open    ✓               \n"
       "short                                 Ops      invite          ✓       ✓\n"},
      {"create", [](const CommandEnv& e) { return runChannelCreate(e, {"Ops", std::nullopt, "", "open"}); },
       "POST /api/channels", R"({"name":"Ops","access_mode":"open"})",
       "{\n  \"id\": \"" + kCh + "\",\n  \"slug\": \"ops\"\n}\n"},
      {"create with an empty slug and any access mode",
       [](const CommandEnv& e) { return runChannelCreate(e, {"Ops", "", "Talk", "secret"}); }, "POST /api/channels",
       R"({"name":"Ops","access_mode":"secret","description":"Talk","slug":""})",
       "{\n  \"id\": \"" + kCh + "\",\n  \"slug\": \"ops\"\n}\n"},
      {"update", [](const CommandEnv& e) { return runChannelUpdate(e, {kCh, "invite", "New", std::nullopt, "D"}); },
       "PATCH /api/channels/" + kCh, R"({"access_mode":"invite","name":"New","description":"D"})", kOK},
      {"update clearing the slug", [](const CommandEnv& e) { return runChannelUpdate(e, {kCh, "", "", "", ""}); },
       "PATCH /api/channels/" + kCh, R"({"slug":""})", kOK},
      {"archive", [](const CommandEnv& e) { return runChannelArchive(e, {kCh}); },
       "POST /api/channels/" + kCh + "/archive", "{}", kOK},
      {"unarchive", [](const CommandEnv& e) { return runChannelUnarchive(e, {kCh}); },
       "POST /api/channels/" + kCh + "/unarchive", "{}", kOK},
      {"member list", [](const CommandEnv& e) { return runChannelMemberList(e, {kCh, "table", false}); },
       "GET /api/channels/" + kCh + "/members", "",
       "USER_ID   NAME  ROLE    JOINED\n"
       "u-012345  Ann   owner   2024-05-01\n"
       "u-2       Bo    member  2024\n"
       "u-3       Cy    member  ２０２\n"},
      {"member add", [](const CommandEnv& e) { return runChannelMemberAdd(e, {kCh, "u-1", "member"}); },
       "POST /api/channels/" + kCh + "/members", R"({"user_id":"u-1","role":"member"})", kOK},
      {"member add any role", [](const CommandEnv& e) { return runChannelMemberAdd(e, {kCh, "u-1", "admin"}); },
       "POST /api/channels/" + kCh + "/members", R"({"user_id":"u-1","role":"admin"})", kOK},
      {"member remove shows no answer body", [](const CommandEnv& e) { return runChannelMemberRemove(e, {kCh, "u-1", ""}); },
       "DELETE /api/channels/" + kCh + "/members/u-1", "", "Removed user u-1 from channel " + kCh + "\n"},
  });
}

TEST_F(ChannelManageTest, ListWithoutWorkspaceSendsNoQueryAndJSONIsTheChannelsArray) {
  workspace = "";
  // An empty workspace drops the parameter altogether and does not send workspace_id with no
  // value.
  ASSERT_FALSE(runChannelList(taskEnv(""), {"json", false, false}));
  EXPECT_EQ(server.Requests().back().target, "/api/channels");
  // The JSON form prints the array found under "channels", without the object around it.
  EXPECT_THAT(out.str(), StartsWith("[\n  {\n    \"access_mode\": \"open\",\n    \"has_unread\": false,"));
  // Only "json" exactly selects JSON.
  ASSERT_FALSE(runChannelList(taskEnv(), {"JSON", false, false}));
  EXPECT_THAT(out.str(), StartsWith("ID "));

  // An answer without "channels" is not an error: JSON output prints null, and the table prints
  // its header alone, with columns only as wide as their titles.
  server.On("GET", "/api/channels", Reply::JSON(200, {{"total", 0}}));
  ASSERT_FALSE(runChannelList(taskEnv(), {"json", false, false}));
  EXPECT_EQ(out.str(), "null\n");
  ASSERT_FALSE(runChannelList(taskEnv(), {"table", false, false}));
  EXPECT_EQ(out.str(), "ID  NAME  ACCESS  MEMBER  UNREAD  ARCHIVED\n");
}

TEST_F(ChannelManageTest, MemberListJSONIsTheWholeAnswer) {
  ASSERT_FALSE(runChannelMemberList(taskEnv(), {kCh, "json", false}));
  // Unlike the channel list, the member list keeps the surrounding object in JSON, and ids appear
  // in full where the table would shorten them.
  Json printed = Json::parse(out.str());
  EXPECT_EQ(printed["members"].size(), 3u);
  EXPECT_EQ(printed["members"][0]["user_id"], "u-0123456789");
}

TEST_F(ChannelManageTest, FlagChecksFailBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::function<Error(const CommandEnv&)> run;
    std::string message;
  };
  // An empty name does not count as a change, so an update holding nothing else is refused; an
  // empty slug would count, as the "update clearing the slug" case shows. Update accepts only open
  // or invite as access mode, where create takes other values too.
  for (const Case& c : std::vector<Case>{
           {"create without a name", [](const CommandEnv& e) { return runChannelCreate(e, {}); }, "--name is required"},
           {"update with a bad access mode",
            [](const CommandEnv& e) { return runChannelUpdate(e, {kCh, "secret", "x", std::nullopt, ""}); },
            "--access-mode must be open or invite"},
           {"update with only an empty name",
            [](const CommandEnv& e) { return runChannelUpdate(e, {kCh, "", "", std::nullopt, ""}); },
            "provide at least one field to update"},
           {"member add without user", [](const CommandEnv& e) { return runChannelMemberAdd(e, {kCh, "", "member"}); },
            "--user-id is required"},
           {"member remove without user", [](const CommandEnv& e) { return runChannelMemberRemove(e, {kCh, "", ""}); },
            "--user-id is required"},
       }) {
    SCOPED_TRACE(c.name);
    CommandEnv e = taskEnv();
    // A function that asked for a client before checking its flags would return this error, so the
    // exact message below proves that the check comes first.
    e.newClient = []() -> Result<std::shared_ptr<APIClient>> { return Fail(NewError("no client expected")); };
    EXPECT_EQ(c.run(e).Message(), c.message);
    EXPECT_EQ(out.str(), "");
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(ChannelManageTest, FailuresAreWrappedAndKeepTheirExitCode) {
  struct Case {
    const char* name;
    std::function<Error(const CommandEnv&)> run;
    std::string prefix;
  };
  // Each prefix names the action that failed. Arguments here are valid enough to pass the flag
  // checks, so the failure has to come from the server.
  const std::vector<Case> cases = {
      {"list", [](const CommandEnv& e) { return runChannelList(e, {}); }, "list channels: "},
      {"create", [](const CommandEnv& e) { return runChannelCreate(e, {"Ops", std::nullopt, "", "open"}); },
       "create channel: "},
      {"update", [](const CommandEnv& e) { return runChannelUpdate(e, {"x", "", "n", std::nullopt, ""}); },
       "update channel: "},
      {"archive", [](const CommandEnv& e) { return runChannelArchive(e, {"x"}); }, "archive channel: "},
      {"unarchive", [](const CommandEnv& e) { return runChannelUnarchive(e, {"x"}); }, "unarchive channel: "},
      {"member list", [](const CommandEnv& e) { return runChannelMemberList(e, {"x", "table", false}); },
       "list members: "},
      {"member add", [](const CommandEnv& e) { return runChannelMemberAdd(e, {"x", "u", "member"}); }, "add member: "},
      {"member remove", [](const CommandEnv& e) { return runChannelMemberRemove(e, {"x", "u", ""}); },
       "remove member: "},
  };
  // Like the exit codes for 401 and 400, 403 gives 3 and 422 gives 5. A 500 has no code of its own
  // and gives 1.
  for (auto [status, code] : std::vector<std::pair<int, int>>{{404, 4}, {403, 3}, {422, 5}, {500, 1}}) {
    server.On("GET", "/api/channels", Reply::JSON(status, {{"error", "no"}}));
    server.On("POST", "/api/channels", Reply::JSON(status, {{"error", "no"}}));
    server.On("GET", "/api/channels/" + kCh + "/members", Reply::JSON(status, {{"error", "no"}}));
    // The catch-all alone would not do: the list and create paths have no further element after
    // "channels", so they have routes of their own, replaced above.
    server.On("", "/api/channels/*", Reply::JSON(status, {{"error", "no"}}));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(status));
      Error failure = c.run(taskEnv());
      EXPECT_THAT(failure.Message(), StartsWith(c.prefix));
      EXPECT_EQ(ExitCodeFor(failure), code);
      EXPECT_EQ(out.str(), "");
    }
  }
  // The address is read while the server is running and used after it stops, so connecting fails.
  // That must give exit code 2, apart from the codes for refusals by a server that did answer.
  testsupport::FakeServer gone;
  std::string url = gone.URL();
  gone.Stop();
  CommandEnv e = taskEnv();
  // Builds a real client for the dead address. The url is captured by value, while this is needed
  // for home.env.
  e.newClient = [url, this]() -> Result<std::shared_ptr<APIClient>> {
    return NewAPIClient(url, "ws-1", "tvt_task_token", home.env);
  };
  for (const Case& c : cases) EXPECT_EQ(ExitCodeFor(c.run(e)), 2) << c.name;
}

// Ids go into the path escaped, so a typed id cannot reach another route: "a/b c?d" becomes
// a%2Fb%20c%3Fd. A lone ".." is a step up in a path even though its characters need no escaping,
// so its dots are encoded too. In "../../issues/1" encoding the slashes is enough, as what remains
// is one element that is not "..".
TEST_F(ChannelManageTest, IdsStayOnePathElement) {
  ASSERT_FALSE(runChannelArchive(taskEnv(), {"a/b c?d"}));
  EXPECT_EQ(server.Requests().back().target, "/api/channels/a%2Fb%20c%3Fd/archive");
  ASSERT_FALSE(runChannelUpdate(taskEnv(), {"..", "", "n", std::nullopt, ""}));
  EXPECT_EQ(server.Requests().back().target, "/api/channels/%2E%2E");
  ASSERT_FALSE(runChannelMemberRemove(taskEnv(), {kCh, "../../issues/1", ""}));
  EXPECT_EQ(server.Requests().back().target, "/api/channels/" + kCh + "/members/..%2F..%2Fissues%2F1");
  // What the user typed is what the confirmation names.
  EXPECT_EQ(out.str(), "Removed user ../../issues/1 from channel " + kCh + "\n");
}

}  // namespace
}  // namespace tavix::cli
