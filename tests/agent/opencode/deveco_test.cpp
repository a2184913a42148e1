/*
 * Runs devecoBackend against the scripted fake and checks its command line, its handling of events
 * and its model listing. The fixture's run() replaces the script, clears the records and drains
 * one run, so each call stands on its own. Command lines are checked through buildRunArgs without
 * starting a program, and the model functions are called without a backend.
 */
#include <gtest/gtest.h>

#include "agent/opencode/family_harness.h"
#include "base/fs.h"

namespace tavix::agent {
namespace {

class DevecoTest : public FamilyFixture {
 protected:
  DevecoTest() : FamilyFixture("deveco") {}

  FamilyRun run(const std::string& script, ExecOptions opts = {}) {
    fake.Script(script);
    fake.ClearRecords();
    devecoBackend backend(config());
    return drainFamilyRun(backend, "Fix the bug", std::move(opts));
  }
};

TEST_F(DevecoTest, CommandLineByOptions) {
  ExecOptions all;
  all.Cwd = "/w";
  all.Model = "prov/m1";
  all.ThinkingLevel = "low";
  // The system prompt, the MCP configuration and the turn limit leave no trace in the command
  // line.
  all.SystemPrompt = "unused";
  all.McpConfig = R"({"mcpServers":{"s":{"command":"x"}}})";
  all.MaxTurns = 3;
  all.ResumeSessionID = "ses_1";
  // --variant max is dropped with its value, leaving "low" from ThinkingLevel, and the repeated
  // permission flag appears once. --agent build passes, placed before the prompt.
  all.CustomArgs = {"--variant", "max", "--dangerously-skip-permissions", "--agent", "build"};
  devecoBackend backend(config());
  EXPECT_EQ(backend.buildRunArgs("p", all),
            (std::vector<std::string>{"run", "--format", "json", "--dangerously-skip-permissions", "--dir", "/w",
                                      "--model", "prov/m1", "--variant", "low", "--session", "ses_1", "--agent",
                                      "build", "p"}));
  // The default policy above adds --dangerously-skip-permissions; another value, even an unknown
  // word, removes it.
  for (const char* policy : {"deny", "prompt", "whatever"}) {
    SCOPED_TRACE(policy);
    ExecOptions o;
    o.ApprovalPolicy = policy;
    EXPECT_EQ(backend.buildRunArgs("p", o), (std::vector<std::string>{"run", "--format", "json", "p"}))
        << "only an unattended run skips permissions";
  }
}

TEST_F(DevecoTest, EventsWithoutStepBookkeepingOrDisplay) {
  struct Case {
    const char* name;
    std::string script;
    std::string status, error;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"a step still open at the end completes", R"({"type":"step_start"})" "\n", "completed", "", {"status"}},
      {"a completed tool call sends use and result",
       R"({"type":"tool_use","part":{"tool":"bash","callID":"c","state":{"status":"completed","input":{"command":"ls"},"output":"x"}}})" "\n",
       "completed", "", {"tool-use", "tool-result"}},
      {"a running tool call sends only its use",
       R"({"type":"tool_use","part":{"tool":"bash","callID":"c","state":{"status":"running"}}})" "\n", "completed", "",
       {"tool-use"}},
      {"an error without text", R"({"type":"error","error":{}})" "\n", "failed", "unknown deveco error", {"error"}},
      {"a non-zero exit", "@exit 4\n", "failed", "deveco exited with error: exit status 4", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecOptions opts;
    opts.McpConfig = R"({"mcp":{"bad":{}}})";  // not used, so never refused
    FamilyRun r = run(c.script, opts);
    ASSERT_FALSE(r.startErr) << r.startErr.Message();
    EXPECT_EQ(r.result.Status, c.status);
    EXPECT_EQ(r.result.Error, c.error);
    EXPECT_EQ(r.messageTypes(), c.messages);
    EXPECT_TRUE(r.display.empty());
    // Proves that the MCP configuration set above does not reach the program through its
    // environment.
    EXPECT_EQ(fake.EnvValue("OPENCODE_CONFIG_CONTENT"), "<unset>");
  }
  FamilyRun r = run(R"({"type":"text","sessionID":"ses_d","part":{"text":"hi"}})" "\n"
                    R"({"type":"step_finish","part":{"tokens":{"input":2,"output":1,"cache":{"write":3}}}})" "\n");
  EXPECT_EQ(r.result.Output, "hi");
  EXPECT_EQ(r.result.SessionID, "ses_d");
  // Neither the options nor the events name a model, so the counts go under "unknown". The cache
  // write of 3 lands in the fourth place.
  EXPECT_EQ(r.result.Usage, (std::map<std::string, TokenUsage>{{"unknown", {2, 1, 0, 3}}}));
}

TEST(DevecoModels, ParsesModelWordsOnce) {
  const std::string text =
      "PROVIDER/MODEL  NOTES\n"
      "{\"id\":\"json/line\"}\n"
      "[\"a/b\"]\n"
      "\"q/r\"\n"
      "\n"
      "  acme/coder-pro   fast   extra words\n"
      "noslash\n"
      "acme/coder-pro\n"
      "/local-model\n"
      "lab/Big-5\n";
  // The first word of a line counts if it holds a slash; the header and JSON-like lines are
  // skipped. Order is that of first appearance, so the second acme/coder-pro adds nothing. The
  // provider is the part before the slash, which is empty for /local-model.
  EXPECT_EQ(parseDevecoModels(text), (std::vector<devecoModel>{{"acme/coder-pro", "acme/coder-pro", "acme"},
                                                                {"/local-model", "/local-model", ""},
                                                                {"lab/Big-5", "lab/Big-5", "lab"}}));
}

TEST(DevecoModels, DiscoveryNeverFails) {
  testsupport::TempHome home;
  EXPECT_TRUE(discoverDevecoModels(Context::Background(), home.Join("missing")).empty());
  const std::string script = home.Join("deveco");
  // Answers only when the first argument is `models`; another call would print nothing and give an
  // empty list. The final exit 1 makes the listing fail after it has printed a model.
  ASSERT_FALSE(WriteFileAtomic(script, "#!/bin/sh\n[ \"$1\" = models ] || exit 9\necho 'a/m1'\nexit 1\n", 0755));
  EXPECT_EQ(discoverDevecoModels(Context::Background(), script),
            (std::vector<devecoModel>{{"a/m1", "a/m1", "a"}}))
      << "a failing listing still gives what it printed";
}

}  // namespace
}  // namespace tavix::agent
