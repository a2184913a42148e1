/*
 * Calls the run functions of the runtime verbs directly with filled option records, skipping flag
 * parsing, against a server whose answers each test sets by method and path. The tests check the
 * printed text, the request bodies and the wording of errors. They compare out and err with the
 * text of the latest run alone, so each run has to start with empty buffers. Running a verb with
 * offline() shows the order of its checks: an option error that still appears there was found
 * before the client was made. Profile path pins are the exception to the server traffic, being
 * kept in the local CLI configuration.
 */
#include "cmd/runtime/profile.h"
#include "cmd/runtime/records.h"

#include <gmock/gmock.h>

#include <fstream>

#include "cli/config_file.h"
#include "cli/errors.h"
#include "cli/issue_kit.h"

namespace tavix::cli {
namespace {

using namespace tavix::cmd;

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::IssueKit;
using testsupport::Reply;
using namespace std::chrono_literals;

// Adds to the shared fixture an environment that cannot make a client and a shortcut to the last
// request body.
class RuntimeCommandTest : public IssueKit {
 protected:
  // Only the client factory is replaced; the rest is the usual environment, so the "not signed in"
  // error comes from the moment a verb asks for its client.
  CommandEnv offline() {
    CommandEnv e = env();
    e.newClient = []() -> Result<std::shared_ptr<APIClient>> { return Fail(NewError("not signed in")); };
    return e;
  }
  std::string lastBody(const std::string& method, const std::string& path) {
    auto r = requests(method, path);
    return r.empty() ? "<none>" : r.back().body;
  }
};

// Table cells must cope with whatever the server sends: a null or absent field becomes a blank
// cell, and the escape byte in the first name is printed as the visible text \x1b so that it
// cannot colour the terminal. The column width counts the escaped form.
TEST_F(RuntimeCommandTest, ListUsageAndActivityTablesAndJSON) {
  server.On("GET", "/api/runtimes",
            Reply::JSON(200, Json::parse(R"([{"id":"r1","name":"Mac \u001b[31mred","runtime_mode":"local",
                "provider":"claude","status":"online","last_seen_at":"2026-01-01T00:00:00Z","extra":1},
                {"id":"r2","name":null}])")));
  ASSERT_FALSE(runRuntimeList(env(), {"table"}));
  EXPECT_EQ(out.str(),
            "ID  NAME             MODE   PROVIDER  STATUS  LAST_SEEN\n"
            "r1  Mac \\x1b[31mred  local  claude    online  2026-01-01T00:00:00Z\n"
            "r2                                            \n");
  ASSERT_FALSE(runRuntimeList(env(), {"json"}));
  // JSON output passes on keys the table does not know.
  EXPECT_EQ(Json::parse(out.str())[0]["extra"], 1);

  // The table and JSON print numbers differently: 1500000 becomes 1.5e+06 in a cell but keeps its
  // digits in JSON. A boolean in a number column is printed as it is.
  server.On("GET", "/api/runtimes/r1/usage",
            Reply::JSON(200, Json::parse(R"([{"date":"2026-01-01","provider":"claude","model":"m",
                "input_tokens":1500000,"output_tokens":20,"cache_read_tokens":0,"cache_write_tokens":true}])")));
  // 365 is the highest accepted value. It travels in the query string, while the server answer is
  // registered by path alone.
  ASSERT_FALSE(runRuntimeUsage(env(), {"r1", 365, "table"}));
  EXPECT_EQ(server.Requests().back().target, "/api/runtimes/r1/usage?days=365");
  EXPECT_EQ(out.str(),
            "DATE        PROVIDER  MODEL  INPUT_TOKENS  OUTPUT_TOKENS  CACHE_READ  CACHE_WRITE\n"
            "2026-01-01  claude    m      1.5e+06       20             0           true\n");
  ASSERT_FALSE(runRuntimeUsage(env(), {"r1", 90, "json"}));
  EXPECT_THAT(out.str(), HasSubstr("\"input_tokens\": 1500000"));

  server.On("GET", "/api/runtimes/r1/activity", Reply::JSON(200, Json::parse(R"([{"hour":"09","count":3}])")));
  ASSERT_FALSE(runRuntimeActivity(env(), {"r1", "table"}));
  EXPECT_EQ(out.str(), "HOUR  COUNT\n09    3\n");

  // The added prefix names the failed step, and the HTTPError must stay reachable underneath for
  // callers that look at the status.
  server.On("GET", "/api/runtimes/r9/activity", Reply::JSON(500, {{"error", "boom"}}));
  Error err = runRuntimeActivity(env(), {"r9", "table"});
  EXPECT_THAT(err.Message(), StartsWith("get runtime activity: "));
  EXPECT_NE(As<HTTPError>(err), nullptr);
  EXPECT_THAT(runRuntimeList(offline(), {"table"}).Message(), "not signed in");
}

TEST_F(RuntimeCommandTest, UsageDaysAreCheckedAfterTheClientAndBeforeAnyRequest) {
  // The values just outside the accepted range of 1 to 365, one on each side.
  for (long long days : {0LL, 366LL}) {
    EXPECT_EQ(runRuntimeUsage(env(), {"r1", days, "table"}).Message(), "--days must be between 1 and 365");
  }
  EXPECT_TRUE(server.Requests().empty());
  // The same bad value without a client reports the sign-in error, which fixes the order: client
  // first, then the range.
  EXPECT_EQ(runRuntimeUsage(offline(), {"r1", 0, "table"}).Message(), "not signed in");
}

TEST_F(RuntimeCommandTest, UpdateInitiatesAndWaits) {
  // The same pair of runs fixes the order here: a missing version is reported only once a client
  // exists.
  EXPECT_EQ(runRuntimeUpdate(env(), {"r1", "", false, "json"}).Message(), "--target-version is required");
  EXPECT_EQ(runRuntimeUpdate(offline(), {"r1", "", false, "json"}).Message(), "not signed in");
  server.On("POST", "/api/runtimes/r1/update", Reply::JSON(200, {{"id", "u1"}, {"status", "pending"}, {"note", "n"}}));
  ASSERT_FALSE(runRuntimeUpdate(env(), {"r1", "2.0.0", false, "table"}));
  EXPECT_EQ(lastBody("POST", "/api/runtimes/r1/update"), R"({"target_version":"2.0.0"})");
  EXPECT_EQ(out.str(), "Update initiated: u1 (status: pending)\n");
  ASSERT_FALSE(runRuntimeUpdate(env(), {"r1", "2.0.0", false, "json"}));
  EXPECT_EQ(Json::parse(out.str())["id"], "u1");

  // The two answers are served in turn, so the first poll finds the update running and the second
  // finds it completed.
  server.OnSequence("GET", "/api/runtimes/r1/update/u1",
                    {Reply::JSON(200, {{"status", "running"}}),
                     Reply::JSON(200, {{"status", "completed"}, {"output", "ok\n\x1b]0;x\x07"}})});
  sleeps.clear();
  ASSERT_FALSE(runRuntimeUpdate(env(), {"r1", "2.0.0", true, "text"}));
  // Two polls and two sleeps: the wait pauses before the first poll too, not just between polls.
  EXPECT_EQ(sleeps, (std::vector<Duration>{2s, 2s}));
  EXPECT_EQ(out.str(), "Update completed: ok\n\\x1b]0;x\\x07\n");  // program output reaches the terminal escaped

  // A failed update is a result, not an error of the command: the wait ended normally, so the verb
  // returns no error and tells the failure in its output.
  server.On("GET", "/api/runtimes/r1/update/u1", Reply::JSON(200, {{"status", "failed"}, {"error", "disk full"}}));
  ASSERT_FALSE(runRuntimeUpdate(env(), {"r1", "2.0.0", true, "json"}));
  // The printed object merges the answers: "status" and "error" come from the poll, replacing
  // "pending", while "note" was sent only by the first POST.
  Json last = Json::parse(out.str());
  EXPECT_EQ(last["status"], "failed");
  EXPECT_EQ(last["note"], "n");  // keys of earlier answers stay
  ASSERT_FALSE(runRuntimeUpdate(env(), {"r1", "2.0.0", true, "table"}));
  EXPECT_EQ(out.str(), "Update failed: disk full\n");

  // A status that never ends: the deadline stops the wait.
  server.On("GET", "/api/runtimes/r1/update/u1", Reply::JSON(200, {{"status", "running"}}));
  CommandEnv e = env();
  int polls = 0;
  // A true return tells the wait to stop. The first three calls return false and the fourth true,
  // so the loop ends after a few polls without real time passing, and the error names the last
  // status read.
  e.retrySleep = [&](const Context&, Duration) { return ++polls > 3; };
  EXPECT_EQ(runRuntimeUpdate(e, {"r1", "2.0.0", true, "json"}).Message(),
            "timed out waiting for update (last status: running)");

  // The prefix tells which half failed: here the update was started and the poll broke, while for
  // r3 the start itself is refused.
  server.On("GET", "/api/runtimes/r2/update/u1", Reply::JSON(404, {{"error", "gone"}}));
  server.On("POST", "/api/runtimes/r2/update", Reply::JSON(200, {{"id", "u1"}, {"status", "pending"}}));
  EXPECT_THAT(runRuntimeUpdate(env(), {"r2", "2", true, "json"}).Message(), StartsWith("get update status: "));
  server.On("POST", "/api/runtimes/r3/update", Reply::JSON(403, {{"error", "no"}}));
  EXPECT_THAT(runRuntimeUpdate(env(), {"r3", "2", false, "json"}).Message(), StartsWith("initiate update: "));
}

// The name is sent as typed, even when it is only spaces; the message treats a blank name as
// clearing.
TEST_F(RuntimeCommandTest, RenameSetsOrClears) {
  // One answer serves all table cases, with a custom name set throughout. The "cleared" wording
  // therefore follows the requested name, and only the name shown in it, "Mac claude", comes from
  // the answer.
  server.On("PATCH", "/api/runtimes/r1", Reply::JSON(200, {{"custom_name", "Desk"}, {"name", "Mac claude"}}));
  struct Case {
    std::string name;
    bool machine;
    std::string body, said;
  } cases[] = {
      {"Desk", false, R"({"custom_name":"Desk"})", "Runtime renamed to \"Desk\".\n"},
      {"Desk", true, R"({"custom_name":"Desk","apply_to_machine":true})", "Runtime renamed to \"Desk\".\n"},
      {"", false, R"({"custom_name":""})", "Custom name cleared; runtime is now \"Mac claude\".\n"},
      {"  ", false, R"({"custom_name":"  "})", "Custom name cleared; runtime is now \"Mac claude\".\n"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(runRuntimeRename(env(), {"r1", c.name, c.machine, "table"}));
    EXPECT_EQ(lastBody("PATCH", "/api/runtimes/r1"), c.body);
    // The confirmation goes to stderr, so stdout stays empty unless JSON is asked for.
    EXPECT_EQ(err.str(), c.said);
    EXPECT_EQ(out.str(), "");
  }
  ASSERT_FALSE(runRuntimeRename(env(), {"r1", "Desk", false, "json"}));
  EXPECT_EQ(Json::parse(out.str())["custom_name"], "Desk");
}

TEST_F(RuntimeCommandTest, DeleteAndTheActiveAgentsConflict) {
  // A 204 has no body, so the JSON printed below is made by the command from the ID it was given.
  server.On("DELETE", "/api/runtimes/plain", Reply::Status(204));
  ASSERT_FALSE(runRuntimeDelete(env(), {"plain", false, "table"}));
  EXPECT_EQ(err.str(), "Runtime plain deleted.\n");
  ASSERT_FALSE(runRuntimeDelete(env(), {"plain", false, "json"}));
  EXPECT_EQ(out.str(), "{\n  \"deleted\": true,\n  \"id\": \"plain\"\n}\n");

  // Four agents for the four label forms: ID alone gives "a1", both give "Bot (a2)", name alone
  // gives "Ghost", and the entry with neither is dropped from the message.
  const Json conflict = Json::parse(R"({"code":"runtime_has_active_agents","error":"busy","active_agents":[
      {"id":"a1","name":""},{"id":"a2","name":"Bot"},{"id":"","name":"Ghost"},{"id":"","name":""}]})");
  server.On("DELETE", "/api/runtimes/busy", Reply::JSON(409, conflict));
  Error refused = runRuntimeDelete(env(), {"busy", false, "table"});
  EXPECT_EQ(refused.Message(),
            "delete runtime: runtime has active agents bound to it (a1, Bot (a2), Ghost); archive or reassign them "
            "first, or rerun with --cascade to archive them and delete the runtime");
  // Without --cascade the refusal must end there, with no archiving request sent.
  EXPECT_TRUE(requests("POST", "/api/runtimes/busy/archive-agents-and-delete").empty());

  // The answer deliberately says deleted false and another ID: the JSON result must overwrite both
  // with true and the requested runtime.
  server.On("POST", "/api/runtimes/busy/archive-agents-and-delete",
            Reply::JSON(200, {{"agents_archived", 2}, {"deleted", false}, {"id", "other"}}));
  ASSERT_FALSE(runRuntimeDelete(env(), {"busy", true, "table"}));
  // Only agents with an ID can be sent, so Ghost appears in the refusal text but not in this list.
  EXPECT_EQ(lastBody("POST", "/api/runtimes/busy/archive-agents-and-delete"),
            R"({"expected_active_agent_ids":["a1","a2"]})");
  EXPECT_EQ(err.str(), "Runtime busy deleted; archived 2 agent(s).\n");
  ASSERT_FALSE(runRuntimeDelete(env(), {"busy", true, "json"}));
  Json result = Json::parse(out.str());
  EXPECT_EQ(result["id"], "busy");
  EXPECT_EQ(result["deleted"], true);

  // Conflicts that are not this one are plain failures, also with --cascade.
  struct Other {
    std::string path;
    Reply reply;
  } others[] = {
      {"/api/runtimes/o1", Reply::JSON(409, {{"code", "other"}, {"active_agents", {{{"id", "a"}}}}})},
      {"/api/runtimes/o2", Reply::JSON(409, {{"code", "runtime_has_active_agents"}, {"active_agents", Json::array()}})},
      {"/api/runtimes/o3", Reply::Text(409, "not json")},
      {"/api/runtimes/o4", Reply::Text(409, R"({"code":"runtime_has_active_agents","active_agents":[{"id":"a"}],"pad":")" +
                                                std::string(5000, 'x') + "\"}")},
      {"/api/runtimes/o5", Reply::JSON(500, {{"error", "down"}})},
  };
  for (Other& o : others) {
    server.On("DELETE", o.path, o.reply);
    Error e = runRuntimeDelete(env(), {o.path.substr(o.path.rfind('/') + 1), true, "table"});
    EXPECT_THAT(e.Message(), StartsWith("delete runtime: ")) << o.path;
    EXPECT_NE(As<HTTPError>(e), nullptr) << o.path;
  }
  // The first call meets the right conflict and the cascade starts, but its own request is
  // refused; the separate prefix shows that the second step failed.
  server.On("DELETE", "/api/runtimes/c1", Reply::JSON(409, conflict));
  server.On("POST", "/api/runtimes/c1/archive-agents-and-delete", Reply::JSON(409, {{"error", "changed"}}));
  EXPECT_THAT(runRuntimeDelete(env(), {"c1", true, "table"}).Message(), StartsWith("cascade delete runtime: "));
}

TEST_F(RuntimeCommandTest, ProfileListCreateUpdateDelete) {
  const std::string base = "/api/workspaces/ws-1/runtime-profiles";
  // The server sends p2 before p1 and the table prints p1 first, so the rows are sorted instead of
  // following the answer.
  server.On("GET", base, Reply::JSON(200, Json::parse(R"({"runtime_profiles":[
      {"id":"p2","display_name":"b","protocol_family":"claude","command_name":"cl","enabled":true},
      {"id":"p1","display_name":"A","protocol_family":"codex","command_name":"cx","enabled":false}]})")));
  ASSERT_FALSE(runRuntimeProfileList(env(), {"table"}));
  EXPECT_EQ(out.str(),
            "ID  DISPLAY_NAME  PROTOCOL_FAMILY  COMMAND_NAME  ENABLED\n"
            "p1  A             codex            cx            false\n"
            "p2  b             claude           cl            true\n");
  ASSERT_FALSE(runRuntimeProfileList(env(), {"json"}));
  // Two elements mean that the inner array is printed; the wrapping object has a single key.
  EXPECT_EQ(Json::parse(out.str()).size(), 2u);
  EXPECT_THAT(runRuntimeProfileList(env(""), {"table"}).Message(), HasSubstr("workspace"));

  const std::vector<std::string> families = {"claude", "codex"};
  // A value of spaces counts as missing, but a family that is not blank is matched exactly:
  // neither "Claude" nor " claude" is folded or trimmed into "claude".
  struct Refusal {
    RuntimeProfileCreateOptions o;
    std::string message;
  } refusals[] = {
      {{" ", "cmd", "Name", "", "json", families}, "--protocol-family is required"},
      {{"claude", "", "Name", "", "json", families}, "--command-name is required"},
      {{"claude", "cmd", " ", "", "json", families}, "--display-name is required"},
      {{"Claude", "cmd", "Name", "", "json", families}, "invalid --protocol-family \"Claude\": must be one of claude, codex"},
      {{" claude", "cmd", "Name", "", "json", families}, "invalid --protocol-family \" claude\": must be one of claude, codex"},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(runRuntimeProfileCreate(offline(), r.o).Message(), r.message);  // before the client
  }
  // The display name keeps its outer spaces in the request and in the table. The empty description
  // is left out of the body, and fields absent from the answer become blank cells.
  server.On("POST", base, Reply::JSON(201, {{"id", "p3"}, {"display_name", " Named "}, {"enabled", true}}));
  ASSERT_FALSE(runRuntimeProfileCreate(env(), {"claude", "cl", " Named ", "", "table", families}));
  EXPECT_EQ(lastBody("POST", base), R"({"display_name":" Named ","protocol_family":"claude","command_name":"cl"})");
  EXPECT_EQ(out.str(), "ID  DISPLAY_NAME  PROTOCOL_FAMILY  COMMAND_NAME  ENABLED\np3   Named                                       true\n");
  ASSERT_FALSE(runRuntimeProfileCreate(env(), {"codex", "cx", "X", "about", "json", families}));
  EXPECT_EQ(lastBody("POST", base), R"({"display_name":"X","protocol_family":"codex","command_name":"cx","description":"about"})");
  EXPECT_EQ(Json::parse(out.str())["id"], "p3");

  // Only the ID is set, which does not count as a change. The refusal comes even offline, so it is
  // decided before a client is made.
  RuntimeProfileUpdateOptions none;
  none.ID = "p1";
  EXPECT_EQ(runRuntimeProfileUpdate(offline(), none).Message(),
            "no fields to update: pass at least one of --display-name, --command-name, --description, --enabled");
  server.On("PATCH", base + "/p1", Reply::JSON(200, {{"id", "p1"}}));
  RuntimeProfileUpdateOptions off = none;
  // False is a given value: the field counts as present and is the only one in the body.
  off.Enabled = false;
  ASSERT_FALSE(runRuntimeProfileUpdate(env(), off));
  EXPECT_EQ(lastBody("PATCH", base + "/p1"), R"({"enabled":false})");
  RuntimeProfileUpdateOptions blank = none;
  // An empty description is sent so that it can erase the old text, while the fields left unset do
  // not appear.
  blank.Description = "";
  blank.DisplayName = "New";
  ASSERT_FALSE(runRuntimeProfileUpdate(env(), blank));
  EXPECT_EQ(lastBody("PATCH", base + "/p1"), R"({"display_name":"New","description":""})");

  server.On("DELETE", base + "/p1", Reply::Status(204));
  ASSERT_FALSE(runRuntimeProfileDelete(env(), {"p1"}));
  EXPECT_EQ(out.str(), "Deleted runtime profile p1\n");
  // On a 409 the trimmed body becomes the reason. This one is blank after trimming, so the
  // standard sentence takes its place; p3 below shows its own text, and other statuses get the
  // ordinary prefix.
  server.On("DELETE", base + "/p2", Reply::Text(409, "  "));
  EXPECT_EQ(runRuntimeProfileDelete(env(), {"p2"}).Message(),
            "cannot delete runtime profile p2: profile still has active agents bound to it");
  server.On("DELETE", base + "/p3", Reply::Text(409, " agents a, b \n"));
  EXPECT_EQ(runRuntimeProfileDelete(env(), {"p3"}).Message(), "cannot delete runtime profile p3: agents a, b");
  server.On("DELETE", base + "/p4", Reply::JSON(500, {{"error", "x"}}));
  EXPECT_THAT(runRuntimeProfileDelete(env(), {"p4"}).Message(), StartsWith("delete runtime profile: "));
}

// Pins belong to one machine and one configuration profile, so setting and removing them must work
// without a request, as the last check confirms.
TEST_F(RuntimeCommandTest, ProfilePathPinsLiveInTheCLIConfiguration) {
  EXPECT_EQ(runRuntimeProfileSetPath(env(), {"p1", "  ", "", ""}).Message(), "--path is required");
  EXPECT_EQ(runRuntimeProfileSetPath(env(), {"p1", "bin/agent", "", ""}).Message(),
            "--path must be an absolute path, got \"bin/agent\"");
  // Outer spaces are trimmed before the path is checked and stored; otherwise this one would not
  // count as absolute.
  ASSERT_FALSE(runRuntimeProfileSetPath(env(), {"p1", "  /opt/agent  ", "dev", ""}));
  EXPECT_EQ(out.str(), "Pinned runtime profile p1 to /opt/agent on this machine.\nRestart the daemon for the change to take effect.\n");
  EXPECT_EQ(LoadCLIConfigForProfile(home.env, "dev")->ProfileCommandOverrides.at("p1"), "/opt/agent");
  // The pin was written under "dev", and the default profile must not see it.
  EXPECT_TRUE(LoadCLIConfigForProfile(home.env, "")->ProfileCommandOverrides.empty());

  // Removing a pin that does not exist succeeds with a notice, and without the restart hint, since
  // nothing changed.
  ASSERT_FALSE(runRuntimeProfileUnsetPath(env(), {"p9", "", "dev", ""}));
  EXPECT_EQ(out.str(), "No per-machine path override set for runtime profile p9.\n");
  ASSERT_FALSE(runRuntimeProfileUnsetPath(env(), {"p1", "", "dev", ""}));
  EXPECT_EQ(out.str(), "Removed per-machine path override for runtime profile p1.\nRestart the daemon for the change to take effect.\n");
  auto path = CLIConfigPathForProfile(home.env, "dev");
  ASSERT_TRUE(path);
  // Read as raw text because a parsed configuration looks the same with an empty map and with no
  // key; removing the last pin must take the key out of the file.
  std::ifstream file(*path);
  std::string text((std::istreambuf_iterator<char>(file)), {});
  EXPECT_THAT(text, ::testing::Not(HasSubstr("profile_command_overrides")));
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
}  // namespace tavix::cli
