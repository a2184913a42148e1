/*
 * Runs the agent skills commands, the agent env commands and the lookup of an agent by name
 * against a scripted HTTP server, and checks the requests sent, the text printed and the error
 * messages. Canned replies are registered by method and path, and a test that needs another answer
 * registers the same route again, which replaces the earlier one. The replies do not depend on
 * what was sent, so a request body and the printed result are checked separately. Where a test
 * compares out as a whole, nothing from an earlier run may be left in it.
 */
#include "cmd/agent/skills.h"

#include <gmock/gmock.h>

#include "cli/agent_resolver.h"
#include "cli/errors.h"
#include "cli/issue_kit.h"

namespace tavix::cli {
namespace {

using namespace tavix::cmd;

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::IssueKit;
using testsupport::Reply;

constexpr const char* kSkills = "/api/agents/ag-1/skills";

Json skill(const char* id, const char* name) {
  return {{"id", id}, {"name", name}, {"description", std::string("about ") + name}};
}

// The replies differ in length on purpose of the checks: GET lists two skills, PUT answers with
// one and the add route with none, so printed text shows which reply it came from.
class AgentSkillsTest : public IssueKit {
 protected:
  void SetUp() override {
    server.On("GET", kSkills, Reply::JSON(200, Json::array({skill("s1", "lint"), skill("s2", "test")})));
    server.On("PUT", kSkills, Reply::JSON(200, Json::array({skill("s1", "lint")})));
    server.On("POST", std::string(kSkills) + "/add", Reply::JSON(200, Json::array()));
  }
  // An absent ids means the flag was not given, while an empty vector means it was given with
  // nothing in it. The set command refuses the first and takes the second as a request to clear
  // the list.
  AgentSkillsOptions opts(std::optional<std::vector<std::string>> ids, std::string output = "json") {
    return {"ag-1", std::move(ids), std::move(output)};
  }
  // The last PUT is the one wanted because several commands run in one test. At least one PUT must
  // have been made, since back() on an empty list is undefined.
  std::string lastPut() { return requests("PUT", kSkills).back().body; }
};

TEST_F(AgentSkillsTest, SetAndAddSendCleanedIDs) {
  ASSERT_FALSE(runAgentSkillsSet(env(), opts(std::vector<std::string>{})));
  EXPECT_EQ(lastPut(), R"({"skill_ids":[]})");
  // Blank entries are dropped and the others trimmed, but duplicates and order stay: "a", " ", " b
  // ", "a" is sent as a, b, a.
  ASSERT_FALSE(runAgentSkillsSet(env(), opts(std::vector<std::string>{"a", " ", " b ", "a"})));
  EXPECT_EQ(lastPut(), R"({"skill_ids":["a","b","a"]})");
  // The table output describes the server's answer, not the request: "c" is sent, the reply is an
  // empty array, and so the text says that no skills are assigned.
  ASSERT_FALSE(runAgentSkillsAdd(env(), opts(std::vector<std::string>{"c"}, "table")));
  EXPECT_EQ(requests("POST", std::string(kSkills) + "/add").back().body, R"({"skill_ids":["c"]})");
  EXPECT_EQ(out.str(), "No skills assigned to agent ag-1\n");
  ASSERT_FALSE(runAgentSkillsSet(env(), opts(std::vector<std::string>{"s1"}, "table")));
  EXPECT_EQ(out.str(), "ID  NAME  DESCRIPTION\ns1  lint  about lint\n");
  ASSERT_FALSE(runAgentSkillsSet(env(), opts(std::vector<std::string>{"s1"})));
  // The JSON form is indented by two spaces and its keys come out in alphabetical order, although
  // skill() writes id first.
  EXPECT_EQ(out.str(), "[\n  {\n    \"description\": \"about lint\",\n    \"id\": \"s1\",\n    \"name\": \"lint\"\n  }\n]\n");

  // A 200 reply holding an object where an array is expected must end in a decode error rather
  // than an empty table.
  server.On("PUT", kSkills, Reply::JSON(200, {{"ok", true}}));
  Error err = runAgentSkillsSet(env(), opts(std::vector<std::string>{"s1"}, "table"));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("decode agent skills response: "));
}

TEST_F(AgentSkillsTest, FlagChecksComeBeforeAnyRequest) {
  struct Case {
    // The three commands share one signature, so a plain function pointer lets one loop check them
    // all.
    Error (*run)(const CommandEnv&, const AgentSkillsOptions&);
    std::optional<std::vector<std::string>> ids;
    const char* want;
  } cases[] = {
      {runAgentSkillsSet, std::nullopt,
       "--skill-ids is required (comma-separated skill IDs; use --skill-ids '' to clear all)"},
      {runAgentSkillsAdd, std::nullopt, "--skill-ids is required (comma-separated skill IDs)"},
      {runAgentSkillsAdd, std::vector<std::string>{" ", ""}, "--skill-ids must include at least one skill ID"},
      {runAgentSkillsRemove, std::nullopt, "--skill-ids is required (comma-separated skill IDs to remove)"},
      {runAgentSkillsRemove, std::vector<std::string>{" "}, "--skill-ids must contain at least one non-empty ID"},
  };
  for (const auto& c : cases) {
    Error err = c.run(env(), opts(c.ids));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
  }
  // Checked once after the loop, this covers all five cases, as a request sent by one of them
  // would still be in the server's record.
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(AgentSkillsTest, RemoveReadsThenReplacesBackToBack) {
  // Removal reads the current list, drops the named IDs and puts the rest back. From s1 and s2,
  // removing s2 and the unknown zz leaves s1; an ID that isn't assigned is no error.
  ASSERT_FALSE(runAgentSkillsRemove(env(), opts(std::vector<std::string>{"s2", "zz"}, "table")));
  EXPECT_EQ(out.str(), "Skills removed for agent ag-1\n");
  auto all = server.Requests();
  // Exactly two requests keep the gap between reading and replacing free of other calls; a change
  // made by someone else in that gap would be overwritten by the PUT.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].method + " " + all[0].path, std::string("GET ") + kSkills);
  EXPECT_EQ(all[1].method + " " + all[1].path, std::string("PUT ") + kSkills);
  EXPECT_EQ(lastPut(), R"({"skill_ids":["s1"]})");

  // Even when nothing matches, the PUT is still sent, with the full list unchanged.
  ASSERT_FALSE(runAgentSkillsRemove(env(), opts(std::vector<std::string>{"nope"})));
  EXPECT_EQ(lastPut(), R"({"skill_ids":["s1","s2"]})");
  ASSERT_FALSE(runAgentSkillsRemove(env(), opts(std::vector<std::string>{"s1", "s2"})));
  EXPECT_EQ(lastPut(), R"({"skill_ids":[]})");

  server.On("GET", kSkills, Reply::JSON(500, {{"error", "down"}}));
  // The count is taken before the failing run, because earlier removals have already sent PUTs. A
  // failed read must not lead to a replace, which would be built without knowing the current
  // skills.
  std::size_t puts = requests("PUT", kSkills).size();
  EXPECT_THAT(runAgentSkillsRemove(env(), opts(std::vector<std::string>{"s1"})).Message(),
              StartsWith("list agent skills: "));
  EXPECT_EQ(requests("PUT", kSkills).size(), puts);
}

TEST_F(AgentSkillsTest, ListPrintsTheHeaderForNoSkills) {
  // For an empty list, the list command prints the bare header, unlike the add command, which
  // prints a sentence.
  server.On("GET", kSkills, Reply::JSON(200, Json::array()));
  ASSERT_FALSE(runAgentSkillsList(env(), opts(std::nullopt, "table")));
  EXPECT_EQ(out.str(), "ID  NAME  DESCRIPTION\n");
  ASSERT_FALSE(runAgentSkillsList(env(), opts(std::nullopt, "json")));
  EXPECT_EQ(out.str(), "[]\n");
}

// The map holds a string and a number, so printing has to cope with values that aren't strings.
// The PUT reply has an empty map whatever was sent.
class AgentEnvTest : public IssueKit {
 protected:
  void SetUp() override {
    server.On("GET", "/api/agents/ag-1/env",
              Reply::JSON(200, {{"custom_env", {{"A", "sk-one"}, {"B", 7}}}, {"agent_id", "ag-1"}}));
    server.On("PUT", "/api/agents/ag-1/env", Reply::JSON(200, {{"custom_env", Json::object()}}));
  }
};

TEST_F(AgentEnvTest, GetPrintsTheMap) {
  ASSERT_FALSE(runAgentEnvGet(env(), {"ag-1", {}, "table"}));
  EXPECT_THAT(out.str(), StartsWith("KEY  VALUE\n"));
  // The key column is as wide as its header: KEY takes three characters and the gap two, so "A" is
  // followed by four spaces.
  EXPECT_THAT(out.str(), HasSubstr("A    sk-one\n"));
  EXPECT_THAT(out.str(), HasSubstr("B    7\n"));
  ASSERT_FALSE(runAgentEnvGet(env(), {"ag-1", {}, "json"}));
  // The JSON form prints the whole reply, agent_id included, and 7 stays a number.
  EXPECT_EQ(out.str(), "{\n  \"agent_id\": \"ag-1\",\n  \"custom_env\": {\n    \"A\": \"sk-one\",\n    \"B\": 7\n  }\n}\n");
  // A null map counts as an empty one and leaves the header alone.
  server.On("GET", "/api/agents/ag-1/env", Reply::JSON(200, {{"custom_env", nullptr}}));
  ASSERT_FALSE(runAgentEnvGet(env(), {"ag-1", {}, "table"}));
  EXPECT_EQ(out.str(), "KEY  VALUE\n");
}

TEST_F(AgentEnvTest, AnUnreadableAnswerIsNotQuoted) {
  server.On("GET", "/api/agents/ag-1/env", Reply::Text(200, R"({"custom_env":{"A":"sk-one"}} garbage sk-two)"));
  Error err = runAgentEnvGet(env(), {"ag-1", {}, "table"});
  ASSERT_FALSE(err);  // the first JSON value is read, as everywhere
  // Here the value is cut off before its closing braces, so decoding fails. The message may say so
  // but must not repeat the body, which holds a secret value.
  server.On("GET", "/api/agents/ag-1/env", Reply::Text(200, R"({"custom_env":{"A":"sk-one")"));
  err = runAgentEnvGet(env(), {"ag-1", {}, "table"});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("get agent env: decode response: "));
  EXPECT_THAT(err.Message(), ::testing::Not(HasSubstr("sk-one")));
}

TEST_F(AgentEnvTest, SetReplacesTheWholeMap) {
  // Each case gives the new map through one source: the first two as flag text, the last through
  // stdin.
  struct Case {
    SecretInput in;
    std::string stdinText;
    const char* body;
  } cases[] = {
      {{std::string("{}"), false, std::nullopt}, "", R"({"custom_env":{}})"},
      {{std::string("null"), false, std::nullopt}, "", R"({"custom_env":{}})"},
      {{std::nullopt, true, std::nullopt}, R"({"K":"****","J":"new"})", R"({"custom_env":{"J":"new","K":"****"}})"},
  };
  for (const auto& c : cases) {
    auto e = env();
    setStdin(c.stdinText);
    ASSERT_FALSE(runAgentEnvSet(e, {"ag-1", c.in, "table"}));
    // The text null is sent as an empty map, and a "****" value is passed on as it stands. Keys
    // are sorted, so J comes before K.
    EXPECT_EQ(requests("PUT", "/api/agents/ag-1/env").back().body, c.body);
    // The key count comes from the server's answer: the last case sends two keys and still prints
    // 0.
    EXPECT_EQ(out.str(), "Env updated for agent ag-1 (0 keys)\n");
  }
  Error err = runAgentEnvSet(env(), {"ag-1", {}, "json"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "specify the new env via --custom-env, --custom-env-stdin, or --custom-env-file (pass "
            "'{}' to clear)");
  err = runAgentEnvSet(env(), {"ag-1", {std::string("{}"), false, std::string("f.json")}, "json"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "--custom-env, --custom-env-stdin, and --custom-env-file are mutually exclusive; pick one");
  // The three PUTs are those of the loop, so neither refused call, with no source and with two,
  // reached the server.
  EXPECT_EQ(requests("PUT", "/api/agents/ag-1/env").size(), 3u);
}

TEST_F(AgentEnvTest, SetKeepsSentValuesOutOfTheServersError) {
  // The server's error text repeats the value that was sent, so the command has to remove it
  // before passing the message on.
  server.On("PUT", "/api/agents/ag-1/env", Reply::JSON(403, {{"error", "not admin; got sk-secret-9"}}));
  Error err = runAgentEnvSet(env(), {"ag-1", {std::string(R"({"K":"sk-secret-9"})"), false, std::nullopt}, "json"});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("update agent env: PUT /api/agents/ag-1/env returned 403"));
  EXPECT_THAT(err.Message(), ::testing::Not(HasSubstr("sk-secret-9")));
  // The typed HTTP error must still be found in the wrapped one, so that callers can tell the
  // status apart from the text.
  ASSERT_NE(As<HTTPError>(err), nullptr);
}

// ---- resolveAgent ----

class ResolveAgentTest : public IssueKit {
 protected:
  void agents(Json list) { server.On("GET", "/api/agents", Reply::JSON(200, std::move(list))); }
};

TEST_F(ResolveAgentTest, ExactNameWinsThenSubstring) {
  // "bot" is part of both names when case is ignored, so the exact match has to be tried before
  // the substring match. "o" is in both but equals neither, hence the ambiguous case, whose
  // message shows the first eight characters of each id.
  agents(Json::array({{{"id", "11111111-aaaa"}, {"name", "Bot"}}, {{"id", "22222222-bbbb"}, {"name", "Robot"}}}));
  auto c = client();
  struct Case {
    const char* input;
    const char* want;  // id, or the error's start
  } cases[] = {
      {"bot", "11111111-aaaa"},   // exact, ignoring case, beats "Robot"
      {"ROBOT", "22222222-bbbb"},
      {"rob", "22222222-bbbb"},
      {"o", "ambiguous agent \"o\"; matches:\n  \"Bot\" (11111111)\n  \"Robot\" (22222222)"},
      {"zed", "no agent found matching \"zed\""},
      {"", "agent name or ID is required"},
      {"  ", "agent name or ID is required"},
  };
  for (const auto& cs : cases) {
    auto id = resolveAgent(Context::Background(), *c, cs.input);
    if (id) {
      EXPECT_EQ(*id, cs.want) << cs.input;
    } else {
      EXPECT_EQ(id.error().Message(), cs.want) << cs.input;
    }
  }
  EXPECT_EQ(requests("GET", "/api/agents").back().raw_query, "workspace_id=ws-1");
}

TEST_F(ResolveAgentTest, UUIDsNeedNoRequestAndBlanksAroundOneMakeItAName) {
  // The upper-case letters show that an ID is returned exactly as typed, not put into lower case.
  const std::string upper = "A9B8C7D6-0000-0000-0000-00000000000F";
  agents(Json::array({{{"id", "x"}, {"name", "Other"}}}));
  auto c = client();
  EXPECT_EQ(*resolveAgent(Context::Background(), *c, upper), upper);
  // This must come before the next lookup, which does fetch the list.
  EXPECT_TRUE(requests("GET", "/api/agents").empty());
  auto spaced = resolveAgent(Context::Background(), *c, " " + upper);
  ASSERT_FALSE(spaced);
  EXPECT_THAT(spaced.error().Message(), StartsWith("no agent found matching"));
  auto noWorkspace = resolveAgent(Context::Background(), *client(""), "bot");
  ASSERT_FALSE(noWorkspace);
  EXPECT_EQ(noWorkspace.error().Message(),
            "workspace ID is required to resolve agents; use --workspace-id or set TAVIX_WORKSPACE_ID");
  server.On("GET", "/api/agents", Reply::JSON(500, {{"error", "down"}}));
  EXPECT_THAT(resolveAgent(Context::Background(), *c, "bot").error().Message(), StartsWith("fetch agents: "));
}

}  // namespace
}  // namespace tavix::cli
