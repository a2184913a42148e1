/*
 * Checks the autopilot commands by calling their run functions with filled option structs, so no
 * command line is parsed. The fixture registers replies on a fake server; a test then runs a
 * command and compares the printed text, the error message or the recorded request. Bodies and
 * tables are compared as exact strings, which makes key order, number spelling and column padding
 * part of what is checked. env() is called for each command, and checks on out expect the text of
 * the latest command alone. Tests for rejected input also confirm that no changing request was
 * sent.
 */
#include "cmd/autopilot/manage.h"

#include <gmock/gmock.h>

#include "cmd/autopilot/triggers.h"
#include "cli/issue_kit.h"

namespace tavix::cli {
namespace {

using namespace tavix::cmd;

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::IssueKit;
using testsupport::Reply;

// The two autopilot ids differ from their first character, so a short prefix such as "a0a0"
// matches exactly one of them.
constexpr const char* kPilot = "a0a0a0a0-1111-2222-3333-444444444444";
constexpr const char* kOther = "b0b0b0b0-1111-2222-3333-444444444444";
constexpr const char* kBot = "c0c0c0c0-0000-0000-0000-000000000001";
constexpr const char* kProject = "d0d0d0d0-0000-0000-0000-000000000001";

// One record shared by the list, get, create and update replies, so the values expected in the
// tables and messages below come from here.
Json pilot() {
  return {{"id", kPilot},          {"title", "Nightly"},     {"status", "active"},
          {"execution_mode", "run_only"}, {"assignee_id", kBot}, {"last_run_at", "2024-05-01T00:00:00Z"}};
}

class AutopilotTest : public IssueKit {
 protected:
  void SetUp() override {
    // The second autopilot has just an id and a title, which gives the table a row with blank
    // cells. The "extra" key is there to be dropped from the JSON output.
    server.On("GET", "/api/autopilots",
              Reply::JSON(200, {{"autopilots", Json::array({pilot(), {{"id", kOther}, {"title", "Weekly"}}})},
                                {"total", 2},
                                {"extra", true}}));
    server.On("GET", path, Reply::JSON(200, {{"autopilot", pilot()}, {"triggers", Json::array()}}));
    // The names overlap on purpose. "o" occurs in both Bot and Robot and is ambiguous, while "bot"
    // also occurs in Robot but must pick Bot, the exact match apart from case.
    server.On("GET", "/api/agents",
              Reply::JSON(200, Json::array({{{"id", kBot}, {"name", "Bot"}}, {{"id", "r"}, {"name", "Robot"}}})));
    server.On("GET", "/api/projects", Reply::JSON(200, {{"projects", Json::array({{{"id", kProject}, {"title", "P"}}})}}));
    server.On("GET", "/api/workspaces/ws-1/members",
              Reply::JSON(200, Json::array({{{"user_id", "u-1"}, {"name", "Alice"}}, {{"user_id", "u-2"}, {"name", "Bob"}}})));
    server.On("POST", "/api/autopilots", Reply::JSON(201, pilot()));
    server.On("PATCH", path, Reply::JSON(200, pilot()));
    server.On("DELETE", path, Reply::Status(204));
    server.On("POST", path + "/trigger", Reply::JSON(200, {{"id", "run-1"}, {"status", "queued"}}));
  }
  // A valid starting point with the three required fields. Cases change one aspect of it, so an
  // error can be traced to that change.
  AutopilotCreateOptions create() {
    AutopilotCreateOptions o;
    o.Title = "Nightly";
    o.Agent = "bot";
    o.Mode = "run_only";
    return o;
  }
  // Returns the newest matching request, since earlier cases in a loop leave theirs behind. With
  // none recorded, the marker text fails the comparison readably.
  std::string lastBody(const char* method, const std::string& p) {
    auto r = requests(method, p);
    return r.empty() ? "<none>" : r.back().body;
  }
  const std::string path = std::string("/api/autopilots/") + kPilot;
};

TEST_F(AutopilotTest, CreateBodies) {
  // An option that was set is sent even when empty, as the priority case shows, while an unset one
  // is left out. In the last case "d0d0" resolves to kProject, and "alice" and "@Alice" both name
  // u-1, so three subscribers become two entries in first-seen order. The title template is sent
  // as written, not expanded.
  struct Case {
    std::function<void(AutopilotCreateOptions&)> set;
    std::string body;
  } cases[] = {
      {[](auto&) {}, std::string(R"({"assignee_id":")") + kBot + R"(","execution_mode":"run_only","title":"Nightly"})"},
      {[](auto& o) { o.Priority = ""; o.Description = "do it"; },
       std::string(R"({"assignee_id":")") + kBot + R"(","description":"do it","execution_mode":"run_only","priority":"","title":"Nightly"})"},
      {[](auto& o) { o.Project = "d0d0"; o.IssueTitleTemplate = "{{date}}"; o.Subscribers = {"alice", "@Alice", "bob"}; },
       std::string(R"({"assignee_id":")") + kBot + R"(","execution_mode":"run_only","issue_title_template":"{{date}}","project_id":")" +
           kProject +
           R"(","subscribers":[{"user_id":"u-1","user_type":"member"},{"user_id":"u-2","user_type":"member"}],"title":"Nightly"})"},
  };
  for (const auto& c : cases) {
    auto o = create();
    c.set(o);
    // An Error tests true when something failed, so ASSERT_FALSE here means the command succeeded.
    ASSERT_FALSE(runAutopilotCreate(env(), o));
    EXPECT_EQ(lastBody("POST", "/api/autopilots"), c.body);
  }
  auto o = create();
  o.Output = "table";
  ASSERT_FALSE(runAutopilotCreate(env(), o));
  EXPECT_EQ(out.str(), std::string("Autopilot created: Nightly (") + kPilot + ")\n");
}

TEST_F(AutopilotTest, CreateChecks) {
  // The expected text is matched as a prefix, because some messages go on with details, such as
  // the candidates or the cause of a failed lookup.
  struct Case {
    std::function<void(AutopilotCreateOptions&)> set;
    const char* want;
  } cases[] = {
      {[](auto& o) { o.Title = ""; }, "--title is required"},
      {[](auto& o) { o.Agent = ""; }, "--agent is required (agent name or ID)"},
      {[](auto& o) { o.Mode = ""; }, "--mode is required (create_issue or run_only)"},
      {[](auto& o) { o.Mode = "Run_Only"; }, "--mode must be create_issue or run_only"},
      {[](auto& o) { o.Agent = "o"; }, "resolve agent: ambiguous agent \"o\""},
      {[](auto& o) { o.Project = "zz"; }, "resolve project: "},
      {[](auto& o) { o.Subscribers = {" "}; }, "--subscriber cannot be empty"},
      {[](auto& o) { o.Subscribers = {"nobody"}; }, "resolve subscriber \"nobody\": no member found matching"},
  };
  for (const auto& c : cases) {
    auto o = create();
    c.set(o);
    Error err = runAutopilotCreate(env(), o);
    ASSERT_TRUE(err) << c.want;
    EXPECT_THAT(err.Message(), StartsWith(c.want));
  }
  // Names are looked up before the create, so other requests may have been made; the create itself
  // must not be.
  EXPECT_TRUE(requests("POST", "/api/autopilots").empty());
}

TEST_F(AutopilotTest, UpdateBodies) {
  // The body holds just the fields being changed. A new agent brings "assignee_type" with it,
  // which the create body does not carry. "bob" and "Bob" are the same member and give one entry.
  struct Case {
    std::function<void(AutopilotUpdateOptions&)> set;
    std::string body;
  } cases[] = {
      {[](auto& o) { o.Project = ""; }, R"({"project_id":null})"},
      {[](auto& o) { o.ClearSubscribers = true; }, R"({"subscribers":[]})"},
      {[](auto& o) { o.Agent = "Bot"; o.Status = "paused"; },
       std::string(R"({"assignee_id":")") + kBot + R"(","assignee_type":"agent","status":"paused"})"},
      {[](auto& o) { o.Subscribers = {"bob", "Bob"}; o.Mode = "create_issue"; },
       R"({"execution_mode":"create_issue","subscribers":[{"user_id":"u-2","user_type":"member"}]})"},
  };
  for (const auto& c : cases) {
    AutopilotUpdateOptions o;
    // A prefix, so the PATCH arriving at the full path also shows that the id was resolved.
    o.ID = "a0a0";
    c.set(o);
    ASSERT_FALSE(runAutopilotUpdate(env(), o));
    EXPECT_EQ(lastBody("PATCH", path), c.body);
  }
  // Unlike the create checks, these compare the whole message.
  struct Bad {
    std::function<void(AutopilotUpdateOptions&)> set;
    const char* want;
  } bad[] = {
      {[](auto&) {}, "no fields to update; use flags like --title, --description, --agent, --status, --mode, etc."},
      {[](auto& o) { o.Mode = "Run_Only"; }, "--mode must be create_issue or run_only"},
      {[](auto& o) { o.ClearSubscribers = true; o.Subscribers = {"bob"}; },
       "--subscriber and --clear-subscribers are mutually exclusive"},
  };
  // The cases above have already sent PATCH requests, so the test compares counts instead of
  // expecting none.
  std::size_t patches = requests("PATCH", path).size();
  for (const auto& c : bad) {
    AutopilotUpdateOptions o;
    o.ID = kPilot;
    c.set(o);
    Error err = runAutopilotUpdate(env(), o);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
  }
  EXPECT_EQ(requests("PATCH", path).size(), patches);
}

TEST_F(AutopilotTest, ListAndGet) {
  // A format the list command does not know falls back to the table. Ids are cut to eight
  // characters there, and the assignee id is shown as the agent's name.
  ASSERT_FALSE(runAutopilotList(env(), {"", "yaml", false}));
  EXPECT_EQ(out.str(),
            "ID        TITLE    STATUS  MODE      ASSIGNEE  LAST_RUN\n"
            "a0a0a0a0  Nightly  active  run_only  Bot       2024-05-01T00:00:00Z\n"
            "b0b0b0b0  Weekly                               \n");
  EXPECT_EQ(requests("GET", "/api/autopilots").back().raw_query, "");
  // The space in the status must be encoded in the query, where it becomes '+'.
  ASSERT_FALSE(runAutopilotList(env(), {"paused now", "json", false}));
  EXPECT_EQ(requests("GET", "/api/autopilots").back().raw_query, "status=paused+now");
  Json printed = Json::parse(out.str());
  // Two keys remain, "autopilots" and "total"; the server's "extra" is gone.
  EXPECT_EQ(printed.size(), 2u);
  EXPECT_EQ(printed["total"], 2);
  // Offset 4 comes after the brace, the newline and two spaces of indent, so this key is the first
  // in the object.
  EXPECT_EQ(out.str().find("\"autopilots\""), 4u);  // first

  // A reply without either key must still print both, with null for the list and 0 for the total.
  server.On("GET", "/api/autopilots", Reply::JSON(200, Json::object()));
  ASSERT_FALSE(runAutopilotList(env(), {"", "json", false}));
  EXPECT_EQ(out.str(), "{\n  \"autopilots\": null,\n  \"total\": 0\n}\n");

  ASSERT_FALSE(runAutopilotGet(env(), {kPilot, "table"}));
  EXPECT_EQ(out.str(),
            "ID                                    TITLE    STATUS  MODE      ASSIGNEE  LAST_RUN\n"
            "a0a0a0a0-1111-2222-3333-444444444444  Nightly  active  run_only  Bot       2024-05-01T00:00:00Z\n");
  // Format names are case-sensitive. Here the unknown "TABLE" falls back to JSON, the opposite of
  // the list command's fallback.
  ASSERT_FALSE(runAutopilotGet(env(), {kPilot, "TABLE"}));
  EXPECT_THAT(out.str(), StartsWith("{\n  \"autopilot\": {"));
}

TEST_F(AutopilotTest, PrefixesResolveAndDeleteNamesWhatWentAway) {
  // Resolving the prefix fetches the list, so the title is known and can be named in the message.
  ASSERT_FALSE(runAutopilotDelete(env(), {"a0a0", ""}));
  EXPECT_EQ(out.str(), "Autopilot Nightly deleted.\n");
  EXPECT_EQ(requests("GET", "/api/autopilots").back().raw_query, "limit=50&workspace_id=ws-1");
  // A full id needs no lookup, so the message has just the id to show.
  ASSERT_FALSE(runAutopilotDelete(env(), {kPilot, ""}));
  EXPECT_EQ(out.str(), std::string("Autopilot ") + kPilot + " deleted.\n");
  // Both deletes, by prefix and by full id, reached the same path.
  EXPECT_EQ(requests("DELETE", path).size(), 2u);
  Error err = runAutopilotDelete(env(), {"ffff", ""});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("resolve autopilot: no autopilot found matching id prefix \"ffff\""));
  // Get resolves short ids the same way as delete, and neither autopilot's id starts with "0".
  err = runAutopilotGet(env(), {"0", "json"});
  EXPECT_THAT(err.Message(), StartsWith("resolve autopilot: "));
}

TEST_F(AutopilotTest, TriggerBodies) {
  // Written to the working directory, where the relative name "p.json" is looked up.
  std::string file = writeWorkFile("p.json", "{\"n\": 1.10}\n");
  // With no input the body is null. Variables split at the first '=', so "a=b=c" gives a the value
  // "b=c"; keys are trimmed, and a later "a=z" replaces the earlier a. Payload keys come out
  // sorted, but numbers keep their spelling: 1.0 stays 1.0, and 12345678901234567890, too large
  // for a signed 64-bit integer, loses no digits.
  struct Case {
    std::function<void(AutopilotTriggerOptions&)> set;
    const char* body;
  } cases[] = {
      {[](auto&) {}, "null"},
      {[](auto& o) { o.Payload = ""; }, R"({"trigger_payload":""})"},
      {[](auto& o) { o.Vars = {"a=b=c", " k =", "a=z"}; }, R"({"variables":{"a":"z","k":""}})"},
      {[](auto& o) { o.Vars = {"a=b=c"}; }, R"({"variables":{"a":"b=c"}})"},
      {[](auto& o) { o.PayloadJSON = R"({"z":[1.0,12345678901234567890],"a":null})"; },
       R"({"trigger_payload":{"a":null,"z":[1.0,12345678901234567890]}})"},
      {[](auto& o) { o.PayloadFile = "p.json"; }, R"({"trigger_payload":{"n":1.10}})"},
  };
  for (const auto& c : cases) {
    AutopilotTriggerOptions o;
    o.ID = kPilot;
    c.set(o);
    ASSERT_FALSE(runAutopilotTrigger(env(), o));
    EXPECT_EQ(lastBody("POST", path + "/trigger"), c.body);
  }
  AutopilotTriggerOptions o;
  o.ID = kPilot;
  o.Output = "table";
  ASSERT_FALSE(runAutopilotTrigger(env(), o));
  EXPECT_EQ(out.str(), "Autopilot triggered: run run-1 (status: queued)\n");
}

TEST_F(AutopilotTest, TriggerChecks) {
  // File "f" is not created, yet the conflict is what gets reported, so the flags are compared
  // before any file is read. "{} {}" fails because a second value follows the first. The key in "
  // =v" is empty once trimmed, which is refused, whereas an empty value is allowed.
  struct Case {
    std::function<void(AutopilotTriggerOptions&)> set;
    const char* want;
  } cases[] = {
      {[](auto& o) { o.Payload = "x"; o.PayloadJSON = "{}"; },
       "--payload is mutually exclusive with --payload-json and --payload-file"},
      {[](auto& o) { o.PayloadJSON = "{}"; o.PayloadFile = "f"; }, "--payload-json and --payload-file are mutually exclusive"},
      {[](auto& o) { o.PayloadJSON = "   "; }, "--payload-json: payload JSON cannot be empty"},
      {[](auto& o) { o.PayloadJSON = "{} {}"; }, "--payload-json: invalid JSON"},
      {[](auto& o) { o.PayloadFile = "none.json"; }, "read --payload-file: "},
      {[](auto& o) { o.Vars = {"novalue"}; }, "--var must use key=value"},
      {[](auto& o) { o.Vars = {" =v"}; }, "--var must use key=value"},
  };
  for (const auto& c : cases) {
    AutopilotTriggerOptions o;
    o.ID = kPilot;
    c.set(o);
    Error err = runAutopilotTrigger(env(), o);
    ASSERT_TRUE(err) << c.want;
    EXPECT_THAT(err.Message(), StartsWith(c.want));
  }
  // None of the rejected inputs may have started a run.
  EXPECT_TRUE(requests("POST", path + "/trigger").empty());
}

TEST_F(AutopilotTest, Runs) {
  server.On("GET", path + "/runs",
            Reply::JSON(200, {{"runs", Json::array({{{"id", "r1"}, {"source", "manual"}, {"status", "done"},
                                                    {"issue_id", "i1"}, {"triggered_at", "t0"}, {"completed_at", "t1"}}})},
                              {"total", 1}}));
  // The offset of 0 is left out of the query, so "limit=20" stands alone.
  ASSERT_FALSE(runAutopilotRuns(env(), {kPilot, 20, 0, "table"}));
  EXPECT_EQ(out.str(), "ID  SOURCE  STATUS  ISSUE  TRIGGERED_AT  COMPLETED_AT\n"
                       "r1  manual  done    i1     t0            t1\n");
  EXPECT_EQ(requests("GET", path + "/runs").back().raw_query, "limit=20");
  ASSERT_FALSE(runAutopilotRuns(env(), {kPilot, 0, 0, "json"}));
  // Compares the whole target, because an empty query string alone would not reveal a stray '?'
  // after the path.
  EXPECT_EQ(requests("GET", path + "/runs").back().target, path + "/runs");
  EXPECT_THAT(out.str(), StartsWith("{\n  \"runs\": ["));
  ASSERT_FALSE(runAutopilotRuns(env(), {kPilot, 5, 10, "json"}));
  EXPECT_EQ(requests("GET", path + "/runs").back().raw_query, "limit=5&offset=10");
}

}  // namespace
}  // namespace tavix::cli
