/*
 * Calls the functions behind the agent commands directly with filled option structs, leaving out
 * flag parsing. A test registers replies on the fake server, runs a command with env(), then
 * compares the recorded request, the text in out, or the returned Error, which is false on
 * success. Replies and recorded requests last for a whole test, so a loop can check once at its
 * end that nothing was sent. By contrast, out is expected to hold just the latest command's
 * output, even where several run in a row.
 */
#include "cmd/agent/manage.h"

#include <gmock/gmock.h>

#include "cli/errors.h"
#include "cli/issue_kit.h"
#include "cli/exact_json.h"

namespace tavix::cli {
namespace {

using namespace tavix::cmd;

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::IssueKit;
using testsupport::Reply;

constexpr const char* kAgent = "a9b8c7d6-0000-0000-0000-000000000001";

// The record has no avatar_url or archived_at, so those table cells come out blank. The angle
// brackets in the description show where JSON output escapes and table output does not.
Json agentRecord() {
  return {{"id", kAgent}, {"name", "Bot"},         {"status", "idle"},
          {"runtime_mode", "local"}, {"visibility", "workspace"}, {"description", "Does <things>"}};
}

class AgentTest : public IssueKit {
 protected:
  void SetUp() override {
    server.On("POST", "/api/agents", Reply::JSON(201, agentRecord()));
    server.On("PUT", std::string("/api/agents/") + kAgent, Reply::JSON(200, agentRecord()));
    server.On("GET", std::string("/api/agents/") + kAgent, Reply::JSON(200, agentRecord()));
  }
  // Holds just the two required values, so a case that changes one option fails or passes because
  // of that option.
  AgentCreateOptions create() {
    AgentCreateOptions o;
    o.Name = "Bot";
    o.RuntimeID = "rt-1";
    return o;
  }
  std::string lastBody(const char* method, const std::string& path) {
    auto r = requests(method, path);
    return r.empty() ? "<none>" : r.back().body;
  }
};

TEST_F(AgentTest, CreateSendsOnlyWhatWasGivenAndKeepsTypedNumbers) {
  // An unset option is left out of the body, while an empty model is sent and an empty description
  // is dropped. A null custom_env becomes {}, but null custom_args and mcp_config stay null. The
  // runtime config is rewritten with sorted keys and its numbers as typed: b 0.10 then a with 23
  // digits comes out as a then b, digits unchanged. The MCP object keeps its inner spacing and key
  // order, with just the outer blanks trimmed.
  struct Case {
    const char* name;
    std::function<void(AgentCreateOptions&)> set;
    std::string stdinText;
    const char* body;
  } cases[] = {
      {"required only: the help defaults are not sent", [](auto&) {}, "",
       R"({"name":"Bot","runtime_id":"rt-1"})"},
      {"visibility and limit given", [](auto& o) { o.Visibility = "private"; o.MaxConcurrentTasks = 6; }, "",
       R"({"max_concurrent_tasks":6,"name":"Bot","runtime_id":"rt-1","visibility":"private"})"},
      {"empty description dropped, empty model sent", [](auto& o) { o.Description = ""; o.Model = ""; }, "",
       R"({"model":"","name":"Bot","runtime_id":"rt-1"})"},
      {"blank name accepted", [](auto& o) { o.Name = "   "; o.ThinkingLevel = "high"; }, "",
       R"({"name":"   ","runtime_id":"rt-1","thinking_level":"high"})"},
      {"runtime config: keys sorted, numbers as typed",
       [](auto& o) { o.RuntimeConfig = R"({"b": 0.10, "a": 12345678901234567890123, "c": [1e2, -0.5]})"; }, "",
       R"({"name":"Bot","runtime_config":{"a":12345678901234567890123,"b":0.10,"c":[1e2,-0.5]},"runtime_id":"rt-1"})"},
      {"custom args null and list", [](auto& o) { o.CustomArgs = "null"; }, "",
       R"({"custom_args":null,"name":"Bot","runtime_id":"rt-1"})"},
      {"custom args empty list", [](auto& o) { o.CustomArgs = "[]"; }, "",
       R"({"custom_args":[],"name":"Bot","runtime_id":"rt-1"})"},
      {"custom env null is an empty map", [](auto& o) { o.CustomEnv.inlineText = "null"; }, "",
       R"({"custom_env":{},"name":"Bot","runtime_id":"rt-1"})"},
      {"custom env from stdin", [](auto& o) { o.CustomEnv.fromStdin = true; }, R"({"K":"v"})",
       R"({"custom_env":{"K":"v"},"name":"Bot","runtime_id":"rt-1"})"},
      {"mcp null clears", [](auto& o) { o.McpConfig.inlineText = " null "; }, "",
       R"({"mcp_config":null,"name":"Bot","runtime_id":"rt-1"})"},
      {"mcp object verbatim", [](auto& o) { o.McpConfig.inlineText = R"( {"z": 1.50, "a": {}} )"; }, "",
       R"({"mcp_config":{"z": 1.50, "a": {}},"name":"Bot","runtime_id":"rt-1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Options are rebuilt for each case, otherwise a field set by one case would show up in the
    // body of the next.
    AgentCreateOptions o = create();
    c.set(o);
    auto e = env();
    setStdin(c.stdinText);
    ASSERT_FALSE(runAgentCreate(e, o));
    EXPECT_EQ(lastBody("POST", "/api/agents"), c.body);
    // The comparison is exact, so adding a charset parameter to the header would fail here.
    EXPECT_EQ(requests("POST", "/api/agents").back().Header("Content-Type"), "application/json");
  }
}

TEST_F(AgentTest, CreateRefusesBadInputBeforeAnyRequest) {
  // The file exists and can be read but holds a single newline, which counts as empty. That
  // separates it from missing.json, which fails at the read.
  std::string envFile = writeWorkFile("env.json", "\n");
  // An option that was given but is empty is an error of its own and not the same as one left
  // unset: an empty file path is reported, as is an empty runtime config. Naming two sources for
  // the environment is refused even when both hold {}. Text after a complete value, as in "{} x",
  // makes the JSON invalid.
  struct Case {
    std::function<void(AgentCreateOptions&)> set;
    std::string stdinText;
    std::string want;
  } cases[] = {
      {[](auto& o) { o.Name = ""; }, "", "--name is required"},
      {[](auto& o) { o.RuntimeID = ""; }, "", "--runtime-id is required"},
      {[](auto& o) { o.RuntimeConfig = ""; }, "", "--runtime-config must be valid JSON: "},
      {[](auto& o) { o.RuntimeConfig = "{} x"; }, "", "--runtime-config must be valid JSON: "},
      {[](auto& o) { o.CustomArgs = ""; }, "", "--custom-args must be a valid JSON array of strings"},
      {[](auto& o) { o.CustomArgs = "[1]"; }, "", "--custom-args must be a valid JSON array of strings"},
      {[](auto& o) { o.CustomEnv.inlineText = R"({"K": 1})"; }, "",
       "--custom-env must be a valid JSON object of string keys and string values"},
      {[](auto& o) { o.CustomEnv.inlineText = " "; }, "", "--custom-env: empty input; pass '{}' to clear"},
      {[](auto& o) { o.CustomEnv.inlineText = "{}"; o.CustomEnv.fromStdin = true; }, "{}",
       "--custom-env, --custom-env-stdin, and --custom-env-file are mutually exclusive; pick one"},
      {[](auto& o) { o.CustomEnv.file = ""; }, "", "--custom-env-file: path must not be empty"},
      {[](auto& o) { o.CustomEnv.file = "env.json"; }, "",
       "--custom-env-file \"env.json\": empty contents; pass '{}' to clear"},
      {[](auto& o) { o.CustomEnv.file = "missing.json"; }, "", "read --custom-env-file: "},
      {[](auto& o) { o.CustomEnv.fromStdin = true; }, " \n", "--custom-env-stdin: empty input; pass '{}' to clear"},
      // One standard input for two readers: the environment takes it all.
      {[](auto& o) { o.CustomEnv.fromStdin = true; o.McpConfig.fromStdin = true; }, "{}",
       "--mcp-config-stdin: empty input; pass 'null' to clear"},
      {[](auto& o) { o.McpConfig.inlineText = "[]"; }, "", "--mcp-config must be a JSON object, or 'null' to clear"},
      {[](auto& o) { o.McpConfig.inlineText = "{"; }, "", "--mcp-config must be a valid JSON object, or 'null' to clear"},
      {[](auto& o) { o.McpConfig.inlineText = "   "; }, "",
       "--mcp-config: empty input; pass 'null' to clear or a JSON object to set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    AgentCreateOptions o = create();
    c.set(o);
    auto e = env();
    setStdin(c.stdinText);
    Error err = runAgentCreate(e, o);
    ASSERT_TRUE(err);
    // Only the start is compared, because several messages end in a colon followed by the parser's
    // or the system's own text.
    EXPECT_THAT(err.Message(), StartsWith(c.want));
  }
  // The request list covers the whole test, so this one check after the loop speaks for every case
  // above.
  EXPECT_TRUE(requests("POST", "/api/agents").empty());
}

// The two inputs fail in different places. The first is valid JSON with a number where a string is
// needed; the second has a trailing comma, so the parser itself stops. Neither message may quote
// the token from the input.
TEST_F(AgentTest, SecretValuesStayOutOfInputErrors) {
  AgentCreateOptions o = create();
  o.CustomEnv.inlineText = R"({"TOKEN": "sk-live-123", "N": 5})";
  Error err = runAgentCreate(env(), o);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::Not(HasSubstr("sk-live")));
  o = create();
  o.McpConfig.inlineText = R"({"token": "sk-live-123",})";
  err = runAgentCreate(env(), o);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::Not(HasSubstr("sk-live")));
}

// Values from the submitted environment are replaced by **** wherever the server's message repeats
// them. The key name stays, so "bad value sk-live-123 for TOKEN" reads "bad value **** for TOKEN"
// and still tells the user which entry was refused.
TEST_F(AgentTest, ServerEchoOfASecretIsScrubbedButKeepsItsKind) {
  server.On("POST", "/api/agents", Reply::JSON(422, {{"error", "bad value sk-live-123 for TOKEN"}}));
  AgentCreateOptions o = create();
  o.CustomEnv.inlineText = R"({"TOKEN": "sk-live-123"})";
  Error err = runAgentCreate(env(), o);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("create agent: POST /api/agents returned 422"));
  EXPECT_THAT(err.Message(), ::testing::Not(HasSubstr("sk-live")));
  EXPECT_THAT(err.Message(), HasSubstr("bad value **** for TOKEN"));
  // Scrubbing and wrapping must keep the HTTPError reachable with its status, because a plain text
  // error would lose the kind of failure that the caller needs to tell a 422 from other errors.
  ASSERT_NE(As<HTTPError>(err), nullptr);
  EXPECT_EQ(As<HTTPError>(err)->StatusCode, 422);
}

TEST_F(AgentTest, UpdateSendsEachGivenFlag) {
  std::string path = std::string("/api/agents/") + kAgent;
  // Being set is what counts, not being non-empty: an empty status and a limit of 0 are both sent.
  // A runtime config may be a bare number, and 1.000 keeps its zeros.
  struct Case {
    std::function<void(AgentUpdateOptions&)> set;
    const char* body;
  } cases[] = {
      {[](auto& o) { o.Status = ""; }, R"({"status":""})"},
      {[](auto& o) { o.MaxConcurrentTasks = 0; }, R"({"max_concurrent_tasks":0})"},
      {[](auto& o) { o.McpConfig.inlineText = "null"; }, R"({"mcp_config":null})"},
      {[](auto& o) { o.Model = ""; o.Name = "N"; o.RuntimeConfig = "1.000"; },
       R"({"model":"","name":"N","runtime_config":1.000})"},
  };
  for (const auto& c : cases) {
    AgentUpdateOptions o;
    o.ID = kAgent;
    c.set(o);
    ASSERT_FALSE(runAgentUpdate(env(), o));
    EXPECT_EQ(lastBody("PUT", path), c.body);
  }
  // The id selects the agent and is not a change, so an update with nothing else must stop before
  // any request. Its message also sends users to the separate command for environment variables.
  AgentUpdateOptions none;
  none.ID = kAgent;
  std::size_t before = server.Requests().size();
  Error err = runAgentUpdate(env(), none);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("no fields to update; use --name, --description"));
  EXPECT_THAT(err.Message(), HasSubstr("(env vars now live behind `tavix agent env set <id>`)"));
  EXPECT_EQ(server.Requests().size(), before);
}

// JSON is printed only for the exact lowercase "json". The other values tried here, "JSON",
// "yaml", "table" and "text", all give the one-line summary and no error.
TEST_F(AgentTest, MutationOutputs) {
  server.On("POST", std::string("/api/agents/") + kAgent + "/archive", Reply::JSON(200, agentRecord()));
  server.On("POST", std::string("/api/agents/") + kAgent + "/restore", Reply::JSON(200, agentRecord()));
  std::string line = std::string(" Bot (") + kAgent + ")\n";
  // The lambda is called on the spot, which lets one field of create() be changed inside the
  // argument list.
  ASSERT_FALSE(runAgentCreate(env(), [&] { auto o = create(); o.Output = "JSON"; return o; }()));
  EXPECT_EQ(out.str(), "Agent created:" + line);
  AgentUpdateOptions u;
  u.ID = kAgent;
  u.Name = "Bot";
  u.Output = "yaml";
  ASSERT_FALSE(runAgentUpdate(env(), u));
  EXPECT_EQ(out.str(), "Agent updated:" + line);
  ASSERT_FALSE(runAgentArchive(env(), {kAgent, "table"}));
  EXPECT_EQ(out.str(), "Agent archived:" + line);
  // Archiving has nothing to send, yet the body is the JSON text null and not an empty string.
  EXPECT_EQ(requests("POST", std::string("/api/agents/") + kAgent + "/archive").back().body, "null");
  ASSERT_FALSE(runAgentRestore(env(), {kAgent, "text"}));
  EXPECT_EQ(out.str(), "Agent restored:" + line);
  ASSERT_FALSE(runAgentRestore(env(), {kAgent, "json"}));
  EXPECT_EQ(out.str(), "{\n  \"description\": \"Does \\u003cthings\\u003e\",\n  \"id\": \"" +
                           std::string(kAgent) +
                           "\",\n  \"name\": \"Bot\",\n  \"runtime_mode\": \"local\",\n  \"status\": "
                           "\"idle\",\n  \"visibility\": \"workspace\"\n}\n");
}

TEST_F(AgentTest, ListGetAndTasksTables) {
  // The string "junk" is not an object, so the table skips it. The second record has no status or
  // runtime and gets blank cells, and its archived_at turns into "yes".
  server.On("GET", "/api/agents",
            Reply::JSON(200, Json::array({agentRecord(),
                                          {{"id", "a2"}, {"name", "Old"}, {"archived_at", "2024-01-01"}},
                                          "junk"})));
  ASSERT_FALSE(runAgentList(env(), {"table", true}));
  // Cells are padded to the widest entry plus two spaces, except the last. "local" therefore gets
  // four spaces to fill the seven letters of RUNTIME and the gap, and these remain at the end of
  // the line when ARCHIVED is blank.
  EXPECT_EQ(out.str(),
            "ID                                    NAME  STATUS  RUNTIME  ARCHIVED\n"
            "a9b8c7d6-0000-0000-0000-000000000001  Bot   idle    local    \n"
            "a2                                    Old                    yes\n");
  // Query keys are in sorted order, and include_archived appears only when it was asked for, as
  // the next call shows.
  EXPECT_EQ(requests("GET", "/api/agents").back().raw_query, "include_archived=true&workspace_id=ws-1");
  // A space and an ampersand in the workspace id must be encoded, or the text after & would be
  // read as a second parameter.
  ASSERT_FALSE(runAgentList(env("ws 1&x"), {"table", false}));
  EXPECT_EQ(requests("GET", "/api/agents").back().raw_query, "workspace_id=ws+1%26x");

  // A null list is not an error: JSON output repeats it as null, and the table prints its header
  // with no rows.
  server.On("GET", "/api/agents", Reply::JSON(200, nullptr));
  ASSERT_FALSE(runAgentList(env(), {"json", false}));
  EXPECT_EQ(out.str(), "null\n");
  ASSERT_FALSE(runAgentList(env(), {"table", false}));
  EXPECT_EQ(out.str(), "ID  NAME  STATUS  RUNTIME  ARCHIVED\n");

  ASSERT_FALSE(runAgentGet(env(), {kAgent, "table"}));
  // The blank AVATAR_URL cell still takes its full width of ten plus two, which keeps DESCRIPTION
  // aligned. Table text shows the angle brackets unescaped.
  EXPECT_EQ(out.str(),
            "ID                                    NAME  STATUS  RUNTIME  VISIBILITY  AVATAR_URL  DESCRIPTION\n"
            "a9b8c7d6-0000-0000-0000-000000000001  Bot   idle    local    workspace               Does <things>\n");

  // Fields without a column, such as n, are ignored by the table.
  server.On("GET", std::string("/api/agents/") + kAgent + "/tasks",
            Reply::JSON(200, Json::array({{{"id", "t1"}, {"issue_id", "i1"}, {"status", "done"},
                                           {"created_at", "2024-05-01T00:00:00Z"}, {"n", 1000000}}})));
  ASSERT_FALSE(runAgentTasks(env(), {kAgent, "table"}));
  EXPECT_EQ(out.str(), "ID  ISSUE_ID  STATUS  CREATED_AT\nt1  i1        done    2024-05-01T00:00:00Z\n");
}

TEST_F(AgentTest, ListNeedsAWorkspace) {
  auto e = env("");
  // The lookup is replaced by one that fails. Its message must come back with no command prefix in
  // front, and the list request must not be sent.
  e.requireWorkspaceID = [] () -> Result<std::string> {
    return Fail(NewError("workspace_id is required: use --workspace-id flag"));
  };
  Error err = runAgentList(e, {"table", false});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("workspace_id is required:"));
  EXPECT_TRUE(requests("GET", "/api/agents").empty());
}

// The slash, question mark, space and hash are percent-encoded, while the dots and equals sign
// stay. Left raw, the slash would split the id into two segments and the question mark would start
// a query.
TEST_F(AgentTest, IDsAreEscapedAsOnePathSegment) {
  server.On("GET", "/api/agents/*", Reply::JSON(200, agentRecord()));
  ASSERT_FALSE(runAgentGet(env(), {"../x?y=1 #", "json"}));
  auto all = server.Requests();
  ASSERT_FALSE(all.empty());
  // target is the text as sent and path is its decoded form, so the pair shows both that the id
  // was encoded and that it decodes to exactly what was typed.
  EXPECT_EQ(all.back().target, "/api/agents/..%2Fx%3Fy=1%20%23");
  EXPECT_EQ(all.back().path, "/api/agents/../x?y=1 #");
}

// Each command puts its own prefix before the HTTP error, so the message says which step failed.
// The final check on out makes sure that a failed command prints no partial result.
TEST_F(AgentTest, FailuresAreWrappedPerCommand) {
  server.On("GET", "/api/agents/*", Reply::JSON(404, {{"error", "not found"}}));
  server.On("POST", "/api/agents/*", Reply::JSON(403, {{"error", "no"}}));
  Error err = runAgentGet(env(), {"nope", "json"});
  EXPECT_THAT(err.Message(), StartsWith("get agent: GET /api/agents/nope returned 404"));
  EXPECT_THAT(runAgentTasks(env(), {"nope", "json"}).Message(), StartsWith("list agent tasks: "));
  EXPECT_THAT(runAgentArchive(env(), {"nope", "json"}).Message(), StartsWith("archive agent: "));
  EXPECT_THAT(runAgentRestore(env(), {"nope", "json"}).Message(), StartsWith("restore agent: "));
  EXPECT_EQ(out.str(), "");
}

class AvatarTest : public AgentTest {
 protected:
  // This override replaces the parent's SetUp, so the parent has to be called explicitly; without
  // it the agent routes that the avatar command reads and updates would have no replies.
  void SetUp() override {
    AgentTest::SetUp();
    serveUploads();
  }
};

TEST_F(AvatarTest, UploadsThenPointsTheAgentAtIt) {
  // A file of exactly kMaxAvatarBytes is accepted, so the limit is inclusive. The uppercase .PNG
  // shows that the extension is matched without regard to case.
  writeWorkFile("Face.PNG", std::string(kMaxAvatarBytes, 'x'));
  ASSERT_FALSE(runAgentAvatar(env(), {kAgent, "Face.PNG", "json"}));
  EXPECT_EQ(out.str(), "{\n  \"agent_id\": \"" + std::string(kAgent) +
                           "\",\n  \"avatar_url\": \"https://files.example/att-1\",\n  \"id\": \"att-1\"\n}\n");
  // The address in the update comes from the upload's reply, so the upload has to finish before
  // the agent is changed.
  EXPECT_EQ(lastBody("PUT", std::string("/api/agents/") + kAgent),
            R"({"avatar_url":"https://files.example/att-1"})");
  // Running the command again uploads the same file anew, which is why the id moves on to att-2.
  ASSERT_FALSE(runAgentAvatar(env(), {kAgent, "Face.PNG", "table"}));
  EXPECT_EQ(out.str(), "ID     AGENT_ID                              AVATAR_URL\n"
                       "att-2  a9b8c7d6-0000-0000-0000-000000000001  https://files.example/att-2\n");
}

TEST_F(AvatarTest, RefusesBadFilesAndMissingAgentsBeforeUploading) {
  // One byte over the limit: 5 * 1024 * 1024 + 1 is the 5242881 quoted in the expected message.
  writeWorkFile("big.png", std::string(kMaxAvatarBytes + 1, 'x'));
  writeWorkFile("noext", "x");
  // The dot belongs to the directory, so looking for the last dot in the whole path would wrongly
  // find an extension here.
  writeWorkFile("dir.d/plain", "x");
  writeWorkFile("ok.webp", "x");
  // The file used with this id is acceptable, so the failure comes from looking up the agent. That
  // lookup must run before the upload, or a mistyped id would leave an unused file on the server.
  server.On("GET", "/api/agents/ghost", Reply::JSON(404, {{"error", "agent not found"}}));
  struct Case {
    std::string id, file, want;
  } cases[] = {
      {kAgent, "", "--file is required"},
      {kAgent, "missing.png", "file not found: stat missing.png: "},
      {kAgent, "noext", "unsupported file format \"\": must be .png, .jpg, .jpeg, .gif, or .webp"},
      {kAgent, "dir.d/plain", "unsupported file format \"\""},
      {kAgent, "big.png", "file too large: 5242881 bytes (max 5MB)"},
      {"ghost", "ok.webp", "get agent: GET /api/agents/ghost returned 404"},
  };
  for (const auto& c : cases) {
    Error err = runAgentAvatar(env(), {c.id, c.file, "json"});
    ASSERT_TRUE(err) << c.file;
    EXPECT_THAT(err.Message(), StartsWith(c.want));
  }
  // One counter covers the whole loop, so a single upload in any of the cases would fail the test.
  EXPECT_EQ(uploads.load(), 0);
}

TEST(JSONBodyTest, ExactJSONKeepsNumbersAndRefusesTrailingData) {
  // The key b appears twice and the last value wins, so the array is dropped. 18446744073709551616
  // is 2^64, one past the unsigned 64-bit range, and must survive digit for digit. Keys come out
  // sorted, and <, & and > are escaped.
  EXPECT_EQ(*CompactJSONExact(" {\"b\":[1, 2.50e3, -0.0], \"a\":\"<&>\", \"b\":18446744073709551616} "),
            R"({"a":"\u003c\u0026\u003e","b":18446744073709551616})");
  EXPECT_EQ(*CompactJSONExact("\"x\""), "\"x\"");
  // A second value after the first and an empty input are both refused, since the text must hold
  // exactly one JSON value.
  EXPECT_FALSE(CompactJSONExact("1 2"));
  EXPECT_FALSE(CompactJSONExact(""));
}

}  // namespace
}  // namespace tavix::cli
